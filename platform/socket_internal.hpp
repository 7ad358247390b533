// What the system-specific halves of the sockets module share with its common part.
#pragma once

#include "platform/socket.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace velmo_platform::socket::internal {

// Makes the system's sockets usable (Winsock is started once per process; nothing to do
// elsewhere).
void start_sockets();

// An address as the system's socket address; its length.
socklen_t to_sockaddr(const Address& a, sockaddr_storage& ss);
// The system's socket address as an Address; none for another family.
std::optional<Address> from_sockaddr(const sockaddr_storage& ss);

}  // namespace velmo_platform::socket::internal

// The agent with a stand-in HTTPS client library in place of the system's (CTest puts the
// stand-in's folder first on LD_LIBRARY_PATH, one form per test): a library that cannot
// keep requests to https is refused with one log line and no request goes out; an option
// refused at a request refuses that request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "plus/worker.hpp"

namespace {

namespace worker = velmo_plus::worker;

// Fails fast when the stand-in is not the library found: the system's would send.
void expect_stand_in(const char* form) {
    const char* path = std::getenv("LD_LIBRARY_PATH");
    ASSERT_TRUE(path && std::string(path).find(form) != std::string::npos)
        << "run through CTest: the stand-in library's folder " << form << " must come first on LD_LIBRARY_PATH";
}

std::string failure_of(worker::HttpAgent& agent, const char* link) {
    auto r = worker::fetch(agent, link, 1000);
    return r ? std::string("sent") : r.error().what;
}

TEST(ClientLibraryStandIn, AnOldLibraryIsRefusedWithOneLogLine) {
    expect_stand_in("client-library-old");
    ::testing::internal::CaptureStderr();
    auto agent = std::make_shared<worker::HttpAgent>();
    const std::string file = failure_of(*agent, "file:///etc/passwd");
    const std::string plain = failure_of(*agent, "http://127.0.0.1:9/");
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string why =
        "the HTTPS client library libcurl.so.4 cannot be used: it is version 7.74.0, and keeping requests to "
        "https needs 7.85.0 or later";
    EXPECT_EQ(file, why);
    EXPECT_EQ(plain, why);
    EXPECT_EQ(log, "velmod: " + why + "\n");
    auto loads = worker::client_library_loads(worker::kClientLibrary);
    ASSERT_FALSE(loads);
    EXPECT_EQ(loads.error().message, why);
}

TEST(ClientLibraryStandIn, ALibraryThatRefusesTheProtocolOptionIsRefused) {
    expect_stand_in("client-library-no-protocols");
    ::testing::internal::CaptureStderr();
    auto agent = std::make_shared<worker::HttpAgent>();
    const std::string failure = failure_of(*agent, "https://127.0.0.1:9/");
    const std::string why =
        "the HTTPS client library libcurl.so.4 cannot be used: it refuses CURLOPT_PROTOCOLS_STR https (An unknown "
        "option was passed in to libcurl)";
    EXPECT_EQ(failure, why);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "velmod: " + why + "\n");
}

TEST(ClientLibraryStandIn, AnOptionRefusedAtARequestRefusesTheRequest) {
    expect_stand_in("client-library-no-capath");
    auto agent = std::make_shared<worker::HttpAgent>();
    // Without a roots folder every option holds, and the request reaches the stand-in,
    // which cannot start a transfer.
    ::unsetenv("SSL_CERT_DIR");
    EXPECT_EQ(failure_of(*agent, "https://127.0.0.1:9/"), "the HTTP client could not start");
    // A roots folder the library cannot take: the request is not sent with other roots.
    ::setenv("SSL_CERT_DIR", "/nonexistent-roots", 1);
    EXPECT_EQ(failure_of(*agent, "https://127.0.0.1:9/"),
              "the HTTPS client library refused CURLOPT_CAPATH (A requested feature, protocol or option was not "
              "found built-in in this libcurl due to a build-time decision.)");
    ::unsetenv("SSL_CERT_DIR");
}

}  // namespace

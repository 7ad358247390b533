// Whether the test program runs under wine, which lacks a few of Windows' answers (the owning
// process in the connection tables, the keepalive settings read back).
#pragma once

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which would bring the older winsock.h
#include <windows.h>
#endif

namespace velmo_test {

inline bool under_wine() {
#ifdef _WIN32
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace velmo_test

// Whether the test program runs under wine, which lacks a few of Windows' answers (the owning
// process in the connection tables, the keepalive settings read back), and what of the Unix
// side wine depends on.
#pragma once

#include <cstdlib>
#include <string>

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

// Under wine, when the Unix locale it was started in is not UTF-8, why names outside ASCII
// cannot be made: wine turns file names into that locale's character set. Empty otherwise.
// (Wine passes the Unix environment on: LC_ALL, else LC_CTYPE, else LANG sets it, and none
// means the C locale, plain ASCII.)
inline std::string wine_locale_problem() {
    if (!under_wine()) return {};
    std::string locale = "C", from = "no LC_ALL, LC_CTYPE or LANG";
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            locale = value;
            from = std::string(name) + "=" + value;
            break;
        }
    }
    std::string lower;
    for (char c : locale) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos) return {};
    return "wine runs in a Unix locale that is not UTF-8 (" + from +
           "), and it turns file names into that locale's character set; run the tests through "
           "scripts/wine-run, which gives wine C.UTF-8";
}

}  // namespace velmo_test

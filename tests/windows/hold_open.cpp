// Another program holding a file open, as an indexer or a backup tool may: `hold_open PATH`
// opens PATH for reading, shared for reading only (so no other handle may write, replace or
// remove it), prints "held" and keeps it open until its standard input ends.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv || argc != 2) {
        std::fputs("usage: hold_open PATH\n", stderr);
        return 64;
    }
    // A program that has just ended may still hold it for a moment (its handles close
    // once the system has noticed): opening waits for that, a minute at most.
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int tries = 0; h == INVALID_HANDLE_VALUE; ++tries) {
        h = ::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        const DWORD e = ::GetLastError();
        if (e != ERROR_SHARING_VIOLATION || tries == 1200) {
            std::fprintf(stderr, "cannot open: error %lu\n", e);
            return 1;
        }
        ::Sleep(50);
    }
    std::fputs("held\n", stdout);
    std::fflush(stdout);
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
    }
    ::CloseHandle(h);
    return 0;
}

// The program's entry, for both velmod and velmodw: the arguments after the program's
// name go to the command line, whose code ends the process at once (the daemon leaves
// its threads running; nothing is cleaned up after it returns).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "desktop/cli/cli.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
    // Whatever else reaches standard error is written at once, as the log helper's lines
    // are: Windows' C runtime would otherwise keep it back while standard error is a file
    // (daemon.log).
    std::setvbuf(stderr, nullptr, _IONBF, 0);
#ifdef _WIN32
    // Our text is UTF-8: the console shows it as such.
    (void)::SetConsoleOutputCP(CP_UTF8);
#endif
    std::vector<std::string> args = velmo_platform::process::own_arguments(argc, argv);
    int code = velmo_desktop::cli::main(args, std::cout, std::cerr);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

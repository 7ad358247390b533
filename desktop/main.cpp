// The program's entry, for both velmod and velmodw: the arguments after the program's
// name go to the command line, whose code ends the process at once (the daemon leaves
// its threads running; nothing is cleaned up after it returns).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "desktop/cli/cli.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int code = velmo_desktop::cli::main(args, std::cout, std::cerr);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

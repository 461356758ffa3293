// tarvo-passthrough DIRECTORY [POINT] [options]: serves DIRECTORY until
// SIGINT or SIGTERM.
#include <cstdio>

#include <tarvo/serve.h>

#include "passthrough_fs.h"

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: tarvo-passthrough DIRECTORY [POINT] [options] (more: "
                             "tarvo-passthrough DIRECTORY --help)\n");
        return tarvo::ServeUsage;
    }
    std::string Error;
    auto Fs = passthrough::FileSystem(argv[1], Error);
    if (Fs == nullptr) {
        std::fprintf(stderr, "tarvo-passthrough: %s\n", Error.c_str());
        return tarvo::ServeFailure;
    }
    argv[1] = argv[0]; // the program's name, then the serving options
    return tarvo::Serve(*Fs, tarvo::ParseServeOptions(argc - 1, argv + 1));
}

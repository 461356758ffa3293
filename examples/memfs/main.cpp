// tarvo-memfs [POINT] [options]: serves an empty memfs volume until SIGINT
// or SIGTERM; what is written lives as long as the process.
#include <tarvo/serve.h>

#include "memfs.h"

int main(int argc, char** argv) {
    tarvo::memfs::MemFs Fs;
    return tarvo::Serve(Fs.Table(), tarvo::ParseServeOptions(argc, argv));
}

// tarvo-hello [POINT] [options]: serves hello until SIGINT or SIGTERM.
#include <tarvo/serve.h>

#include "hello_fs.h"

int main(int argc, char** argv) {
    return tarvo::Serve(hello::FileSystem(), tarvo::ParseServeOptions(argc, argv));
}

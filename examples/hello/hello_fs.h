// hello: the smallest file system on Tarvo. Its volume holds one read-only
// file, "\hello.txt", in its root directory; every open of something else,
// and every open that would create, change or delete, is refused.
#pragma once

#include <tarvo/file_system.h>

namespace hello {

// The name of the one file, from the volume root.
inline constexpr char16_t FileName[] = u"\\hello.txt";

// The table to serve (tarvo::Serve) or mount.
tarvo::FileSystem FileSystem();

} // namespace hello

// passthrough: a directory of the host served as a volume, so that real
// data can be put behind one. Each open becomes an open (or mkdir) of the
// host file under that directory, each handle holds the host descriptor,
// and the close closes it.
//
// Names never leave the directory: "." and ".." components, names holding
// '/' and symbolic links on the way or at the end are refused (a link could
// lead anywhere on the host), and every component is opened relative to
// the one before it. Names compare as the host directory compares them
// (with case, on most Linux file systems).
#pragma once

#include <memory>
#include <string>

#include <tarvo/file_system.h>

namespace passthrough {

// The table serving Root, or null when Root cannot be opened as a
// directory (Error says why).
std::unique_ptr<tarvo::FileSystem> FileSystem(const std::string& Root, std::string& Error);

} // namespace passthrough

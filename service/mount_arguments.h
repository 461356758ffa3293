// Mount options as a command line gives them: the mount point, then
// --flag NAME (repeatable), --timeout MS, --threads N and --gc-interval MS.
// Numbers are decimal digits only (no sign, no spaces, no suffix) and must
// lie in the option's range, so that "-5" or "abc" is refused instead of
// read as a huge value or 0. Both the `tarvo` tool and the runner of an
// author's file system read their mount options here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/mount_options.h"
#include "service/outcome.h"

namespace tarvo::service {

// Reads Args (the mount point first) into mount options; fails with the
// sentence that says which argument is wrong and what it takes.
Outcome<MountOptions> ParseMountArguments(const std::vector<std::string>& Args);

// Reads Text as a decimal number from Minimum to Maximum; FALSE when it is
// not one or lies outside.
bool ParseNumber(const std::string& Text, uint64_t Minimum, uint64_t Maximum, uint64_t& Value);

} // namespace tarvo::service

// The lines of a --help that describe the options after the mount point: a
// string literal, so that a help text can be joined from it at compile time.
#define TARVO_MOUNT_ARGUMENTS_HELP                                                                 \
    "  --flag NAME       a mount flag by short or full name (batching,\n"                          \
    "                    TARVO_EVENT_BATCHING); repeat it for several\n"                           \
    "  --timeout MS      request time-out, 15000 to 300000 ms; 0 (the default)\n"                  \
    "                    leaves the driver's 15000\n"                                              \
    "  --threads N       service worker threads, 1 to 64 (default 2)\n"                            \
    "  --gc-interval MS  FCB garbage-collection interval, 500 ms or more; 0 (the\n"                \
    "                    default) for none\n"

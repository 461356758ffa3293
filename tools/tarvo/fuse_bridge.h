// The FUSE bridge of `tarvo mount POINT --fuse DIR`: the volume mounted at
// POINT exported at the Linux directory DIR through libfuse 3's low-level
// API, so that a Linux program's requests travel the whole road (FUSE, the
// hosted Nt API, the driver, the channel, the service and back). Each FUSE
// operation becomes the calls a Windows application would make.
//
// Every FUSE operation a Linux program needs has its Windows calls here:
// lookup and getattr (an open and FileAllInformation), open, create, mkdir,
// read, write (O_APPEND as a write to the end of the file), setattr (end of
// file, basic information), readdir and readdirplus (directory queries),
// unlink, rmdir, rename and link (set information), statfs (volume
// information), flush and fsync (flush buffers), flock (a byte-range lock),
// release. POSIX record locks (fcntl) stay with the Linux kernel; symbolic
// links, extended attributes and device nodes have no counterpart.
// docs/authoring.md ("Linux programs on a volume") says where the two worlds
// differ: names and case, permissions and owners, links, deletion, locks.
#pragma once

#include <string>

namespace tarvo::cli {

// TRUE when the tool was built with libfuse 3.
bool FuseBridgeBuilt();

// Serves the volume whose NT root is VolumeRoot ("\??\M:") at Dir, in the
// foreground, until `fusermount3 -u Dir`, SIGINT, SIGTERM or SIGHUP. On
// failure returns FALSE with Error saying what failed and what to do.
bool RunFuseBridge(const std::u16string& VolumeRoot, const std::string& Dir, std::string& Error);

// SIGINT, SIGTERM and SIGHUP blocked in the calling thread (and so in
// every thread it starts later): the bridge unblocks them in its loop
// only, so that they end the loop rather than reach a kernel thread.
void BlockBridgeSignals();

} // namespace tarvo::cli

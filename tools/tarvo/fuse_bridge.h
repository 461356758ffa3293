// The FUSE bridge of `tarvo mount POINT --fuse DIR`: the volume mounted at
// POINT exported at the Linux directory DIR through libfuse 3's low-level
// API, so that a Linux program's requests travel the whole road (FUSE, the
// hosted Nt API, the driver, the channel, the service and back). Each FUSE
// operation becomes the calls a Windows application would make.
//
// What the volume offers so far is open, create, cleanup and close, so the
// bridge answers lookup, getattr, open, create, mkdir, opendir, release and
// releasedir; the others are ENOSYS. Where the two worlds differ:
// - names: a Linux name holding a character no Windows name may hold
//   ('\', ':', '*', '?', '"', '<', '>', '|' or a control character) is
//   EINVAL; the volume compares names without case, so "A" and "a" are one
//   file (each name a program used gets its own inode number);
// - permissions: a directory shows as 0755 and a file as 0644 (0444 when
//   read-only), owned by the bridge's user; the volume checks access, and
//   its refusals come back as EACCES or EROFS;
// - sizes and times are 0 until the volume answers information queries.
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

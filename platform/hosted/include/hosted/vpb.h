// Volume parameter blocks and volume mounting, the I/O manager's side of
// file systems. Storage devices (disk, CD-ROM and virtual-disk types) get a
// VPB at creation; the first open that needs the volume, or IoVerifyVolume,
// asks the registered file systems in turn with IRP_MN_MOUNT_VOLUME until
// one takes it; from then on opens of the storage device's name go to the
// volume device the VPB names. The I/O manager's device creation, deletion
// and open path call these.
#pragma once

#include "platform/io.h"

namespace hosted::io {

// Gives a storage device its VPB (nothing for other device types). Called
// by IoCreateDevice once the device object exists; FALSE when pool is
// exhausted (the creation then fails with STATUS_INSUFFICIENT_RESOURCES).
BOOLEAN CreateVpbIfStorage(PDEVICE_OBJECT DeviceObject);
// Frees the device's VPB; called when the device object itself goes away
// (its last reference), so that a VPB stays readable after IoDeleteDevice.
void FreeVpb(PDEVICE_OBJECT DeviceObject);

// Where an open of DeviceObject (the device its name resolved to) goes.
// A direct device open (no name left and no access beyond the attributes
// and the security) goes to the storage device itself and needs no volume;
// any other open of a storage device goes to the mounted volume, mounting
// it first when no file system has it yet. On success *Target is the device
// the create request is sent to (the top of its attached stack) and *Vpb
// the volume the file object belongs to, referenced (NULL when none);
// release it with ReleaseVpb when the file object goes.
NTSTATUS VolumeForOpen(PDEVICE_OBJECT DeviceObject, ACCESS_MASK DesiredAccess,
                       BOOLEAN NameRemains, PDEVICE_OBJECT* Target, PVPB* Vpb);
void ReleaseVpb(PVPB Vpb);

// The top of a device's attached stack (the device itself when none).
PDEVICE_OBJECT AttachedTop(PDEVICE_OBJECT DeviceObject);

} // namespace hosted::io

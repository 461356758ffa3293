// The driver-visible pointers to the I/O manager's object types (ob.h). The
// types themselves, with their delete and close-handle callbacks, belong to
// the I/O family.
#include "hosted/object.h"

static POBJECT_TYPE FileTypeValue = &HostedFileType;
static POBJECT_TYPE DeviceTypeValue = &HostedDeviceType;
POBJECT_TYPE* IoFileObjectType = &FileTypeValue;
POBJECT_TYPE* IoDeviceObjectType = &DeviceTypeValue;

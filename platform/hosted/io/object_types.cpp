// The object types of the I/O manager: devices, drivers and file objects,
// with the callbacks through which the object manager tells the I/O manager
// that a handle closed or the last reference went, and the file rights the
// generic rights stand for on devices and files.
#include "hosted/object.h"
#include "platform/io.h"

void DeleteDeviceBody(PVOID Body);
void DeleteDriverBody(PVOID Body);
void DeleteFileBody(PVOID Body);
void CloseFileHandle(PVOID Body, PEPROCESS Process, ULONG HandlesLeft);

OBJECT_TYPE HostedDeviceType = {"Device",          DeleteDeviceBody,   nullptr,
                                FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                FILE_ALL_ACCESS};
OBJECT_TYPE HostedDriverType = {"Driver", DeleteDriverBody, nullptr, 0, 0, 0, 0};
OBJECT_TYPE HostedFileType = {"File",
                              DeleteFileBody,
                              CloseFileHandle,
                              FILE_GENERIC_READ,
                              FILE_GENERIC_WRITE,
                              FILE_GENERIC_EXECUTE,
                              FILE_ALL_ACCESS};

// The one seam between the service library and the system it runs on: the
// user-mode calls the library makes (open, device and file-system controls,
// cancel, close), the process its threads act for, and the descriptor
// language parser. Here they are the hosted kernel's user-mode API; nothing
// else in the library names a platform call.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ke.h"
#include "service/outcome.h"

namespace tarvo::service::native {

struct IoResult {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
};

// Opens an object by its NT path ("\DosDevices\Global\...", "\Device\...",
// a file on a volume) for reading and writing.
NTSTATUS Open(const std::u16string& Path, HANDLE* Handle);
NTSTATUS Close(HANDLE Handle);

// An open or create as an application makes it (NtCreateFile): Path is
// relative to Root when Root is given.
struct FileOpen {
    std::u16string Path;
    HANDLE Root = nullptr;
    ACCESS_MASK Access = 0x00120089; // FILE_GENERIC_READ
    ULONG Attributes = 0;
    ULONG Share = 0x00000007; // FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
    ULONG Disposition = 1;    // FILE_OPEN
    ULONG Options = 0;
};
// The status, and the outcome (FILE_OPENED, FILE_CREATED, ...) as
// Information.
IoResult OpenFile(const FileOpen& Request, HANDLE* Handle);

// A read or write of a file opened for synchronous I/O, at Offset; the
// bytes read or written as Information.
IoResult ReadFile(HANDLE Handle, void* Buffer, ULONG Length, LONGLONG Offset);
IoResult WriteFile(HANDLE Handle, const void* Buffer, ULONG Length, LONGLONG Offset);

// Byte-range locks and flushes of a file opened for synchronous I/O. A
// lock that may wait (FailImmediately false) returns once it is granted.
IoResult LockFile(HANDLE Handle, LONGLONG Offset, LONGLONG Length, ULONG Key, bool Exclusive,
                  bool FailImmediately);
IoResult UnlockFile(HANDLE Handle, LONGLONG Offset, LONGLONG Length, ULONG Key);
IoResult FlushFile(HANDLE Handle);

// Synchronous controls; the calling thread waits for the IRP to complete.
IoResult DeviceControl(HANDLE Handle, ULONG Code, const void* Input, ULONG InputLength,
                       void* Output, ULONG OutputLength);
IoResult FileSystemControl(HANDLE Handle, ULONG Code, const void* Input, ULONG InputLength,
                           void* Output, ULONG OutputLength);

// An asynchronous device control: Start returns once the request has been
// handed to the driver (so a driver that parks it has parked it), and
// Finish blocks until it completes. Output must stay valid until then.
class PendingControl {
  public:
    virtual ~PendingControl() = default;
    // TRUE once the request has completed.
    virtual bool Completed() = 0;
    // Blocks until the request completes, or until Wake is called.
    virtual void WaitOrWake() = 0;
    // Ends a WaitOrWake early (from another thread).
    virtual void Wake() = 0;
    // Blocks until completion and gives the result.
    virtual IoResult Finish() = 0;
};
std::unique_ptr<PendingControl> StartDeviceControl(HANDLE Handle, ULONG Code, const void* Input,
                                                   ULONG InputLength, void* Output,
                                                   ULONG OutputLength);
// The same for a file-system control.
std::unique_ptr<PendingControl> StartFileSystemControl(HANDLE Handle, ULONG Code, const void* Input,
                                                       ULONG InputLength, void* Output,
                                                       ULONG OutputLength);
// Cancels the I/O the calling thread has in flight on Handle.
void CancelOwnIo(HANDLE Handle);

// The process the calling thread acts for. Threads the library starts act
// for the process that started the service.
PEPROCESS CurrentProcess();
// Makes the calling thread act for Process until the returned object goes.
std::shared_ptr<void> ActFor(PEPROCESS Process);

// Descriptor language text → self-relative security descriptor.
Outcome<std::vector<UCHAR>> ParseSecurityDescriptor(const std::u16string& Text);

// Names and search expressions as the system compares them: a character
// in upper case, and whether Name matches Expression (upper case, with the
// wildcards of directory queries) without regard to case.
char16_t UpcaseCharacter(char16_t Character);
bool NameInExpression(std::u16string_view Expression, std::u16string_view Name);

} // namespace tarvo::service::native

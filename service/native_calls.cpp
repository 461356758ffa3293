// The service library's calls into the hosted kernel's user-mode API.
#include "service/native_calls.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "hosted/process.h"
#include "hosted/security.h"
#include "hosted/user.h"
#include "platform/io.h"
#include "platform/rtl.h"

namespace tarvo::service::native {

namespace {

UNICODE_STRING Counted(const std::u16string& Text) {
    UNICODE_STRING S;
    S.Length = static_cast<USHORT>(Text.size() * sizeof(char16_t));
    S.MaximumLength = S.Length;
    S.Buffer = const_cast<PWSTR>(Text.c_str());
    return S;
}

// An asynchronous control in flight. Its completion belongs to the thread
// that issued it (the kernel finishes a request in its requester's thread,
// when that thread waits in the kernel or returns from a call), so the
// issuing thread waits on the request's own event through the kernel; Wake
// sets the same event from another thread, acting for the issuer's
// process, whose handle it is.
class Pending final : public PendingControl {
  public:
    Pending() : Process(PsGetCurrentProcess()) {
        Status.Status = STATUS_PENDING;
        if (!NT_SUCCESS(NtCreateEvent(&Event, 0, nullptr, NotificationEvent, FALSE))) {
            Event = nullptr;
        }
    }
    ~Pending() override {
        if (Event != nullptr) {
            NtClose(Event);
        }
    }

    bool Completed() override { return Done; }
    void WaitOrWake() override {
        if (!Done) {
            NtWaitForSingleObject(Event, FALSE, nullptr);
            Settle();
        }
    }
    void Wake() override {
        std::lock_guard Guard(WakeLock);
        hosted::ps::Attach As(Process);
        NtSetEvent(Event, nullptr);
    }
    IoResult Finish() override {
        while (!Done) {
            NtWaitForSingleObject(Event, FALSE, nullptr);
            Settle();
        }
        return {Status.Status, Status.Information};
    }

    // Given what the call returned. A request that fails at once leaves the
    // status block unwritten, so a return other than STATUS_PENDING is the
    // request's status; a pended one is done once its status block moves.
    void Started(NTSTATUS Returned) {
        if (Event == nullptr) {
            Status.Status = STATUS_INSUFFICIENT_RESOURCES;
            Status.Information = 0;
            Done = true;
            return;
        }
        if (Returned == STATUS_PENDING) {
            Settle();
            return;
        }
        if (!NT_SUCCESS(Returned)) {
            Status.Information = 0;
        }
        Status.Status = Returned;
        Done = true;
    }

    HANDLE Event = nullptr;
    IO_STATUS_BLOCK Status{};

  private:
    // After a wait: done when the final stage (run in this thread) wrote the
    // status block; otherwise the event was a Wake, cleared for the next wait.
    void Settle() {
        if (Status.Status != STATUS_PENDING) {
            Done = true;
            return;
        }
        std::lock_guard Guard(WakeLock);
        NtResetEvent(Event, nullptr);
        // The reset returned through the kernel: a completion may have
        // finished on the way, after the reset, and set the event again.
        Done = Status.Status != STATUS_PENDING;
    }

    PEPROCESS Process;
    std::mutex WakeLock; // orders Wake's set against the reset after a wait
    bool Done = false;   // only the issuing thread
};

} // namespace

NTSTATUS Open(const std::u16string& Path, HANDLE* Handle) {
    UNICODE_STRING Name = Counted(Path);
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK Status{};
    return NtCreateFile(Handle, FILE_GENERIC_READ | FILE_GENERIC_WRITE, &Attributes, &Status,
                        nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, nullptr, 0);
}

IoResult OpenFile(const FileOpen& Request, HANDLE* Handle) {
    static_assert(FILE_GENERIC_READ == 0x00120089 && FILE_OPEN == 1 && FILE_SHARE_VALID_FLAGS == 7);
    UNICODE_STRING Name = Counted(Request.Path);
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE, Request.Root, nullptr);
    IO_STATUS_BLOCK Status{};
    NTSTATUS Returned =
        NtCreateFile(Handle, Request.Access, &Attributes, &Status, nullptr, Request.Attributes,
                     Request.Share, Request.Disposition, Request.Options, nullptr, 0);
    return {Returned, Status.Information};
}

IoResult ReadFile(HANDLE Handle, void* Buffer, ULONG Length, LONGLONG Offset) {
    IO_STATUS_BLOCK Status{};
    LARGE_INTEGER At;
    At.QuadPart = Offset;
    NTSTATUS Returned =
        NtReadFile(Handle, nullptr, nullptr, nullptr, &Status, Buffer, Length, &At, nullptr);
    return {Returned, Status.Information};
}

IoResult WriteFile(HANDLE Handle, const void* Buffer, ULONG Length, LONGLONG Offset) {
    IO_STATUS_BLOCK Status{};
    LARGE_INTEGER At;
    At.QuadPart = Offset;
    NTSTATUS Returned = NtWriteFile(Handle, nullptr, nullptr, nullptr, &Status,
                                    const_cast<void*>(Buffer), Length, &At, nullptr);
    return {Returned, Status.Information};
}

IoResult LockFile(HANDLE Handle, LONGLONG Offset, LONGLONG Length, ULONG Key, bool Exclusive,
                  bool FailImmediately) {
    IO_STATUS_BLOCK Status{};
    LARGE_INTEGER At;
    At.QuadPart = Offset;
    LARGE_INTEGER Bytes;
    Bytes.QuadPart = Length;
    NTSTATUS Returned = NtLockFile(Handle, nullptr, nullptr, nullptr, &Status, &At, &Bytes, Key,
                                   FailImmediately, Exclusive);
    return {Returned, Status.Information};
}

IoResult UnlockFile(HANDLE Handle, LONGLONG Offset, LONGLONG Length, ULONG Key) {
    IO_STATUS_BLOCK Status{};
    LARGE_INTEGER At;
    At.QuadPart = Offset;
    LARGE_INTEGER Bytes;
    Bytes.QuadPart = Length;
    NTSTATUS Returned = NtUnlockFile(Handle, &Status, &At, &Bytes, Key);
    return {Returned, Status.Information};
}

IoResult FlushFile(HANDLE Handle) {
    IO_STATUS_BLOCK Status{};
    NTSTATUS Returned = NtFlushBuffersFile(Handle, &Status);
    return {Returned, Status.Information};
}

NTSTATUS Close(HANDLE Handle) {
    return NtClose(Handle);
}

IoResult DeviceControl(HANDLE Handle, ULONG Code, const void* Input, ULONG InputLength,
                       void* Output, ULONG OutputLength) {
    std::unique_ptr<PendingControl> Call =
        StartDeviceControl(Handle, Code, Input, InputLength, Output, OutputLength);
    return Call->Finish();
}

IoResult FileSystemControl(HANDLE Handle, ULONG Code, const void* Input, ULONG InputLength,
                           void* Output, ULONG OutputLength) {
    std::unique_ptr<PendingControl> Call =
        StartFileSystemControl(Handle, Code, Input, InputLength, Output, OutputLength);
    return Call->Finish();
}

std::unique_ptr<PendingControl> StartDeviceControl(HANDLE Handle, ULONG Code, const void* Input,
                                                   ULONG InputLength, void* Output,
                                                   ULONG OutputLength) {
    auto Call = std::make_unique<Pending>();
    NTSTATUS Returned =
        NtDeviceIoControlFile(Handle, Call->Event, nullptr, nullptr, &Call->Status, Code,
                              const_cast<void*>(Input), InputLength, Output, OutputLength);
    Call->Started(Returned);
    return Call;
}

std::unique_ptr<PendingControl> StartFileSystemControl(HANDLE Handle, ULONG Code, const void* Input,
                                                       ULONG InputLength, void* Output,
                                                       ULONG OutputLength) {
    auto Call = std::make_unique<Pending>();
    NTSTATUS Returned =
        NtFsControlFile(Handle, Call->Event, nullptr, nullptr, &Call->Status, Code,
                        const_cast<void*>(Input), InputLength, Output, OutputLength);
    Call->Started(Returned);
    return Call;
}

void CancelOwnIo(HANDLE Handle) {
    IO_STATUS_BLOCK Status{};
    NtCancelIoFile(Handle, &Status);
}

PEPROCESS CurrentProcess() {
    return PsGetCurrentProcess();
}

std::shared_ptr<void> ActFor(PEPROCESS Process) {
    PEPROCESS Previous = hosted::ps::AttachThread(Process);
    return std::shared_ptr<void>(
        Previous, [](void* P) { hosted::ps::AttachThread(static_cast<PEPROCESS>(P)); });
}

Outcome<std::vector<UCHAR>> ParseSecurityDescriptor(const std::u16string& Text) {
    UNICODE_STRING Counted_ = Counted(Text);
    PSECURITY_DESCRIPTOR Descriptor = nullptr;
    ULONG Length = 0;
    NTSTATUS Status = hosted::se::DescriptorFromString(&Counted_, &Descriptor, &Length);
    if (!NT_SUCCESS(Status)) {
        return Failure{Status, "the descriptor language text does not parse"};
    }
    std::vector<UCHAR> Bytes(static_cast<UCHAR*>(Descriptor),
                             static_cast<UCHAR*>(Descriptor) + Length);
    hosted::se::FreeDescriptor(Descriptor);
    return Bytes;
}

char16_t UpcaseCharacter(char16_t Character) {
    return RtlUpcaseUnicodeChar(Character);
}

bool NameInExpression(std::u16string_view Expression, std::u16string_view Name) {
    if (Expression.size() * 2 > 0xFFFE || Name.size() * 2 > 0xFFFE) {
        return false; // longer than any counted string: no name of a volume
    }
    UNICODE_STRING E;
    E.Buffer = const_cast<PWCH>(Expression.data());
    E.Length = E.MaximumLength = static_cast<USHORT>(Expression.size() * 2);
    UNICODE_STRING N;
    N.Buffer = const_cast<PWCH>(Name.data());
    N.Length = N.MaximumLength = static_cast<USHORT>(Name.size() * 2);
    return RtlIsNameInExpression(&E, &N, TRUE, nullptr) != FALSE;
}

} // namespace tarvo::service::native

// The file requests of the user-mode API reach the driver with the
// standard parameters: one case per call, each checking the major and minor
// function, the flags and the parameter fields the driver reads, and the
// buffer it was given.
#include <cstring>
#include <functional>
#include <thread>

#include "io_fixture.h"

namespace {

using iotest::TheState;

// Adds nothing of its own to IoTest; the name groups these tests and gives them the helpers used
// below, such as OpenOrFail, Control and Close.
class RequestsTest : public IoTest {};

// One row of the table below. Call makes the request with the handle and status block it is given.
// Major and Minor are compared by the loop itself, and Check then looks at whatever is particular
// to that request. std::function lets lambdas with captures sit in one array.
struct Case {
    const char* Name;
    std::function<NTSTATUS(HANDLE, PIO_STATUS_BLOCK)> Call;
    UCHAR Major;
    UCHAR Minor;
    std::function<void(const IO_STATUS_BLOCK&)> Check;
};

TEST_F(RequestsTest, EachCallSendsItsStandardParameters) {
    // A synchronous handle makes a call wait until its request is done, so the recorded state
    // belongs to that call by the time it is checked.
    HANDLE Handle = OpenOrFail(FILE_SYNCHRONOUS_IO_NONALERT);
    // Shared by the calls, which run one after another. 128 bytes cover the largest transfer in
    // the table, the directory query.
    UCHAR Buffer[128] = {};
    LARGE_INTEGER Offset, Length;
    Offset.QuadPart = 100;
    Length.QuadPart = 50;
    UNICODE_STRING Pattern = RTL_CONSTANT_STRING(u"*.txt");
    // The lambdas capture by reference and run in the loop further down, not while the table is
    // built, so Buffer, Offset, Length and Pattern must stay alive and in scope until then.
    const Case Cases[] = {
        {"write",
         [&](HANDLE H, PIO_STATUS_BLOCK Iosb) {
             return NtWriteFile(H, nullptr, nullptr, nullptr, Iosb, Buffer, 10, &Offset, nullptr);
         },
         IRP_MJ_WRITE, 0,
         [&](const IO_STATUS_BLOCK&) {
             EXPECT_EQ(TheState().LastStack.Parameters.Write.Length, 10u);
             EXPECT_EQ(TheState().LastStack.Parameters.Write.ByteOffset.QuadPart, 100);
             EXPECT_NE(TheState().LastMdl, nullptr); // the device does direct I/O
             // The write mark sits in the flags of the IRP itself, not in those of the stack
             // location, hence LastIrpFlags here and LastStack.Flags in the cases below.
             EXPECT_TRUE(TheState().LastIrpFlags & IRP_WRITE_OPERATION);
         }},
        {"query information",
         [&](HANDLE H, PIO_STATUS_BLOCK Iosb) {
             // 40 is the size of FILE_BASIC_INFORMATION: four 8-byte times and a 4-byte attribute
             // field, padded to a multiple of 8.
             return NtQueryInformationFile(H, Iosb, Buffer, 40, FileBasicInformation);
         },
         IRP_MJ_QUERY_INFORMATION, 0,
         [&](const IO_STATUS_BLOCK&) {
             EXPECT_EQ(TheState().LastStack.Parameters.QueryFile.Length, 40u);
             EXPECT_EQ(TheState().LastStack.Parameters.QueryFile.FileInformationClass,
                       FileBasicInformation);
             // Information queries go through a system buffer even though the device asks for
             // direct I/O. The two checks together show that the buffer exists and is a separate
             // one, not the caller's memory.
             EXPECT_NE(TheState().LastSystemBuffer, nullptr);
             EXPECT_NE(TheState().LastSystemBuffer, static_cast<void*>(Buffer));
         }},
        {"set information",
         [&](HANDLE H, PIO_STATUS_BLOCK Iosb) {
             // 8 bytes hold the single 64-bit end-of-file value that this class carries.
             return NtSetInformationFile(H, Iosb, Buffer, 8, FileEndOfFileInformation);
         },
         IRP_MJ_SET_INFORMATION, 0,
         [&](const IO_STATUS_BLOCK&) {
             EXPECT_EQ(TheState().LastStack.Parameters.SetFile.Length, 8u);
             EXPECT_EQ(TheState().LastStack.Parameters.SetFile.FileInformationClass,
                       FileEndOfFileInformation);
         }},
        {"query volume",
         [&](HANDLE H, PIO_STATUS_BLOCK Iosb) {
             // 24 bytes are two 64-bit unit counts and two 32-bit sizes, the whole of
             // FILE_FS_SIZE_INFORMATION.
             return NtQueryVolumeInformationFile(H, Iosb, Buffer, 24, FileFsSizeInformation);
         },
         IRP_MJ_QUERY_VOLUME_INFORMATION, 0,
         [&](const IO_STATUS_BLOCK&) {
             EXPECT_EQ(TheState().LastStack.Parameters.QueryVolume.Length, 24u);
             EXPECT_EQ(TheState().LastStack.Parameters.QueryVolume.FsInformationClass,
                       FileFsSizeInformation);
         }},
        {"query directory",
         [&](HANDLE H, PIO_STATUS_BLOCK Iosb) {
             // The TRUE before the pattern asks for a single entry, the one after it restarts the
             // scan.
             return NtQueryDirectoryFile(H, nullptr, nullptr, nullptr, Iosb, Buffer, 128,
                                         FileBothDirectoryInformation, TRUE, &Pattern, TRUE);
         },
         IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY,
         [&](const IO_STATUS_BLOCK&) {
             const auto& P = TheState().LastStack.Parameters.QueryDirectory;
             EXPECT_EQ(P.Length, 128u);
             EXPECT_EQ(P.FileInformationClass, FileBothDirectoryInformation);
             // The two booleans of the call arrive as bits in Flags and not among the parameters.
             // Comparing the whole value also fails the case if an additional bit is set.
             EXPECT_EQ(TheState().LastStack.Flags, SL_RESTART_SCAN | SL_RETURN_SINGLE_ENTRY);
             EXPECT_NE(TheState().LastMdl, nullptr);
         }},
        {"notify change",
         [&](HANDLE H, PIO_STATUS_BLOCK Iosb) {
             return NtNotifyChangeDirectoryFile(H, nullptr, nullptr, nullptr, Iosb, Buffer, 64,
                                                FILE_NOTIFY_CHANGE_FILE_NAME, TRUE);
         },
         IRP_MJ_DIRECTORY_CONTROL, IRP_MN_NOTIFY_CHANGE_DIRECTORY,
         [&](const IO_STATUS_BLOCK&) {
             // The final TRUE of the call is the request to watch the subtree; it too arrives as a
             // flag, while the filter is a parameter.
             EXPECT_EQ(TheState().LastStack.Parameters.NotifyDirectory.Length, 64u);
             EXPECT_EQ(TheState().LastStack.Parameters.NotifyDirectory.CompletionFilter,
                       (ULONG)FILE_NOTIFY_CHANGE_FILE_NAME);
             EXPECT_EQ(TheState().LastStack.Flags, SL_WATCH_TREE);
         }},
        {"lock",
         [&](HANDLE H, PIO_STATUS_BLOCK Iosb) {
             // Key 3, then fail at once instead of waiting, then exclusive. The last two become
             // the two flags checked below.
             return NtLockFile(H, nullptr, nullptr, nullptr, Iosb, &Offset, &Length, 3, TRUE, TRUE);
         },
         IRP_MJ_LOCK_CONTROL, IRP_MN_LOCK,
         [&](const IO_STATUS_BLOCK&) {
             EXPECT_EQ(TheState().LastStack.Parameters.LockControl.ByteOffset.QuadPart, 100);
             EXPECT_EQ(TheState().LastStack.Parameters.LockControl.Key, 3u);
             EXPECT_EQ(TheState().LastStack.Flags, SL_FAIL_IMMEDIATELY | SL_EXCLUSIVE_LOCK);
         }},
        {"unlock",
         [&](HANDLE H, PIO_STATUS_BLOCK Iosb) {
             // Offset, length and key repeat those of the lock above, since an unlock of a single
             // range has to name the range exactly as it was locked.
             return NtUnlockFile(H, Iosb, &Offset, &Length, 3);
         },
         IRP_MJ_LOCK_CONTROL, IRP_MN_UNLOCK_SINGLE, [&](const IO_STATUS_BLOCK&) {}},
        {"flush", [&](HANDLE H, PIO_STATUS_BLOCK Iosb) { return NtFlushBuffersFile(H, Iosb); },
         IRP_MJ_FLUSH_BUFFERS, 0, [&](const IO_STATUS_BLOCK&) {}},
        {"file system control",
         [&](HANDLE H, PIO_STATUS_BLOCK Iosb) {
             // Input is the first 4 bytes and output starts at byte 8, so the two do not overlap.
             // The echo code needs an output at least as long as its input, and 4 against 4 just
             // meets that.
             return NtFsControlFile(H, nullptr, nullptr, nullptr, Iosb, iotest::IoctlEcho, Buffer,
                                    4, Buffer + 8, 4);
         },
         IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_USER_FS_REQUEST,
         [&](const IO_STATUS_BLOCK&) {
             EXPECT_EQ(TheState().LastStack.Parameters.FileSystemControl.FsControlCode,
                       iotest::IoctlEcho);
             EXPECT_EQ(TheState().LastStack.Parameters.FileSystemControl.InputBufferLength, 4u);
         }},
    };
    for (const Case& C : Cases) {
        // Without this, a call that never reached the driver would be checked against the previous
        // row's request. Cleared, it shows a null FileObject and major function 0, which no row
        // expects.
        TheState().LastStack = {};
        IO_STATUS_BLOCK Iosb = {};
        NTSTATUS Status;
        {
            // The attachment covers the call alone and ends with this block, before the
            // expectations run.
            hosted::ps::Attach As(App);
            Status = C.Call(Handle, &Iosb);
        }
        // NT_SUCCESS accepts informational codes as well as STATUS_SUCCESS. The row's name in the
        // message tells which call failed, as the loop goes on after a failure.
        EXPECT_TRUE(NT_SUCCESS(Status)) << C.Name << ": " << std::hex << Status;
        EXPECT_EQ(TheState().LastStack.MajorFunction, C.Major) << C.Name;
        EXPECT_EQ(TheState().LastStack.MinorFunction, C.Minor) << C.Name;
        EXPECT_NE(TheState().LastStack.FileObject, nullptr) << C.Name;
        C.Check(Iosb);
    }
    Close(Handle);
    // A lock was taken, so the last handle's close also unlocked everything.
    EXPECT_EQ(TheState().UnlockAlls, 1);
    // Cleanup is sent when the last handle to a file object closes, so one open with one handle
    // gives exactly one.
    EXPECT_EQ(TheState().Cleanups, 1);
}

// The calls are made while the array is initialised, in the order of its rows, and the loop
// afterwards just compares the stored results. The rows therefore share one status block, whose
// content is not looked at.
TEST_F(RequestsTest, BadParametersAreRefusedBeforeTheDriver) {
    HANDLE Handle = OpenOrFail(FILE_SYNCHRONOUS_IO_NONALERT);
    UCHAR Buffer[sizeof(FILE_BASIC_INFORMATION)];
    IO_STATUS_BLOCK Iosb = {};
    hosted::ps::Attach As(App);
    // Hides the Case of the enclosing namespace: this one holds a finished status where the other
    // holds a function to call.
    struct Case {
        const char* Name;
        NTSTATUS Status;
        NTSTATUS Expected;
    } Cases[] = {
        {"unknown information class",
         NtQueryInformationFile(Handle, &Iosb, Buffer, 16, (FILE_INFORMATION_CLASS)0),
         STATUS_INVALID_INFO_CLASS},
        {"empty information buffer",
         NtQueryInformationFile(Handle, &Iosb, Buffer, 0, FileBasicInformation),
         STATUS_INFO_LENGTH_MISMATCH},
        {"bad information buffer",
         NtQueryInformationFile(Handle, &Iosb, hosted::user::NoAccessAddress(),
                                sizeof(FILE_BASIC_INFORMATION), FileBasicInformation),
         STATUS_ACCESS_VIOLATION},
        {"no status block",
         NtQueryInformationFile(Handle, nullptr, Buffer, sizeof(Buffer), FileBasicInformation),
         STATUS_ACCESS_VIOLATION},
        {"unknown volume class",
         NtQueryVolumeInformationFile(Handle, &Iosb, Buffer, 16, FileFsMaximumInformation),
         STATUS_INVALID_INFO_CLASS},
        {"empty notify filter",
         NtNotifyChangeDirectoryFile(Handle, nullptr, nullptr, nullptr, &Iosb, Buffer, 16, 0,
                                     FALSE),
         STATUS_INVALID_PARAMETER},
        {"handle that is not a file", NtClose(reinterpret_cast<HANDLE>(0x7FF0)),
         STATUS_INVALID_HANDLE},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(C.Status, C.Expected) << C.Name;
    }
    // OpenOrFail's create was the last request recorded. This has to be checked before the NtClose
    // below, whose cleanup request would replace it.
    EXPECT_EQ(TheState().LastStack.MajorFunction, IRP_MJ_CREATE); // nothing else got through
    NtClose(Handle);
}

// The driver answers set and query requests with success and no data, so the 4242 read back cannot
// have come from it.
TEST_F(RequestsTest, PositionOfASynchronousFileIsTheIoManagersOwn) {
    HANDLE Handle = OpenOrFail(FILE_SYNCHRONOUS_IO_NONALERT);
    hosted::ps::Attach As(App);
    IO_STATUS_BLOCK Iosb = {};
    FILE_POSITION_INFORMATION Position;
    Position.CurrentByteOffset.QuadPart = 4242;
    ASSERT_EQ(
        NtSetInformationFile(Handle, &Iosb, &Position, sizeof(Position), FilePositionInformation),
        STATUS_SUCCESS);
    // Wiped so that the value compared below must have been written by the query.
    Position.CurrentByteOffset.QuadPart = 0;
    ASSERT_EQ(
        NtQueryInformationFile(Handle, &Iosb, &Position, sizeof(Position), FilePositionInformation),
        STATUS_SUCCESS);
    EXPECT_EQ(Position.CurrentByteOffset.QuadPart, 4242);
    EXPECT_EQ(Iosb.Information, sizeof(Position));
    // A read without an offset starts there.
    UCHAR Buffer[4];
    // The null before the last argument is the byte offset; on a synchronous file it means the
    // current position.
    ASSERT_EQ(NtReadFile(Handle, nullptr, nullptr, nullptr, &Iosb, Buffer, 4, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(TheState().LastStack.Parameters.Read.ByteOffset.QuadPart, 4242);
    NtClose(Handle);
}

TEST_F(RequestsTest, OperationIsSynchronousOnlyForSynchronousFiles) {
    HANDLE Sync = OpenOrFail(FILE_SYNCHRONOUS_IO_NONALERT);
    HANDLE Async = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {}, SyncIosb = {};
    // A handle opened without the synchronous option gets STATUS_PENDING back at once, and by then
    // the request is already on the parked list, so it can be taken without waiting.
    ASSERT_EQ(Control(Async, iotest::IoctlPendNoCancel, nullptr, 0, nullptr, 0, &Iosb),
              STATUS_PENDING);
    PIRP Irp = iotest::TakeParked();
    ASSERT_NE(Irp, nullptr);
    // Must be asked before the completion below, after which the IRP may be freed.
    EXPECT_FALSE(IoIsOperationSynchronous(Irp));
    iotest::CompleteParked(Irp, STATUS_SUCCESS);

    // On a synchronous file the call waits, so it is made from another thread.
    std::thread Caller(
        [&] { Control(Sync, iotest::IoctlPendNoCancel, nullptr, 0, nullptr, 0, &SyncIosb); });
    // The other thread may not have reached the driver yet, and TakeParked returns null on an
    // empty list instead of waiting.
    WaitParked(1);
    Irp = iotest::TakeParked();
    ASSERT_NE(Irp, nullptr);
    EXPECT_TRUE(IoIsOperationSynchronous(Irp));
    iotest::CompleteParked(Irp, STATUS_SUCCESS);
    // The completion lets the blocked call return. Joining first makes it certain that SyncIosb is
    // filled in and no longer in use by the other thread.
    Caller.join();
    EXPECT_EQ(SyncIosb.Status, STATUS_SUCCESS);
    Close(Sync);
    Close(Async);
}

} // namespace

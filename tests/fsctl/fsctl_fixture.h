// Fixture of file-system controls on a real mount at M:, on top of the
// directories fixture (the scripted service or memfs, an application
// process, watches): controls sent as a process sends them, through
// NtFsControlFile on one of its handles, and as a kernel caller sends
// them, an IRP of the test's own straight to a device, for the minors and
// the requests an application cannot make. TearDown is the directories
// fixture's, ending with the verifier check.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "directories/directories_fixture.h"
#include "support/irp_outcome.h"

namespace tarvo_fsctl_test {

using tarvo::testing::IrpOutcome;
using tarvo_files_test::AppOpen;
using tarvo_files_test::OpenArgs;

// What a control came back with.
struct ControlResult {
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    ULONG_PTR Information = 0;
};

// The input of FSCTL_NOTIFY_PATH: the record with Path, its Length field
// Path's bytes plus LengthExtra.
inline std::vector<UCHAR> NotifyRecord(ULONG FilterMatch, ULONG Action, const std::u16string& Path,
                                       int LengthExtra = 0) {
    std::vector<UCHAR> Bytes(FIELD_OFFSET(NOTIFY_PATH_RECORD, Path) + Path.size() * 2);
    USHORT Length = (USHORT)(Path.size() * 2 + LengthExtra);
    std::memcpy(Bytes.data() + offsetof(NOTIFY_PATH_RECORD, FilterMatch), &FilterMatch, 4);
    std::memcpy(Bytes.data() + offsetof(NOTIFY_PATH_RECORD, Action), &Action, 4);
    std::memcpy(Bytes.data() + offsetof(NOTIFY_PATH_RECORD, Length), &Length, 2);
    std::memcpy(Bytes.data() + offsetof(NOTIFY_PATH_RECORD, Path), Path.data(), Path.size() * 2);
    return Bytes;
}

inline const std::u16string KeepaliveClose = u"Unmounting due to keepalive close.";

inline std::u16string ToU16(const std::string& Text) {
    return std::u16string(Text.begin(), Text.end());
}
// For failure messages: the log's text, which is ASCII.
inline std::string Narrow(const std::u16string& Text) {
    return std::string(Text.begin(), Text.end());
}

class FsctlTest : public tarvo_directories_test::DirectoriesTest {
  protected:
    // The tests open and arm keepalive handles of their own, so the
    // library arms none.
    void MountMemfs(unsigned Threads = 2, std::vector<std::string> Flags = {}) {
        tarvo::service::ServiceSettings Settings;
        Settings.Keepalive = false;
        DirectoriesTest::MountMemfs(Threads, std::move(Flags), Settings);
    }

    // The control sent by Process on Handle (opened for synchronous I/O).
    ControlResult ControlAs(PEPROCESS Process, HANDLE Handle, ULONG Code, PVOID Input,
                            ULONG InputLength, PVOID Output, ULONG OutputLength) {
        hosted::ps::Attach As(Process);
        IO_STATUS_BLOCK IoStatus{};
        ControlResult R;
        R.Status = NtFsControlFile(Handle, nullptr, nullptr, nullptr, &IoStatus, Code, Input,
                                   InputLength, Output, OutputLength);
        if (R.Status == STATUS_PENDING) {
            NtWaitForSingleObject(Handle, FALSE, nullptr);
            R.Status = IoStatus.Status;
        }
        if (!NT_ERROR(R.Status)) {
            R.Information = IoStatus.Information;
        }
        return R;
    }
    ControlResult Control(HANDLE Handle, ULONG Code, PVOID Input = nullptr, ULONG InputLength = 0,
                          PVOID Output = nullptr, ULONG OutputLength = 0) {
        return ControlAs(App, Handle, Code, Input, InputLength, Output, OutputLength);
    }
    ControlResult NotifyPath(HANDLE Handle, std::vector<UCHAR> Record) {
        return Control(Handle, FSCTL_NOTIFY_PATH, Record.data(), (ULONG)Record.size());
    }

    // A file-system control IRP of the test's own, sent from kernel mode
    // through the driver's top-level dispatch; SystemBuffer is the
    // caller's. The IRP is freed once it has completed.
    static IrpOutcome* SendFsControl(PDEVICE_OBJECT Device, UCHAR Minor, ULONG Code,
                                     PFILE_OBJECT FileObject, PVOID SystemBuffer, ULONG InputLength,
                                     ULONG OutputLength, IrpOutcome& Outcome) {
        PIRP Irp = IoAllocateIrp(Device->StackSize, FALSE);
        EXPECT_NE(Irp, nullptr);
        if (Irp == nullptr) {
            return &Outcome;
        }
        Irp->RequestorMode = KernelMode;
        Irp->AssociatedIrp.SystemBuffer = SystemBuffer;
        PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(Irp);
        IrpSp->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
        IrpSp->MinorFunction = Minor;
        IrpSp->DeviceObject = Device;
        IrpSp->FileObject = FileObject;
        IrpSp->Parameters.FileSystemControl.FsControlCode = Code;
        IrpSp->Parameters.FileSystemControl.InputBufferLength = InputLength;
        IrpSp->Parameters.FileSystemControl.OutputBufferLength = OutputLength;
        IoSetCompletionRoutine(Irp, tarvo::testing::RecordIrpOutcome, &Outcome, TRUE, TRUE, TRUE);
        NTSTATUS Returned = IoCallDriver(Device, Irp);
        EXPECT_NE(Returned, STATUS_PENDING) << "nothing of this major function waits";
        EXPECT_EQ(Outcome.Completions, 1) << "the control was not completed exactly once";
        if (Outcome.Completions > 0) {
            IoFreeIrp(Irp);
        }
        return &Outcome;
    }

    // The keepalive file opened by Process under its exact name.
    AppOpen OpenKeepalive(PEPROCESS Process) {
        OpenArgs Exact{FILE_OPEN,
                       FILE_SYNCHRONOUS_IO_NONALERT,
                       FILE_GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE,
                       0,
                       nullptr,
                       true};
        AppOpen Open = OpenAs(Process, TARVO_KEEPALIVE_FILE_NAME, Exact);
        EXPECT_EQ(Open.Status, STATUS_SUCCESS) << "open of the keepalive file";
        return Open;
    }

    // The volume unmounted by the armed keepalive handle's close, which
    // Close makes (on another thread, with the test clock moving).
    void ExpectUnmountedBy(const std::function<void()>& Close) {
        WithClock(Close);
        EXPECT_TRUE(Logged(KeepaliveClose));
        Unmounted = true;
        EXPECT_EQ(MountEntries(), 0u);
    }

    // "...from process N." for Process.
    static std::u16string FromProcess(const std::u16string& Start, PEPROCESS Process) {
        return Start + ToU16(std::to_string(hosted::ps::ProcessId(Process))) + u".";
    }
};

} // namespace tarvo_fsctl_test

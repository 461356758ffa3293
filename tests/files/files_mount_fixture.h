// Fixture of the open, cleanup and close roads on a real mount: the mount
// fixture's hosted kernel and driver, a volume at M: served by the scripted
// service (answers as each test says, requests kept), an application
// process whose opens go through NtCreateFile as any program's would, and
// opens made by hand as a kernel caller makes them, for the tests that must
// hold the IRP (cancel it, race its answer). TearDown closes what the
// application left open, stops the service and ends with the mount
// fixture's deletion passes, unload and verifier check.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "core/dispatch.h"
#include "core/resource_lock.h"
#include "files/files.h"
#include "mount/mount_fixture.h"
#include "support/irp_outcome.h"
#include "support/scripted_service.h"

namespace tarvo_files_test {

using tarvo::service::MountOptions;
using tarvo::service::ServiceSettings;
using tarvo::testing::ScriptedAnswer;
using tarvo::testing::ScriptedService;

// The seed of a randomised test: TARVO_SEED when set (a replay), else a
// fresh one, which the test prints when it fails.
inline unsigned TestSeed() {
    if (const char* Env = std::getenv("TARVO_SEED")) {
        return (unsigned)std::strtoul(Env, nullptr, 10);
    }
    return std::random_device{}();
}

// The answer of the service to an open: status, what the open did, the
// file's flags and the handle's context.
inline ScriptedAnswer OpenAnswer(NTSTATUS Status = STATUS_SUCCESS, ULONG Information = FILE_OPENED,
                                 ULONG Flags = 0, ULONGLONG Context = 0) {
    ScriptedAnswer A = ScriptedAnswer::WithStatus(Status);
    A.Result = TarvoCreateReplyResult(Flags, Information);
    A.Context = Context;
    return A;
}

// An open request as the service received it.
struct ReceivedOpen {
    EVENT_REQUEST Header{};
    CREATE_REQUEST_PAYLOAD Payload{};
    std::u16string Name;
    ULONG Disposition() const { return TarvoCreateDisposition(Payload.CreateOptions); }
};

inline ReceivedOpen DecodeOpen(const std::vector<UCHAR>& Bytes) {
    ReceivedOpen Open;
    std::memcpy(&Open.Header, Bytes.data(), sizeof(Open.Header));
    std::memcpy(&Open.Payload, Bytes.data() + TARVO_REQUEST_HEADER_SIZE, sizeof(Open.Payload));
    size_t At = TARVO_REQUEST_HEADER_SIZE + Open.Payload.FileNameOffset;
    if (At + Open.Payload.FileNameLength <= Bytes.size()) {
        Open.Name.resize(Open.Payload.FileNameLength / sizeof(WCHAR));
        std::memcpy(Open.Name.data(), Bytes.data() + At, Open.Payload.FileNameLength);
    }
    return Open;
}

// What an application's open came back with.
struct AppOpen {
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    ULONG_PTR Information = 0;
    HANDLE Handle = nullptr;
};

struct OpenArgs {
    ULONG Disposition = FILE_OPEN;
    ULONG Options = FILE_SYNCHRONOUS_IO_NONALERT;
    ACCESS_MASK Access = FILE_GENERIC_READ;
    ULONG Share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    ULONG Attributes = 0;
    HANDLE Root = nullptr;
    bool CaseSensitive = false;
};

// An open made as a kernel caller makes one: the IRP and the file object
// are the test's, so it can cancel the IRP or race its answer; its cleanup
// and close are sent by hand too.
struct KernelFile : tarvo::testing::IrpOutcome {
    FILE_OBJECT FileObject{};
    std::u16string Name;
    ACCESS_STATE AccessState{};
    IO_SECURITY_CONTEXT SecurityContext{};
    PIRP Irp = nullptr;
    NTSTATUS Final() {
        std::lock_guard Guard(Lock);
        return Status;
    }
};

class FilesMountTest : public tarvo_mount_test::MountTest {
  protected:
    void SetUp() override {
        MountTest::SetUp();
        App = NewProcess("app");
    }
    void TearDown() override {
        {
            hosted::ps::Attach As(App);
            for (HANDLE Handle : AppHandles) {
                NtClose(Handle);
            }
        }
        AppHandles.clear();
        for (auto& File : KernelFiles) {
            std::lock_guard Guard(File->Lock);
            EXPECT_LE(File->Completions, 1) << "an open was completed twice";
        }
        {
            hosted::ps::Attach As(Service);
            Scripted.Stop();
        }
        for (auto& File : KernelFiles) {
            if (File->Irp != nullptr && File->Completions > 0) {
                IoFreeIrp(File->Irp);
            }
        }
        KernelFiles.clear();
        MountTest::TearDown();
    }

    // Mounts M: for the scripted service (cleanups succeed unless a test
    // says otherwise) and waits until its worker waits. KeepaliveArmed:
    // what FSCTL_ACTIVATE_KEEPALIVE records, so that a request the service
    // leaves unanswered times out without unmounting. The library's own
    // keepalive stays off: these tests count the volume's FCBs and open the
    // keepalive file themselves.
    void MountScripted(std::vector<std::string> Flags = {}, uint32_t GcIntervalMs = 0,
                       bool KeepaliveArmed = true, unsigned Threads = 2) {
        Scripted.AnswerOtherwise(ScriptedAnswer::WithStatus(STATUS_SUCCESS));
        MountOptions O;
        O.MountPoint = u"M";
        O.Flags = std::move(Flags);
        O.Threads = Threads;
        O.GcIntervalMs = GcIntervalMs;
        O.TimeoutMs = MountTimeoutMs;
        O.BaseGuid = tarvo_mount_test::TestBaseGuid;
        hosted::ps::Attach As(Service);
        ServiceSettings Settings;
        Settings.Process = Service;
        Settings.Keepalive = false;
        auto Got = Scripted.Mount(O, std::move(Settings));
        ASSERT_TRUE(Got) << Got.Error().Message;
        ASSERT_NO_FATAL_FAILURE(FindVolume(Scripted.Served()));
        Vcb->IsKeepaliveActive = KeepaliveArmed;
        ASSERT_TRUE(Scripted.Served().WaitUntilWaiting());
    }
    // Dcb, Vcb and Volume of the volume a service mounted.
    void FindVolume(const tarvo::service::Service& Served) {
        tarvo_mount_test::StartOutcome Mount;
        std::u16string Name = Served.Volume().DeviceName;
        std::memcpy(Mount.Result.DeviceName, Name.c_str(), (Name.size() + 1) * 2);
        Dcb = DcbOf(Mount);
        ASSERT_NE(Dcb, nullptr);
        Vcb = Dcb->Vcb;
        ASSERT_NE(Vcb, nullptr);
        Volume = Vcb->DeviceObject;
    }
    NTSTATUS UnmountScripted() {
        hosted::ps::Attach As(Service);
        return Scripted.Unmount();
    }

    // ------------------------------------------------------------------
    // The application.

    AppOpen OpenAs(PEPROCESS Process, const std::u16string& Path, const OpenArgs& Args = {}) {
        hosted::ps::Attach As(Process);
        std::u16string Full = Args.Root != nullptr ? Path : u"\\??\\M:" + Path;
        UNICODE_STRING Name = tarvo_mount_test::Counted(Full);
        OBJECT_ATTRIBUTES Attributes;
        InitializeObjectAttributes(
            &Attributes, &Name, Args.CaseSensitive ? 0 : OBJ_CASE_INSENSITIVE, Args.Root, nullptr);
        IO_STATUS_BLOCK IoStatus{};
        AppOpen Result;
        Result.Status =
            NtCreateFile(&Result.Handle, Args.Access | SYNCHRONIZE, &Attributes, &IoStatus, nullptr,
                         Args.Attributes, Args.Share, Args.Disposition, Args.Options, nullptr, 0);
        Result.Information = IoStatus.Information;
        if (NT_SUCCESS(Result.Status)) {
            std::lock_guard Guard(HandlesLock);
            AppHandles.push_back(Result.Handle);
        } else {
            Result.Handle = nullptr;
        }
        return Result;
    }
    AppOpen OpenFile(const std::u16string& Path, const OpenArgs& Args = {}) {
        return OpenAs(App, Path, Args);
    }
    NTSTATUS CloseAs(PEPROCESS Process, HANDLE Handle) {
        {
            std::lock_guard Guard(HandlesLock);
            AppHandles.erase(std::remove(AppHandles.begin(), AppHandles.end(), Handle),
                             AppHandles.end());
        }
        hosted::ps::Attach As(Process);
        return NtClose(Handle);
    }
    NTSTATUS CloseFile(HANDLE Handle) { return CloseAs(App, Handle); }

    // The file object behind an application handle (not referenced: the
    // handle keeps it).
    PFILE_OBJECT FileObjectOf(HANDLE Handle) {
        hosted::ps::Attach As(App);
        PVOID Object = nullptr;
        if (!NT_SUCCESS(
                ObReferenceObjectByHandle(Handle, 0, nullptr, KernelMode, &Object, nullptr))) {
            return nullptr;
        }
        ObDereferenceObject(Object);
        return (PFILE_OBJECT)Object;
    }
    PFCB FcbOf(HANDLE Handle) {
        PFILE_OBJECT FileObject = FileObjectOf(Handle);
        return FileObject == nullptr ? nullptr : TarvoFcbFromFsContext(FileObject->FsContext);
    }
    PCCB CcbOf(HANDLE Handle) {
        PFILE_OBJECT FileObject = FileObjectOf(Handle);
        return FileObject == nullptr ? nullptr : TarvoCcbFromBlock(FileObject->FsContext2);
    }

    // ------------------------------------------------------------------
    // Opens as a kernel caller.

    // Sends an open of Path straight to the volume device; returns what the
    // dispatch returned (STATUS_PENDING while the service has it).
    KernelFile& KernelOpen(const std::u16string& Path, ULONG Disposition = FILE_OPEN,
                           NTSTATUS* Returned = nullptr) {
        auto File = std::make_unique<KernelFile>();
        File->Name = Path;
        File->FileObject.FileName.Buffer = File->Name.data();
        File->FileObject.FileName.Length = File->FileObject.FileName.MaximumLength =
            (USHORT)(Path.size() * sizeof(WCHAR));
        File->SecurityContext.AccessState = &File->AccessState;
        File->SecurityContext.DesiredAccess = FILE_READ_DATA;
        File->Irp = IoAllocateIrp(Volume->StackSize, FALSE);
        PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(File->Irp);
        IrpSp->MajorFunction = IRP_MJ_CREATE;
        IrpSp->DeviceObject = Volume;
        IrpSp->FileObject = &File->FileObject;
        IrpSp->Parameters.Create.SecurityContext = &File->SecurityContext;
        IrpSp->Parameters.Create.Options = Disposition << 24;
        IrpSp->Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
        IoSetCompletionRoutine(File->Irp, tarvo::testing::RecordIrpOutcome,
                               static_cast<tarvo::testing::IrpOutcome*>(File.get()), TRUE, TRUE,
                               TRUE);
        IoSetNextIrpStackLocation(File->Irp);
        KernelFile& Result = *File;
        {
            std::lock_guard Guard(HandlesLock);
            KernelFiles.push_back(std::move(File));
        }
        NTSTATUS Status = TarvoTopLevelDispatch(Volume, Result.Irp);
        if (Returned != nullptr) {
            *Returned = Status;
        }
        return Result;
    }
    // Cleanup and close of a kernel open that succeeded, as the I/O manager
    // sends them when the last handle and then the last reference go.
    void KernelCloseFile(KernelFile& File) {
        for (UCHAR Major : {IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
            KernelFile Step;
            Step.Irp = IoAllocateIrp(Volume->StackSize, FALSE);
            PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(Step.Irp);
            IrpSp->MajorFunction = Major;
            IrpSp->DeviceObject = Volume;
            IrpSp->FileObject = &File.FileObject;
            IoSetCompletionRoutine(Step.Irp, tarvo::testing::RecordIrpOutcome,
                                   static_cast<tarvo::testing::IrpOutcome*>(&Step), TRUE, TRUE,
                                   TRUE);
            IoSetNextIrpStackLocation(Step.Irp);
            TarvoTopLevelDispatch(Volume, Step.Irp);
            EXPECT_TRUE(Step.WaitDone());
            IoFreeIrp(Step.Irp);
        }
    }

    // ------------------------------------------------------------------
    // What the service received and what the volume holds.

    std::vector<ReceivedOpen> ReceivedOpens() {
        std::vector<ReceivedOpen> Opens;
        for (auto& Bytes : Scripted.Received()) {
            EVENT_REQUEST Header;
            std::memcpy(&Header, Bytes.data(), sizeof(Header));
            if (Header.MajorFunction == IRP_MJ_CREATE) {
                Opens.push_back(DecodeOpen(Bytes));
            }
        }
        return Opens;
    }
    std::vector<EVENT_REQUEST> ReceivedOf(UCHAR Major) {
        std::vector<EVENT_REQUEST> Headers;
        for (auto& Bytes : Scripted.Received()) {
            EVENT_REQUEST Header;
            std::memcpy(&Header, Bytes.data(), sizeof(Header));
            if (Header.MajorFunction == Major) {
                Headers.push_back(Header);
            }
        }
        return Headers;
    }
    // Waits until the service has received Count requests of Major.
    bool WaitForReceived(UCHAR Major, size_t Count) {
        return WaitFor([&] { return ReceivedOf(Major).size() >= Count; });
    }
    template <typename F> static bool WaitFor(F Done) {
        auto Limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!Done()) {
            if (std::chrono::steady_clock::now() > Limit) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // FCBs of the table (all, or those named Name; only those something
    // references with Referenced), under the VCB resource.
    size_t FcbCount(const std::u16string* Name = nullptr, bool Referenced = false) {
        TarvoAcquireVcbResource(Vcb, TRUE, "test");
        size_t Count = 0;
        for (PLIST_ENTRY L = Vcb->FcbTable.Flink; L != &Vcb->FcbTable; L = L->Flink) {
            PFCB Fcb = CONTAINING_RECORD(L, FCB, VcbLink);
            if (Referenced && ReadAcquire(&Fcb->ReferenceCount) == 0) {
                continue;
            }
            if (Name == nullptr || tarvo_mount_test::Text(&Fcb->FileName) == *Name) {
                ++Count;
            }
        }
        TarvoReleaseVcbResource(Vcb);
        return Count;
    }

    ScriptedService Scripted;
    // The request time-out the next MountScripted asks for; 0: the default.
    uint32_t MountTimeoutMs = 0;
    PEPROCESS App = nullptr;
    PDCB Dcb = nullptr;
    PVCB Vcb = nullptr;
    PDEVICE_OBJECT Volume = nullptr;
    std::mutex HandlesLock;
    std::vector<HANDLE> AppHandles;
    std::vector<std::unique_ptr<KernelFile>> KernelFiles;
};

} // namespace tarvo_files_test

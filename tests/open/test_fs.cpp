// The open tests' file system (see test_fs.h).
#include "test_fs.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hosted/process.h"
#include "hosted/security.h"
#include "info_fs.h"
#include "platform/fsrtl.h"

namespace testfs {
namespace {

// Records the opens a driver receives, answers them as the shared State says, and keeps one record
// per open file name. DriverEntry makes the two devices and installs the routines. Create notes
// what it saw and, on a successful answer, Attach ties the file object to its file and counts it;
// Cleanup drops its byte-range locks, and Close drops the count and frees the file with the last
// one. State::Lock guards the file table and the list of opens. Reset must run before DriverEntry,
// because it clears the driver and device pointers that DriverEntry fills in.
UNICODE_STRING DeviceName = RTL_CONSTANT_STRING(u"\\Device\\TestFs");
UNICODE_STRING OtherName = RTL_CONSTANT_STRING(u"\\Device\\TestFsOther");

// The status is returned from the parameter, not read back from the IRP: after IoCompleteRequest
// the IRP may be gone, so callers must not touch it either.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// Length counts bytes and the buffer need not end in a null, so a Length of 8 gives exactly 4
// characters.
std::u16string Text(const UNICODE_STRING& S) {
    return S.Buffer != nullptr ? std::u16string(S.Buffer, S.Length / sizeof(WCHAR))
                               : std::u16string();
}

// Goes as deep as the pointers lead and stops at the first null one. The fields below it keep
// their defaults, and the Has flags tell a missing structure from one full of zeros.
void ReadSecurity(PIRP Irp, PIO_SECURITY_CONTEXT Context, CreateSeen& Seen) {
    if (Context == nullptr) {
        return;
    }
    Seen.HasSecurityContext = true;
    Seen.DesiredAccess = Context->DesiredAccess;
    Seen.FullCreateOptions = Context->FullCreateOptions;
    PACCESS_STATE A = Context->AccessState;
    if (A == nullptr) {
        return;
    }
    Seen.HasAccessState = true;
    Seen.AccessFlags = A->Flags;
    Seen.RemainingDesiredAccess = A->RemainingDesiredAccess;
    Seen.PreviouslyGrantedAccess = A->PreviouslyGrantedAccess;
    Seen.OriginalDesiredAccess = A->OriginalDesiredAccess;
    // Compares pointers: true when the subject context holds the requesting process itself in
    // PrimaryToken.
    Seen.SubjectIsRequestor = A->SubjectSecurityContext.PrimaryToken == IoGetRequestorProcess(Irp);
    Seen.ObjectName = Text(A->ObjectName);
    Seen.ObjectTypeName = Text(A->ObjectTypeName);
    Seen.Descriptor = A->SecurityDescriptor;
    if (A->SecurityDescriptor == nullptr) {
        return;
    }
    Seen.DescriptorLength = RtlLengthSecurityDescriptor(A->SecurityDescriptor);
    // As a file system does with it for a new file.
    PSECURITY_DESCRIPTOR Assigned = nullptr;
    // There is no parent descriptor and the object is no container, so the owner comes from the
    // given descriptor or else from the subject context.
    if (NT_SUCCESS(SeAssignSecurity(nullptr, A->SecurityDescriptor, &Assigned, FALSE,
                                    &A->SubjectSecurityContext, IoGetFileObjectGenericMapping(),
                                    PagedPool))) {
        auto* R = static_cast<PISECURITY_DESCRIPTOR_RELATIVE>(Assigned);
        // Owner is a byte offset from the start of the self-relative descriptor, where 0 means no
        // owner: an offset of 20 puts the SID at Assigned + 20.
        if (R->Owner != 0) {
            auto* Owner = static_cast<UCHAR*>(Assigned) + R->Owner;
            Seen.AssignedOwner = hosted::se::SidToString(Owner, RtlLengthSid(Owner));
        }
        SeDeassignSecurity(&Assigned);
    }
}

void ReadEcps(PIRP Irp, CreateSeen& Seen) {
    PECP_LIST List = nullptr;
    Seen.EcpListStatus = FsRtlGetEcpListFromIrp(Irp, &List);
    // The list pointer decides, not the status, since the lookup can succeed for an IRP that
    // carries no list.
    Seen.HasEcpList = List != nullptr;
    if (List == nullptr) {
        return;
    }
    PVOID Context = nullptr;
    ULONG Size = 0;
    if (NT_SUCCESS(FsRtlFindExtraCreateParameter(List, &TheState().EcpType, &Context, &Size))) {
        Seen.EcpFound = true;
        Seen.EcpFromUserMode = FsRtlIsEcpFromUserMode(Context) != FALSE;
        auto* Bytes = static_cast<UCHAR*>(Context);
        // The bytes are copied because the parameter belongs to the opener's list and need not
        // outlive the open.
        Seen.EcpBytes.assign(Bytes, Bytes + Size);
    }
}

// Gives the file object the file of its name, made at its first open.
void Attach(PFILE_OBJECT File, const std::u16string& Name, bool Directory) {
    State& S = TheState();
    TestFcb* Fcb;
    {
        // Lookup, creation and counting share one hold of the lock. Otherwise two first opens
        // could make two files of one name, or a Close could free the file between the find and
        // the count.
        std::lock_guard Guard(S.Lock);
        auto It = S.Files.find(Name);
        if (It == S.Files.end()) {
            Fcb = new TestFcb;
            Fcb->Header = {};
            ExInitializeResourceLite(&Fcb->Main);
            ExInitializeResourceLite(&Fcb->Paging);
            Fcb->Header.Resource = &Fcb->Main;
            Fcb->Header.PagingIoResource = &Fcb->Paging;
            // The greatest LONGLONG, so no offset lies beyond the valid data and no valid length
            // has to be kept up to date.
            Fcb->Header.ValidDataLength.QuadPart = 0x7FFFFFFFFFFFFFFF;
            Fcb->Sections = {};
            FsRtlInitializeFileLock(&Fcb->Locks, nullptr, nullptr);
            Fcb->Name = Name;
            // Set by the open that makes the file; later opens of the name do not change it.
            Fcb->Directory = Directory;
            S.Files[Name] = Fcb;
        } else {
            Fcb = It->second;
        }
        Fcb->References++;
    }
    File->FsContext = &Fcb->Header;
    // All file objects of one file get the same section pointers, so they share its mapped and
    // cached pages.
    File->SectionObjectPointer = &Fcb->Sections;
}

NTSTATUS Create(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    State& S = TheState();
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT File = Stack->FileObject;
    CreateSeen Seen;
    Seen.Device = DeviceObject;
    Seen.FileName = Text(File->FileName);
    Seen.HasRelated = File->RelatedFileObject != nullptr;
    if (Seen.HasRelated) {
        Seen.RelatedName = NameOf(File->RelatedFileObject);
    }
    Seen.Flags = Stack->Flags;
    Seen.Options = Stack->Parameters.Create.Options;
    Seen.FileAttributes = Stack->Parameters.Create.FileAttributes;
    Seen.ShareAccess = Stack->Parameters.Create.ShareAccess;
    Seen.EaLength = Stack->Parameters.Create.EaLength;
    Seen.RequestorMode = Irp->RequestorMode;
    Seen.FileObjectFlags = File->Flags;
    ReadSecurity(Irp, Stack->Parameters.Create.SecurityContext, Seen);
    ReadEcps(Irp, Seen);
    NTSTATUS Answer;
    ULONG_PTR Information;
    {
        std::lock_guard Guard(S.Lock);
        // Recorded before the answer is acted on, so refused opens are seen too.
        S.Creates.push_back(Seen);
        Answer = S.Answer;
        Information = S.Information;
    }
    if (NT_SUCCESS(Answer)) {
        // A related file named "\dir" and the name "a.txt" give "\dir\a.txt". RelatedName is
        // already a full name, so this works at any depth.
        std::u16string Full = Seen.HasRelated && !Seen.RelatedName.empty()
                                  ? Seen.RelatedName + u"\\" + Seen.FileName
                                  : Seen.FileName;
        Attach(File, Full, (Seen.Options & FILE_DIRECTORY_FILE) != 0);
    }
    return Complete(Irp, Answer, Information);
}

NTSTATUS Cleanup(PDEVICE_OBJECT, PIRP Irp) {
    PFILE_OBJECT File = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (TestFcb* Fcb = FcbOf(File)) {
        FsRtlFastUnlockAll(&Fcb->Locks, File, IoGetRequestorProcess(Irp), nullptr);
    }
    InterlockedIncrement(&TheState().Cleanups);
    return Complete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS Close(PDEVICE_OBJECT, PIRP Irp) {
    PFILE_OBJECT File = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (TestFcb* Fcb = FcbOf(File)) {
        State& S = TheState();
        bool Last;
        {
            std::lock_guard Guard(S.Lock);
            // Count and table change together, so no open can find a file about to be freed. Going
            // from 2 to 1 keeps it; from 1 to 0 removes it, and the next open of the name starts
            // an empty file.
            Last = --Fcb->References == 0;
            if (Last) {
                S.Files.erase(Fcb->Name);
            }
        }
        if (Last) {
            FreeFcb(Fcb);
        }
    }
    File->FsContext = nullptr;
    InterlockedIncrement(&TheState().Closes);
    return Complete(Irp, STATUS_SUCCESS, 0);
}

void Unload(PDRIVER_OBJECT DriverObject) {
    // IoDeleteDevice takes the device off the driver's list, which moves the loop on. DriverEntry
    // also uses this to undo a half-finished load.
    while (DriverObject->DeviceObject != nullptr) {
        IoDeleteDevice(DriverObject->DeviceObject);
    }
}

} // namespace

State& TheState() {
    static State* S = new State;
    return *S;
}

void Reset() {
    State& S = TheState();
    std::map<std::u16string, TestFcb*> Left;
    {
        std::lock_guard Guard(S.Lock);
        Left.swap(S.Files);
        S.Ios.clear();
    }
    // Files a boot left open (the verifier of that boot reported them):
    // their resources went with it, only the records are left.
    for (auto& [Name, Fcb] : Left) {
        delete Fcb;
    }
    std::lock_guard Guard(S.Lock);
    S.Driver = nullptr;
    S.Device = nullptr;
    S.Other = nullptr;
    S.Answer = STATUS_SUCCESS;
    S.Information = FILE_OPENED;
    S.EcpType = {};
    S.Creates.clear();
    S.Cleanups = 0;
    S.Closes = 0;
    S.PagingReadAnswer = STATUS_SUCCESS;
    S.PagingWriteGate = nullptr;
    S.SectionFilterCallback = false;
    S.CreateSectionAcquires = S.CreateSectionReleases = 0;
    S.CcFlushAcquires = S.CcFlushReleases = 0;
    S.ModWriteAcquires = S.ModWriteReleases = 0;
    S.FilterAcquires = 0;
    // Runs with State::Lock held, and the mutex is not recursive, so ResetInfo must not take it.
    ResetInfo();
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    State& S = TheState();
    S.Driver = DriverObject;
    NTSTATUS Status =
        IoCreateDevice(DriverObject, 0, &DeviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &S.Device);
    if (NT_SUCCESS(Status)) {
        Status =
            IoCreateDevice(DriverObject, 0, &OtherName, FILE_DEVICE_UNKNOWN, 0, FALSE, &S.Other);
    }
    if (!NT_SUCCESS(Status)) {
        Unload(DriverObject);
        return Status;
    }
    // Only this device asks for direct I/O, so its transfers come with an MDL, while ordinary ones
    // on the other device use the caller's buffer.
    S.Device->Flags |= DO_DIRECT_IO;
    S.Device->Flags &= ~DO_DEVICE_INITIALIZING;
    S.Other->Flags &= ~DO_DEVICE_INITIALIZING;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = Create;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = Close;
    DriverObject->DriverUnload = Unload;
    // Reads SectionFilterCallback, so a test must set that after Reset and before the driver
    // loads.
    InstallDataRoutines(DriverObject);
    InstallInfoRoutines(DriverObject);
    return STATUS_SUCCESS;
}

CreateSeen LastCreate() {
    State& S = TheState();
    std::lock_guard Guard(S.Lock);
    // EXPECT does not end the test, so an empty list still needs the default record returned
    // below.
    EXPECT_FALSE(S.Creates.empty()) << "the file system saw no open";
    return S.Creates.empty() ? CreateSeen{} : S.Creates.back();
}

size_t CreateCount() {
    State& S = TheState();
    std::lock_guard Guard(S.Lock);
    return S.Creates.size();
}

std::u16string NameOf(PFILE_OBJECT FileObject) {
    TestFcb* Fcb = FcbOf(FileObject);
    return Fcb != nullptr ? Fcb->Name : std::u16string();
}

TestFcb* FcbOf(PFILE_OBJECT FileObject) {
    // The header is the file's first member.
    return FileObject != nullptr ? reinterpret_cast<TestFcb*>(FileObject->FsContext) : nullptr;
}

} // namespace testfs

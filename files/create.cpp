// IRP_MJ_CREATE on any of the driver's devices. The global and disk devices
// are opened without more ado; a volume decides here everything that needs
// no service: opens that arrive before the service waits, opens of the
// volume itself, the special keepalive and notification files, write
// protection, the FCB and CCB, share access and oplocks. Then the service
// gets the open request and the IRP waits for its answer, which
// TarvoCompleteCreate (files/create_completion.cpp) applies. An open that
// has to wait for an oplock break comes back here a second time (a retry),
// with the CCB, the FCB reference and the share access of its first pass.
#include "core/dispatch.h"
#include "core/routes.h"
#include "core/driver.h"
#include "core/log.h"
#include "core/resource_lock.h"
#include "files/files.h"
#include "mount/mount.h"
#include "ops/ops.h"
#include "platform/rtl.h"

namespace {

// Rights that conflict with a writable user mapping of the file when the
// open does not share writes.
#define TARVO_MAPPED_WRITE_CONFLICT                                                                \
    (FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_EXECUTE | DELETE | MAXIMUM_ALLOWED)

// What one open holds while it is dispatched; the finish undoes what a
// failed open built.
struct OPEN_STATE {
    UNICODE_STRING RelatedName; // copy of the related FCB's name; Buffer NULL when none
    PWCHAR FullName;            // until handed to TarvoGetFCB; kept for a target-directory open
    USHORT FullNameLength;
    BOOLEAN ParentUsed; // the FCB is the parent's; FullName stays here
    BOOLEAN Retry;      // second pass after an oplock wait
    PFCB Fcb;           // one reference of this open
    PCCB Ccb;
    BOOLEAN FcbHeld;
    PEVENT_REQUEST Request;
    BOOLEAN Queued;       // the request belongs to the queue
    BOOLEAN KeepForRetry; // pending in the oplock package: nothing is undone
};

BOOLEAN IsWriteDisposition(ULONG Disposition) {
    return Disposition == FILE_SUPERSEDE || Disposition == FILE_CREATE ||
           Disposition == FILE_OVERWRITE || Disposition == FILE_OVERWRITE_IF;
}

// The answers before the service's first wait: an open with a name is
// queued only when the mount asked for it; everything else is answered
// here. Returns TRUE with *Status when the open is answered.
BOOLEAN AnswerBeforeServiceWaits(PTARVO_LOG_CONTEXT Log, PDCB Dcb, PUNICODE_STRING Name,
                                 NTSTATUS* Status) {
    if (Name->Length > sizeof(WCHAR) && Dcb->OpenBeforeWait) {
        TarvoLogInfo(
            Log, TARVO_WIDE("Dispatching open request before IOCTL_EVENT_WAIT for file %wZ"), Name);
        return FALSE;
    }
    UNICODE_STRING SystemVolumeInformation;
    UNICODE_STRING Snapvol;
    RtlInitUnicodeString(&SystemVolumeInformation, TARVO_WIDE("\\System Volume Information"));
    RtlInitUnicodeString(&Snapvol, TARVO_WIDE("\\snapvol.cfg"));
    *Status = STATUS_SUCCESS;
    if (Name->Length != 0 && RtlPrefixUnicodeString(&SystemVolumeInformation, Name, FALSE)) {
        *Status = STATUS_NO_SUCH_FILE;
    } else if (Name->Length != 0 && RtlEqualUnicodeString(&Snapvol, Name, TRUE)) {
        TarvoLogInfo(Log,
                     TARVO_WIDE("Failing open request for snapvol.cfg before IOCTL_EVENT_WAIT"));
        *Status = STATUS_NO_SUCH_FILE;
    } else {
        // An open of the volume itself comes with no name buffer at all,
        // which %wZ would print as "(null)": log it as the empty name.
        UNICODE_STRING NoName;
        RtlInitUnicodeString(&NoName, TARVO_WIDE(""));
        TarvoLogInfo(Log, TARVO_WIDE("Handle created before IOCTL_EVENT_WAIT for file %wZ"),
                     Name->Buffer != nullptr ? Name : &NoName);
    }
    return TRUE;
}

// Share access of the open against the FCB's: step 22 of the open. Records
// it on success (unless the first pass of a retry already did).
NTSTATUS SetShareAccess(PDEVICE_OBJECT DeviceObject, PIRP Irp, OPEN_STATE* S) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    PFCB Fcb = S->Fcb;
    if (S->Ccb->ShareAccessRecorded) {
        return STATUS_SUCCESS; // recorded by the first pass, which then waited for an oplock
    }
    PIO_SECURITY_CONTEXT SecurityContext = IrpSp->Parameters.Create.SecurityContext;
    ACCESS_MASK Desired = SecurityContext != nullptr ? SecurityContext->DesiredAccess : 0;
    ULONG Share = IrpSp->Parameters.Create.ShareAccess;
    ULONG Options = IrpSp->Parameters.Create.Options;
    if (ReadAcquire(&Fcb->ReferenceCount) <= 1) {
        IoSetShareAccess(Desired, Share, FileObject, &Fcb->ShareAccess);
        S->Ccb->ShareAccessRecorded = TRUE;
        return STATUS_SUCCESS;
    }
    NTSTATUS Status = TarvoCheckShareAccess(FileObject, Fcb, Desired, Share);
    if (Status == STATUS_SHARING_VIOLATION && !(Options & FILE_COMPLETE_IF_OPLOCKED)) {
        // Handles cached by other opens may let go of the file.
        InterlockedOr(&Fcb->OplockEventHistory, TARVO_OPLOCK_EVENT_SHARING_BREAK);
        InterlockedOr64(&Fcb->OplockProcessHistory, (LONGLONG)(ULONG_PTR)PsGetCurrentProcess());
        Status = FsRtlOplockBreakH(&Fcb->Oplock, Irp, 0, DeviceObject, TarvoOplockCompleteCreate,
                                   TarvoPrePostIrp);
        if (Status == STATUS_PENDING || !NT_SUCCESS(Status)) {
            return Status;
        }
        Status = TarvoCheckShareAccess(FileObject, Fcb, Desired, Share);
    }
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    IoUpdateShareAccess(FileObject, &Fcb->ShareAccess);
    S->Ccb->ShareAccessRecorded = TRUE;
    return STATUS_SUCCESS;
}

// Steps 24 to 26: oplocks of other opens, the open's oplock key, and the
// atomic oplock an open may ask for.
NTSTATUS CheckOplocks(PDEVICE_OBJECT DeviceObject, PIRP Irp, OPEN_STATE* S) {
    PFCB Fcb = S->Fcb;
    ULONG Options = IoGetCurrentIrpStackLocation(Irp)->Parameters.Create.Options;
    LONG References = ReadAcquire(&Fcb->ReferenceCount);
    if (References > 1) {
        NTSTATUS Wait = FsRtlCheckOplock(&Fcb->Oplock, Irp, DeviceObject, TarvoOplockCompleteCreate,
                                         TarvoPrePostIrp);
        if (Wait == STATUS_PENDING) {
            return STATUS_PENDING;
        }
    }
    NTSTATUS Status = FsRtlCheckOplockEx(&Fcb->Oplock, Irp, OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY,
                                         nullptr, nullptr, nullptr);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    if (Options & FILE_OPEN_REQUIRING_OPLOCK) {
        InterlockedOr64(&Fcb->OplockProcessHistory, (LONGLONG)(ULONG_PTR)PsGetCurrentProcess());
        InterlockedIncrement(&Fcb->OplockRequiringOpenCount);
        if (Status == STATUS_SUCCESS) {
            Status = FsRtlOplockFsctrl(&Fcb->Oplock, Irp, (ULONG)References);
            if (Status == STATUS_SUCCESS) {
                S->Ccb->AtomicOplockRequestPending = TRUE;
            }
        }
        if (Status != STATUS_SUCCESS && Status != STATUS_OPLOCK_BREAK_IN_PROGRESS) {
            return Status;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS TarvoCheckShareAccess(PFILE_OBJECT FileObject, PFCB Fcb, ACCESS_MASK DesiredAccess,
                               ULONG ShareAccess) {
    if (TarvoBlockTag(Fcb) == TARVO_TAG_FCB) {
        if (!(ShareAccess & FILE_SHARE_DELETE) &&
            (ReadAcquire(&Fcb->Flags) & TARVO_FLAG_DELETE_ON_CLOSE)) {
            return STATUS_DELETE_PENDING;
        }
        if (!(ShareAccess & FILE_SHARE_WRITE) && (DesiredAccess & TARVO_MAPPED_WRITE_CONFLICT) &&
            MmDoesFileHaveUserWritableReferences(&Fcb->SectionObjectPointers)) {
            return STATUS_SHARING_VIOLATION;
        }
    }
    return IoCheckShareAccess(DesiredAccess, ShareAccess, FileObject, &Fcb->ShareAccess, FALSE);
}

NTSTATUS TarvoDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT FileObject = IrpSp->FileObject;
    if (FileObject == nullptr) {
        TarvoCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
    OPEN_STATE S = {};
    PVCB Vcb = TarvoVcbFromDevice(DeviceObject);

    SEH_TRY_FINALLY {
        if (Vcb == nullptr) {
            SEH_LEAVE; // the global control device or a disk device
        }
        if (TarvoIsVolumeUnusable(Vcb)) {
            Status = STATUS_NO_SUCH_DEVICE;
            SEH_LEAVE;
        }
        PDCB Dcb = Vcb->Dcb;
        if (PreRs4System && !TarvoIsMountPointDriveLetter(Dcb->MountPoint)) {
            TarvoPreserveFileNameCase(Dcb->MountPoint, Irp);
        }
        if (Dcb->VolumeDeviceType != FILE_DEVICE_NETWORK_FILE_SYSTEM) {
            FileObject->Vpb = FileObject->RelatedFileObject != nullptr
                                  ? FileObject->RelatedFileObject->Vpb
                                  : Dcb->DeviceObject->Vpb;
        }
        TARVO_LOG_CONTEXT Log = TarvoLogContextOf(DeviceObject);
        PUNICODE_STRING Name = &FileObject->FileName;
        // Set by the first service wait on another thread.
        if (!ReadBooleanAcquire(&Vcb->HasEventWait) &&
            AnswerBeforeServiceWaits(&Log, Dcb, Name, &Status)) {
            SEH_LEAVE;
        }

        TarvoCollapseLeadingBackslash(FileObject);
        Status = TarvoCopyRelatedName(Vcb, FileObject, &S.RelatedName);
        if (!NT_SUCCESS(Status)) {
            SEH_LEAVE;
        }
        ULONG Options = IrpSp->Parameters.Create.Options;
        ULONG Disposition = TarvoCreateDisposition(Options);
        if (S.RelatedName.Buffer == nullptr && Name->Length == 0) {
            // The volume itself; the service is not asked.
            if (Options & FILE_DIRECTORY_FILE) {
                Status = STATUS_NOT_A_DIRECTORY;
                SEH_LEAVE;
            }
            FileObject->FsContext = &Vcb->VolumeFileHeader;
            Information = FILE_OPENED;
            SEH_LEAVE;
        }
        Status = TarvoComposeFullName(FileObject,
                                      S.RelatedName.Buffer != nullptr ? &S.RelatedName : nullptr,
                                      Dcb->StreamNamesEnabled != 0, &S.FullName, &S.FullNameLength);
        if (!NT_SUCCESS(Status)) {
            SEH_LEAVE;
        }
        if ((DeviceObject->Characteristics & FILE_READ_ONLY_DEVICE) &&
            (IsWriteDisposition(Disposition) || (Options & FILE_DELETE_ON_CLOSE))) {
            Status = STATUS_MEDIA_WRITE_PROTECTED;
            SEH_LEAVE;
        }

        PCCB Earlier = TarvoCcbFromBlock(FileObject->FsContext2);
        if (Earlier != nullptr && (ReadAcquire(&Earlier->Flags) & TARVO_FLAG_RETRY_OPEN)) {
            // The second pass of an open that waited for an oplock break:
            // its CCB and FCB reference are the first pass's.
            InterlockedAnd(&Earlier->Flags, ~(LONG)TARVO_FLAG_RETRY_OPEN);
            S.Retry = TRUE;
            S.Ccb = Earlier;
            S.Fcb = Earlier->Fcb;
            InterlockedOr(&S.Fcb->OplockEventHistory, TARVO_OPLOCK_EVENT_REDISPATCHED);
            if (IrpSp->Flags & SL_OPEN_TARGET_DIRECTORY) {
                // The service is asked about the target again, not about
                // the parent whose FCB the open holds.
                S.ParentUsed = TRUE;
            } else {
                ExFreePoolWithTag(S.FullName, TARVO_POOL_TAG);
                S.FullName = nullptr;
            }
        } else {
            BOOLEAN CaseSensitive = (IrpSp->Flags & SL_CASE_SENSITIVE) != 0;
            if (IrpSp->Flags & SL_OPEN_TARGET_DIRECTORY) {
                UNICODE_STRING Full;
                Full.Buffer = S.FullName;
                Full.Length = Full.MaximumLength = S.FullNameLength;
                PWCHAR Parent = nullptr;
                USHORT ParentLength = 0;
                Status = TarvoGetParentDirectoryName(&Full, &Parent, &ParentLength);
                if (!NT_SUCCESS(Status)) {
                    SEH_LEAVE;
                }
                S.ParentUsed = TRUE;
                S.Fcb = TarvoGetFCB(Vcb, Parent, ParentLength, CaseSensitive);
            } else {
                PWCHAR Handed = S.FullName;
                S.FullName = nullptr;
                S.Fcb = TarvoGetFCB(Vcb, Handed, S.FullNameLength, CaseSensitive);
            }
            if (S.Fcb == nullptr) {
                Status = STATUS_INSUFFICIENT_RESOURCES;
                SEH_LEAVE;
            }
            if (S.Fcb->BlockUserModeDispatch) {
                TarvoLogInfo(&Log, TARVO_WIDE("Opened file with user mode dispatch blocked: %wZ"),
                             Name);
            }
            if (ReadAcquire(&S.Fcb->ReferenceCount) > 1 && Disposition == FILE_CREATE) {
                Status = STATUS_OBJECT_NAME_COLLISION;
                SEH_LEAVE;
            }
        }
        PFCB Fcb = S.Fcb;

        if ((Options & FILE_DIRECTORY_FILE) &&
            (IrpSp->Parameters.Create.FileAttributes & FILE_ATTRIBUTE_TEMPORARY) &&
            (Disposition == FILE_CREATE || Disposition == FILE_OPEN_IF)) {
            Status = STATUS_INVALID_PARAMETER;
            SEH_LEAVE;
        }
        TarvoAcquireFcbResource(Fcb, TRUE, "TarvoDispatchCreate:704");
        S.FcbHeld = TRUE;
        if (IrpSp->Flags & SL_OPEN_PAGING_FILE) {
            Status = STATUS_ACCESS_DENIED; // no paging file lives on a volume of the service
            SEH_LEAVE;
        }
        if (!S.Retry) {
            S.Ccb = TarvoAllocateCCB(Dcb, Fcb);
            if (S.Ccb == nullptr) {
                Status = STATUS_INSUFFICIENT_RESOURCES;
                SEH_LEAVE;
            }
        }
        FileObject->FsContext = &Fcb->Header;
        FileObject->FsContext2 = S.Ccb;
        FileObject->PrivateCacheMap = nullptr;
        FileObject->SectionObjectPointer = &Fcb->SectionObjectPointers;
        if (Fcb->IsKeepaliveFile) {
            TarvoLogInfo(&Log, TARVO_WIDE("Opened keepalive file from process %d."),
                         IoGetRequestorProcessId(Irp));
        }
        if (Fcb->BlockUserModeDispatch) {
            // The service never hears of the special files; no share access
            // is recorded for them.
            Information = FILE_OPENED;
            SEH_LEAVE;
        }

        UNICODE_STRING Target;
        PCUNICODE_STRING NameToSend = nullptr;
        if (S.ParentUsed) {
            Target.Buffer = S.FullName;
            Target.Length = Target.MaximumLength = S.FullNameLength;
            NameToSend = &Target;
        }
        Status = TarvoBuildCreateRequest(Dcb, Irp, Fcb, S.Ccb, NameToSend, &S.Request);
        if (!NT_SUCCESS(Status)) {
            SEH_LEAVE;
        }
        if (Options & FILE_COMPLETE_IF_OPLOCKED) {
            InterlockedOr(&Fcb->OplockEventHistory, TARVO_OPLOCK_EVENT_COMPLETE_IF);
        }
        Status = SetShareAccess(DeviceObject, Irp, &S);
        if (Status == STATUS_PENDING) {
            S.KeepForRetry = TRUE;
            SEH_LEAVE;
        }
        if (!NT_SUCCESS(Status)) {
            SEH_LEAVE;
        }
        Status = CheckOplocks(DeviceObject, Irp, &S);
        if (Status == STATUS_PENDING) {
            S.KeepForRetry = TRUE;
            SEH_LEAVE;
        }
        if (!NT_SUCCESS(Status)) {
            SEH_LEAVE;
        }
        // From here on the request is the queue's, whatever it answers.
        PEVENT_REQUEST Request = S.Request;
        S.Request = nullptr;
        S.Queued = TRUE;
        Status = TarvoQueueRequest(DeviceObject, Irp, Request, 0);
    }
    SEH_FINALLY {
        // An exception leaving the steps is a failure: everything is undone
        // and the top-level dispatch completes the IRP.
        BOOLEAN Failed = AbnormalTermination() || !NT_SUCCESS(Status);
        if (S.KeepForRetry) {
            // Pending in the oplock package: the retry builds a new request
            // and keeps the CCB, the reference and the share access.
            TarvoFreeEventRequest(S.Request);
            S.Request = nullptr;
            Failed = FALSE;
        }
        if (Failed && S.Ccb == nullptr && Vcb != nullptr) {
            // A retry that failed before it took its first pass's blocks
            // back still releases them.
            PCCB Earlier = TarvoCcbFromBlock(FileObject->FsContext2);
            if (Earlier != nullptr && (ReadAcquire(&Earlier->Flags) & TARVO_FLAG_RETRY_OPEN)) {
                S.Ccb = Earlier;
                S.Fcb = Earlier->Fcb;
            }
        }
        if (Failed && S.Ccb != nullptr) {
            if (!S.FcbHeld) {
                TarvoAcquireFcbResource(S.Fcb, TRUE, "TarvoDispatchCreate:704");
                S.FcbHeld = TRUE;
            }
            TarvoBackOutAtomicOplockRequest(Irp, S.Fcb, S.Ccb);
            if (S.Ccb->ShareAccessRecorded) {
                IoRemoveShareAccess(FileObject, &S.Fcb->ShareAccess);
                S.Ccb->ShareAccessRecorded = FALSE;
            }
        }
        if (S.FcbHeld) {
            TarvoReleaseFcbResource(S.Fcb);
        }
        if (S.RelatedName.Buffer != nullptr) {
            ExFreePoolWithTag(S.RelatedName.Buffer, TARVO_POOL_TAG);
        }
        if (Failed) {
            if (S.Request != nullptr) {
                TarvoFreeEventRequest(S.Request);
            }
            if (S.Ccb != nullptr) {
                TarvoFreeCCB(S.Ccb);
            }
            if (S.Fcb != nullptr) {
                TarvoFreeFCB(Vcb, S.Fcb);
            }
            if (Vcb != nullptr) {
                FileObject->FsContext = nullptr;
                FileObject->FsContext2 = nullptr;
            }
        }
        if (S.FullName != nullptr) {
            ExFreePoolWithTag(S.FullName, TARVO_POOL_TAG);
        }
        if (!AbnormalTermination()) {
            TarvoCompleteIrp(Irp, Status, Information);
        }
    }
    SEH_END_FINALLY;
    return Status;
}

void TarvoBackOutAtomicOplockRequest(PIRP Irp, PFCB Fcb, PCCB Ccb) {
    if (!Ccb->AtomicOplockRequestPending) {
        return;
    }
    FsRtlCheckOplockEx(&Fcb->Oplock, Irp, OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK, nullptr, nullptr,
                       nullptr);
    Ccb->AtomicOplockRequestPending = FALSE;
    InterlockedOr(&Fcb->OplockEventHistory, TARVO_OPLOCK_EVENT_BACKED_OUT);
}

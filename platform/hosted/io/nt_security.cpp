// Security of devices and files: NtQuerySecurityObject and
// NtSetSecurityObject (and kernel forms) on a handle. A handle to a device
// object, or to a file object opened on a device itself rather than on a
// volume, is answered from the device's own descriptor; a file on a volume
// is asked of its file system with IRP_MJ_QUERY_SECURITY or
// IRP_MJ_SET_SECURITY. A query whose buffer is too small fails with
// STATUS_BUFFER_TOO_SMALL and the length needed. A set's descriptor is
// captured first, as Windows captures it: self-relative, of the current
// revision, its parts after its header and within reach, each SID and ACL
// well formed, and holding the owner and group the set names; the device
// or file system gets the captured copy.
#include <cstring>
#include <new>
#include <vector>

#include "hosted/user.h"
#include "internal.h"

using namespace hosted::io::internal;

namespace {

// Owner, group, DACL and label are all read under READ_CONTROL, while the SACL needs its own
// right. Asking for DACL and SACL (0x4 | 0x8) therefore requires READ_CONTROL and
// ACCESS_SYSTEM_SECURITY together. Other bits add nothing, so a request of 0 requires no rights.
ACCESS_MASK RightsToQuery(SECURITY_INFORMATION Information) {
    ACCESS_MASK Rights = 0;
    if (Information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                       DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION)) {
        Rights |= READ_CONTROL;
    }
    if (Information & SACL_SECURITY_INFORMATION) {
        Rights |= ACCESS_SYSTEM_SECURITY;
    }
    return Rights;
}

// Setting splits the rights more finely than querying: owner, group and label need WRITE_OWNER,
// the DACL needs WRITE_DAC. Setting owner and DACL in one call requires both, and Lookup refuses a
// user handle that lacks either.
ACCESS_MASK RightsToSet(SECURITY_INFORMATION Information) {
    ACCESS_MASK Rights = 0;
    if (Information &
        (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION)) {
        Rights |= WRITE_OWNER;
    }
    if (Information & DACL_SECURITY_INFORMATION) {
        Rights |= WRITE_DAC;
    }
    if (Information & SACL_SECURITY_INFORMATION) {
        Rights |= ACCESS_SYSTEM_SECURITY;
    }
    return Rights;
}

// The parts of a self-relative descriptor, by pointer into it.
struct Parts {
    USHORT Control = 0;
    // This pointer and the three below borrow from the descriptor that was split and own nothing,
    // so that descriptor must outlive them. Null means there is no such part.
    PUCHAR Owner = nullptr;
    PUCHAR Group = nullptr;
    PUCHAR Sacl = nullptr;
    PUCHAR Dacl = nullptr;
};

// Turns the header's offsets into pointers, with offset 0 meaning no part. The ACL offsets count
// only when their present bit is set. Nothing is bounds-checked here; a caller's descriptor has to
// go through CaptureCallersDescriptor first.
Parts Split(PSECURITY_DESCRIPTOR Descriptor) {
    Parts P;
    auto* Header = static_cast<PISECURITY_DESCRIPTOR_RELATIVE>(Descriptor);
    auto* Base = static_cast<PUCHAR>(Descriptor);
    P.Control = Header->Control;
    P.Owner = Header->Owner ? Base + Header->Owner : nullptr;
    P.Group = Header->Group ? Base + Header->Group : nullptr;
    P.Sacl = (Header->Control & SE_SACL_PRESENT) && Header->Sacl ? Base + Header->Sacl : nullptr;
    P.Dacl = (Header->Control & SE_DACL_PRESENT) && Header->Dacl ? Base + Header->Dacl : nullptr;
    return P;
}

// Null gives 0, which lets Join add up sizes without testing for missing parts. AclBytes does the
// same.
ULONG SidBytes(PUCHAR Sid) {
    return Sid ? RtlLengthSid(reinterpret_cast<PSID>(Sid)) : 0;
}
// AclSize covers the whole ACL including unused room after its last entry, so that room is copied
// along.
ULONG AclBytes(PUCHAR Acl) {
    return Acl ? reinterpret_cast<PACL>(Acl)->AclSize : 0;
}

// A self-relative descriptor of the given parts.
std::vector<UCHAR> Join(const Parts& P, bool SaclPresent, bool DaclPresent) {
    // The size must match exactly what Put copies below, since Put does not check for room. With a
    // 20-byte header, a 12-byte owner SID and a 28-byte DACL it is 60: the owner lands at 20, the
    // DACL at 32.
    ULONG Size = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + SidBytes(P.Owner) + SidBytes(P.Group) +
                 AclBytes(P.Sacl) + AclBytes(P.Dacl);
    std::vector<UCHAR> Out(Size, 0);
    auto* Header = reinterpret_cast<PISECURITY_DESCRIPTOR_RELATIVE>(Out.data());
    Header->Revision = SECURITY_DESCRIPTOR_REVISION;
    // The control word is rebuilt, not copied. Only the protected and auto-inherited bits carry
    // over from the source; the present bits follow the arguments, so they agree with the parts
    // really written.
    Header->Control =
        (USHORT)(SE_SELF_RELATIVE |
                 (P.Control & (SE_DACL_PROTECTED | SE_SACL_PROTECTED | SE_DACL_AUTO_INHERITED |
                               SE_SACL_AUTO_INHERITED)) |
                 (SaclPresent ? SE_SACL_PRESENT : 0) | (DaclPresent ? SE_DACL_PRESENT : 0));
    ULONG At = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    // A missing part leaves its header offset at the 0 the vector was filled with, which Split
    // reads back as no part.
    auto Put = [&](PUCHAR Part, ULONG Bytes, ULONG* Offset) {
        if (Part != nullptr && Bytes != 0) {
            memcpy(Out.data() + At, Part, Bytes);
            *Offset = At;
            At += Bytes;
        }
    };
    Put(P.Owner, SidBytes(P.Owner), &Header->Owner);
    Put(P.Group, SidBytes(P.Group), &Header->Group);
    Put(P.Sacl, AclBytes(P.Sacl), &Header->Sacl);
    Put(P.Dacl, AclBytes(P.Dacl), &Header->Dacl);
    return Out;
}

// Answers from the device's descriptor by splitting it, keeping the parts asked for and joining
// those into a new, smaller descriptor. The length needed is thus that of the answer, not of the
// stored descriptor.
NTSTATUS QueryDevice(PDEVICE_OBJECT Device, SECURITY_INFORMATION Information,
                     PSECURITY_DESCRIPTOR Buffer, ULONG Length, PULONG LengthNeeded) {
    if (Device->SecurityDescriptor == nullptr) {
        return STATUS_NO_SECURITY_ON_OBJECT;
    }
    Parts All = Split(Device->SecurityDescriptor);
    Parts Asked;
    Asked.Control = All.Control;
    Asked.Owner = (Information & OWNER_SECURITY_INFORMATION) ? All.Owner : nullptr;
    Asked.Group = (Information & GROUP_SECURITY_INFORMATION) ? All.Group : nullptr;
    Asked.Sacl = (Information & SACL_SECURITY_INFORMATION) ? All.Sacl : nullptr;
    Asked.Dacl = (Information & DACL_SECURITY_INFORMATION) ? All.Dacl : nullptr;
    std::vector<UCHAR> Answer = Join(Asked, Asked.Sacl != nullptr, Asked.Dacl != nullptr);
    // Written before the size check, so that a caller with a short or null buffer learns what to
    // allocate. For a 60-byte answer and Length 40, LengthNeeded becomes 60, nothing is copied and
    // the call fails.
    if (LengthNeeded != nullptr) {
        *LengthNeeded = (ULONG)Answer.size();
    }
    if (Length < Answer.size() || Buffer == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(Buffer, Answer.data(), Answer.size());
    return STATUS_SUCCESS;
}

// Parts named by Information come from Given, the rest stay as the device has them. Merged points
// into both descriptors at once, so neither may be freed before Join has copied the parts.
NTSTATUS SetDevice(PDEVICE_OBJECT Device, SECURITY_INFORMATION Information,
                   PSECURITY_DESCRIPTOR Given) {
    Parts Old = Device->SecurityDescriptor ? Split(Device->SecurityDescriptor) : Parts{};
    Parts New = Split(Given);
    Parts Merged = Old;
    if (Information & OWNER_SECURITY_INFORMATION) {
        Merged.Owner = New.Owner;
    }
    if (Information & GROUP_SECURITY_INFORMATION) {
        Merged.Group = New.Group;
    }
    if (Information & SACL_SECURITY_INFORMATION) {
        Merged.Sacl = New.Sacl;
    }
    if (Information & DACL_SECURITY_INFORMATION) {
        Merged.Dacl = New.Dacl;
        // Protection from inheritance goes with the DACL, so the new descriptor's bit replaces the
        // old one. The other control bits remain those of the old descriptor.
        Merged.Control =
            (USHORT)((Merged.Control & ~SE_DACL_PROTECTED) | (New.Control & SE_DACL_PROTECTED));
    }
    std::vector<UCHAR> Joined = Join(Merged, Merged.Sacl != nullptr, Merged.Dacl != nullptr);
    SECURITY_SUBJECT_CONTEXT Subject;
    SeCaptureSubjectContext(&Subject);
    PSECURITY_DESCRIPTOR Assigned = nullptr;
    // Builds the descriptor the device will keep, in paged pool, filling in from the subject
    // context what Joined does not supply. On failure the device still has its old descriptor, as
    // nothing has been swapped yet.
    NTSTATUS Status = SeAssignSecurity(nullptr, Joined.data(), &Assigned, FALSE, &Subject,
                                       IoGetFileObjectGenericMapping(), PagedPool);
    SeReleaseSubjectContext(&Subject);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    // The new descriptor is in place before the old one is freed, so the device's pointer never
    // refers to freed memory.
    PSECURITY_DESCRIPTOR Previous = Device->SecurityDescriptor;
    Device->SecurityDescriptor = Assigned;
    if (Previous != nullptr) {
        SeDeassignSecurity(&Previous);
    }
    return STATUS_SUCCESS;
}

// Besides the explicit flag, an open counts as one of the device itself when it has no volume, no
// name and no related file object. A name left over after the device's own makes FileName
// non-empty, and the request then goes to the driver as an IRP.
bool OpenedOnDeviceItself(PFILE_OBJECT File) {
    if (File->Flags & FO_DIRECT_DEVICE_OPEN) {
        return true;
    }
    return File->Vpb == nullptr && File->FileName.Length == 0 && File->RelatedFileObject == nullptr;
}

// Filled by Lookup, which sets either Device or File according to who answers. Query and Set test
// Device alone, and must drop the reference on Body when done.
struct Target {
    PVOID Body = nullptr; // referenced
    PDEVICE_OBJECT Device = nullptr;
    PFILE_OBJECT File = nullptr; // set when the file system answers
};

NTSTATUS Lookup(KPROCESSOR_MODE Mode, HANDLE Handle, ACCESS_MASK Required, Target& T) {
    if (IsForeignKernelHandle(Handle, Mode)) {
        return STATUS_INVALID_HANDLE;
    }
    ACCESS_MASK Granted = 0;
    // No type is demanded here because two are acceptable, devices and files; the type is sorted
    // out below. From this point Body holds a reference, so each failing return has to release it
    // first.
    NTSTATUS Status =
        hosted::ob::ReferenceByHandle(CurrentHandleTable(), Handle, nullptr, &T.Body, &Granted);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    POBJECT_TYPE Type = hosted::ob::TypeOf(T.Body);
    if (Type == &HostedDeviceType) {
        T.Device = static_cast<PDEVICE_OBJECT>(T.Body);
    } else if (Type == &HostedFileType) {
        auto* File = static_cast<PFILE_OBJECT>(T.Body);
        if (OpenedOnDeviceItself(File)) {
            T.Device = File->DeviceObject;
        } else {
            T.File = File;
        }
    } else {
        ObfDereferenceObject(T.Body);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Every required right must be present, not just one: a handle with only READ_CONTROL is
    // refused when the SACL is asked for too. Kernel callers skip this check.
    if (Mode == UserMode && (Granted & Required) != Required) {
        ObfDereferenceObject(T.Body);
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

// Asks for no access in BeginRequest, since Lookup has already checked the handle. The status
// block lives on this stack frame and is read after SubmitRequest, so the request must be complete
// by the time that returns.
NTSTATUS AskFileSystem(KPROCESSOR_MODE Mode, HANDLE Handle, bool Set,
                       SECURITY_INFORMATION Information, PSECURITY_DESCRIPTOR Descriptor,
                       ULONG Length, PULONG LengthNeeded) {
    IO_STATUS_BLOCK Iosb = {};
    Request R;
    NTSTATUS Status = BeginRequest(R, Handle, 0, 0, nullptr, nullptr, nullptr, &Iosb,
                                   Set ? IRP_MJ_SET_SECURITY : IRP_MJ_QUERY_SECURITY, 0, Mode);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    // The length needed is read from Iosb below whatever the status, so the block has to be filled
    // in for a failed query as well.
    HeaderOf(R.Irp)->AlwaysWriteIosb = true;
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(R.Irp);
    if (Set) {
        ULONG Bytes = RtlLengthSecurityDescriptor(Descriptor);
        // The non-throwing form turns lack of memory into a status, leaving the request to be
        // abandoned properly. Once on the Owned list, the copy belongs to the request.
        void* Copy = ::operator new(Bytes, std::nothrow);
        if (Copy == nullptr) {
            return AbandonRequest(R, STATUS_INSUFFICIENT_RESOURCES);
        }
        memcpy(Copy, Descriptor, Bytes);
        HeaderOf(R.Irp)->Owned.push_back(Copy);
        Stack->Parameters.SetSecurity.SecurityInformation = Information;
        Stack->Parameters.SetSecurity.SecurityDescriptor = Copy;
    } else {
        Stack->Parameters.QuerySecurity.SecurityInformation = Information;
        Stack->Parameters.QuerySecurity.Length = Length;
        // The file system probes and fills the caller's buffer itself.
        PVOID Buffer = Descriptor;
        // Buffer is passed by address and may be changed by the call, so UserBuffer takes Buffer
        // afterwards, not Descriptor.
        AddUserBuffer(R, &Buffer, Length, true);
        R.Irp->UserBuffer = Buffer;
    }
    Status = SubmitRequest(R, true);
    if (!Set) {
        // A file system may report a short buffer as an overflow warning; translating it gives
        // callers the same status that QueryDevice returns.
        if (Status == STATUS_BUFFER_OVERFLOW) {
            Status = STATUS_BUFFER_TOO_SMALL;
        }
        if (LengthNeeded != nullptr) {
            *LengthNeeded = (ULONG)Iosb.Information;
        }
    }
    return Status;
}

NTSTATUS Query(KPROCESSOR_MODE Mode, HANDLE Handle, SECURITY_INFORMATION Information,
               PSECURITY_DESCRIPTOR Descriptor, ULONG Length, PULONG LengthNeeded) {
    hosted::ke::PreviousModeScope Previous(Mode);
    // User callers must supply LengthNeeded and a plausible buffer; kernel callers may pass a null
    // LengthNeeded, which is why the helpers test it before writing.
    if (Mode == UserMode &&
        (!IsPlausibleUserBuffer(Descriptor, Length) || LengthNeeded == nullptr)) {
        return STATUS_ACCESS_VIOLATION;
    }
    Target T;
    NTSTATUS Status = Lookup(Mode, Handle, RightsToQuery(Information), T);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    if (T.Device != nullptr) {
        Status = QueryDevice(T.Device, Information, Descriptor, Length, LengthNeeded);
    } else {
        Status = AskFileSystem(Mode, Handle, false, Information, Descriptor, Length, LengthNeeded);
    }
    // Held until now so that the device or file object cannot go away while it is answering.
    ObfDereferenceObject(T.Body);
    return Status;
}

// How far a caller's descriptor may reach: its header, two SIDs and two
// ACLs of the largest size, with room for gaps between them. A part that
// starts beyond this is not read.
constexpr ULONG DescriptorReach = 0x40000;

// Copies the caller's self-relative descriptor, as far as its parts reach,
// once they are found well formed.
NTSTATUS CaptureCallersDescriptor(KPROCESSOR_MODE Mode, PSECURITY_DESCRIPTOR Given,
                                  SECURITY_INFORMATION Information, std::vector<UCHAR>& Out) {
    constexpr ULONG HeaderBytes = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    if (Given == nullptr || (Mode == UserMode && !IsPlausibleUserBuffer(Given, HeaderBytes))) {
        return STATUS_ACCESS_VIOLATION;
    }
    SECURITY_DESCRIPTOR_RELATIVE Header;
    memcpy(&Header, Given, HeaderBytes);
    if (Header.Revision != SECURITY_DESCRIPTOR_REVISION) {
        return STATUS_UNKNOWN_REVISION;
    }
    if (!(Header.Control & SE_SELF_RELATIVE)) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    const auto* Base = static_cast<const UCHAR*>(Given);
    ULONG End = HeaderBytes;
    // Each part: after the header, within reach, its own size readable.
    auto Reach = [&](ULONG Offset, bool IsAcl) {
        // An absent part passes here; whether it may be absent is decided at the end, from the
        // parts the set names.
        if (Offset == 0) {
            return true;
        }
        if (Offset < HeaderBytes || Offset > DescriptorReach) {
            return false;
        }
        // Eight bytes are the fixed head of both a SID and an ACL, enough to read the part's size
        // before its full extent is checked.
        if (Mode == UserMode && !IsPlausibleUserBuffer(Base + Offset, 8)) {
            return false;
        }
        ULONG Size;
        if (IsAcl) {
            USHORT AclSize;
            memcpy(&AclSize, Base + Offset + offsetof(ACL, AclSize), sizeof(AclSize));
            Size = AclSize;
        } else {
            // A SID is 8 bytes plus 4 for each subauthority, so a count of 5 gives 28.
            Size = 8 + 4 * (ULONG)Base[Offset + 1]; // SubAuthorityCount
        }
        if (Size < 8 || (Mode == UserMode && !IsPlausibleUserBuffer(Base + Offset, Size))) {
            return false;
        }
        // End tracks the furthest byte of any part. An owner at 20 of 28 bytes moves it to 48, a
        // DACL at 100 of 40 bytes to 140, and 140 bytes are then copied, gap included. The sum
        // cannot overflow: Offset is at most 0x40000 and Size at most 0xFFFF.
        End = Offset + Size > End ? Offset + Size : End;
        return true;
    };
    // An ACL whose present bit is clear is passed as offset 0, so a stale offset in the header is
    // ignored.
    if (!Reach(Header.Owner, false) || !Reach(Header.Group, false) ||
        !Reach((Header.Control & SE_SACL_PRESENT) ? Header.Sacl : 0, true) ||
        !Reach((Header.Control & SE_DACL_PRESENT) ? Header.Dacl : 0, true)) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    Out.assign(Base, Base + End);
    // Runs on the copy, whose bytes the caller can no longer change. The 0 demands no particular
    // part, which leaves missing owners and groups to the checks below with their own statuses.
    if (!RtlValidRelativeSecurityDescriptor(Out.data(), End, 0)) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    if ((Information & OWNER_SECURITY_INFORMATION) && Header.Owner == 0) {
        return STATUS_INVALID_OWNER;
    }
    if ((Information & GROUP_SECURITY_INFORMATION) && Header.Group == 0) {
        return STATUS_INVALID_PRIMARY_GROUP;
    }
    return STATUS_SUCCESS;
}

// The handle and its rights are checked before the descriptor is read, so a bad handle is reported
// ahead of a bad descriptor. Captured stays alive until the device or file system path returns,
// and both make their own copy of it.
NTSTATUS Set(KPROCESSOR_MODE Mode, HANDLE Handle, SECURITY_INFORMATION Information,
             PSECURITY_DESCRIPTOR Descriptor) {
    hosted::ke::PreviousModeScope Previous(Mode);
    Target T;
    NTSTATUS Status = Lookup(Mode, Handle, RightsToSet(Information), T);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    std::vector<UCHAR> Captured;
    Status = CaptureCallersDescriptor(Mode, Descriptor, Information, Captured);
    if (NT_SUCCESS(Status)) {
        Status = T.Device != nullptr
                     ? SetDevice(T.Device, Information, Captured.data())
                     : AskFileSystem(Mode, Handle, true, Information, Captured.data(), 0, nullptr);
    }
    ObfDereferenceObject(T.Body);
    return Status;
}

} // namespace

NTSTATUS NtQuerySecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                               PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Length,
                               PULONG LengthNeeded) {
    UserCall Returning("NtQuerySecurityObject");
    return Query(UserMode, Handle, SecurityInformation, SecurityDescriptor, Length, LengthNeeded);
}

NTSTATUS NtSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                             PSECURITY_DESCRIPTOR SecurityDescriptor) {
    UserCall Returning("NtSetSecurityObject");
    return Set(UserMode, Handle, SecurityInformation, SecurityDescriptor);
}

// Too high an IRQL is reported but does not stop the call. KernelMode then skips the user buffer
// checks and the granted-rights check in Lookup.
NTSTATUS ZwQuerySecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                               PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Length,
                               PULONG LengthNeeded) {
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwQuerySecurityObject", Handle, "handle", PASSIVE_LEVEL,
                               __builtin_return_address(0));
    }
    return Query(KernelMode, Handle, SecurityInformation, SecurityDescriptor, Length, LengthNeeded);
}

NTSTATUS ZwSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                             PSECURITY_DESCRIPTOR SecurityDescriptor) {
    if (!hosted::ke::IrqlAtMost(PASSIVE_LEVEL)) {
        hosted::ke::ReportIrql("ZwSetSecurityObject", Handle, "handle", PASSIVE_LEVEL,
                               __builtin_return_address(0));
    }
    return Set(KernelMode, Handle, SecurityInformation, SecurityDescriptor);
}

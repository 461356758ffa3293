// The mount manager's answers to its controls: volume arrival (with the
// questions to the device and the link reports), creation, query and
// deletion of mount points, directory mount points and the auto-mount
// switch. Every input is a wire record from another driver or a program:
// each name's offset and length are checked against the input before it is
// read, and a malformed record is refused with STATUS_INVALID_PARAMETER.
#include <cstring>

#include "device_queries.h"
#include "mount_manager.h"
#include "platform/mountmgr.h"

namespace hosted::mountmgr {
namespace {

// Input may be longer than Record, since the names a record points at travel behind it in the same
// buffer. The copy gives the callers an aligned record whatever the alignment of the input bytes.
template <typename Record> bool ReadRecord(const Bytes& Input, Record* Out) {
    if (Input.size() < sizeof(Record)) {
        return false;
    }
    std::memcpy(Out, Input.data(), sizeof(Record));
    return true;
}

// Reads a name of Length bytes at Offset. Absent (length 0) is allowed only
// when Optional; a name must have a whole number of characters.
bool ReadName(const Bytes& Input, size_t Offset, size_t Length, bool Optional,
              std::optional<std::u16string>* Name) {
    // Cleared first, so a refusal or an absent name leaves no value from an earlier use of the
    // optional.
    Name->reset();
    if (Length == 0) {
        return Optional;
    }
    // Offset is tested before the subtraction, which would otherwise wrap to a huge size.
    // Comparing Length with the remainder also avoids adding two numbers chosen by the sender.
    // With 40 bytes of input and Offset 24, a Length of 16 (8 characters) passes, while 18 is
    // refused.
    if (Length % sizeof(WCHAR) != 0 || Offset > Input.size() || Length > Input.size() - Offset) {
        return false;
    }
    std::u16string Text(Length / sizeof(WCHAR), u'\0');
    std::memcpy(Text.data(), Input.data() + Offset, Length);
    *Name = Text;
    return true;
}

// The counterpart of ReadName for raw bytes: an odd length is fine, and length 0 means the field
// is absent, which succeeds with Data left empty.
bool ReadBytes(const Bytes& Input, size_t Offset, size_t Length, std::optional<Bytes>* Data) {
    Data->reset();
    if (Length == 0) {
        return true;
    }
    if (Offset > Input.size() || Length > Input.size() - Offset) {
        return false;
    }
    *Data = Bytes(Input.begin() + Offset, Input.begin() + Offset + Length);
    return true;
}

// Link is the name that comes into being and Device is what it leads to. Callers must look at the
// status: when it fails they take the link back out of the database, which already holds it.
NTSTATUS MakeLink(const std::u16string& Link, const std::u16string& Device) {
    UNICODE_STRING LinkName = CountedString(Link);
    UNICODE_STRING Target = CountedString(Device);
    return IoCreateSymbolicLink(&LinkName, &Target);
}

// The status is dropped, so a link that cannot be deleted does not stop a caller working through a
// list.
void RemoveLink(const std::u16string& Link) {
    UNICODE_STRING LinkName = CountedString(Link);
    IoDeleteSymbolicLink(&LinkName);
}

ControlAnswer Answer(NTSTATUS Status, ULONG_PTR Information = 0) {
    return {Status, Information};
}

// The name in the notification serves to open the device; from then on the volume goes by the name
// the device gives for itself. The database chooses the links first, then the symbolic links are
// made, and the device hears of them last.
ControlAnswer VolumeArrival(const Bytes& Input) {
    MOUNTMGR_TARGET_NAME Header;
    std::optional<std::u16string> Name;
    // The fixed part is just the length field ahead of DeviceName, so the test stops at that
    // offset and leaves the name itself to ReadName. A length of 0 is refused there because the
    // name is not optional.
    if (Input.size() < offsetof(MOUNTMGR_TARGET_NAME, DeviceName)) {
        return Answer(STATUS_INVALID_PARAMETER);
    }
    std::memcpy(&Header.DeviceNameLength, Input.data(), sizeof(USHORT));
    if (!ReadName(Input, offsetof(MOUNTMGR_TARGET_NAME, DeviceName), Header.DeviceNameLength, false,
                  &Name)) {
        return Answer(STATUS_INVALID_PARAMETER);
    }
    DeviceIdentity Identity;
    {
        // The inner block closes this handle before any link is made; ReportLink opens the device
        // again by name for each report.
        DeviceHandle Device;
        NTSTATUS Status = Device.Open(*Name);
        if (NT_SUCCESS(Status)) {
            Status = QueryIdentity(Device, &Identity);
        }
        if (!NT_SUCCESS(Status)) {
            return Answer(Status);
        }
    }
    // Made before the database is entered because the callback given to Arrive can return a GUID
    // but no error. For a volume the database already knows, the value goes unused.
    GUID Fresh;
    NTSTATUS Status = ExUuidCreate(&Fresh);
    if (!NT_SUCCESS(Status)) {
        return Answer(Status);
    }
    // An empty list comes back when the device is already online. Both loops then do nothing, and
    // a repeated arrival succeeds without a second set of links or reports.
    std::vector<std::u16string> Links = Database().Arrive(
        Identity.DeviceName, Identity.UniqueId, Identity.Suggested, [&] { return Fresh; });
    std::vector<std::u16string> Made;
    for (const std::u16string& Link : Links) {
        if (NT_SUCCESS(MakeLink(Link, Identity.DeviceName))) {
            Made.push_back(Link);
        } else {
            // Takes the link out of the records again, so that queries do not show a name that
            // leads nowhere. The arrival carries on with the remaining links and still succeeds.
            Database().DropLink(Identity.DeviceName, Link);
        }
    }
    // Reports go out after the whole list has been tried, and just for links that were really
    // made.
    for (const std::u16string& Link : Made) {
        ReportLink(Identity.DeviceName, IOCTL_MOUNTDEV_LINK_CREATED, Link);
    }
    return Answer(STATUS_SUCCESS);
}

// The database records the link before the symbolic link is made. Its check and its insertion
// happen under one lock, so two requests for the same name cannot both get Created; the loser
// stops at the switch.
ControlAnswer CreatePoint(const Bytes& Input) {
    MOUNTMGR_CREATE_POINT_INPUT Header;
    std::optional<std::u16string> Link;
    std::optional<std::u16string> Device;
    if (!ReadRecord(Input, &Header) ||
        !ReadName(Input, Header.SymbolicLinkNameOffset, Header.SymbolicLinkNameLength, false,
                  &Link) ||
        !ReadName(Input, Header.DeviceNameOffset, Header.DeviceNameLength, false, &Device)) {
        return Answer(STATUS_INVALID_PARAMETER);
    }
    // Only drive letters and volume names are mount manager points;
    // directories are told with IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED.
    if (char16_t Letter = DriveLetterOfLink(*Link)) {
        *Link = DriveLetterLink(Letter);
    } else if (!IsVolumeName(*Link)) {
        return Answer(STATUS_INVALID_PARAMETER);
    }
    switch (Database().CreatePoint(*Link, *Device)) {
    case CreateOutcome::AlreadyHeld:
        // The volume has this link already, so asking again is a success that makes nothing and
        // sends no report.
        return Answer(STATUS_SUCCESS);
    case CreateOutcome::NoSuchVolume:
        return Answer(STATUS_OBJECT_NAME_NOT_FOUND);
    case CreateOutcome::NameInUse:
        return Answer(STATUS_OBJECT_NAME_COLLISION);
    case CreateOutcome::Created:
        break;
    }
    NTSTATUS Status = MakeLink(*Link, *Device);
    if (!NT_SUCCESS(Status)) {
        // Undoes the record made by the database's CreatePoint. Without this the name would stay
        // taken and later requests would get AlreadyHeld or NameInUse for a link that does not
        // exist.
        Database().DropLink(*Device, *Link);
        return Answer(Status);
    }
    ReportLink(*Device, IOCTL_MOUNTDEV_LINK_CREATED, *Link);
    return Answer(STATUS_SUCCESS);
}

// Each of the three fields may be absent, and an absent one does not narrow the match. A record
// with all lengths 0 therefore selects every link of every online volume, for a deletion as well
// as for a query.
bool ReadCriteria(const Bytes& Input, PointCriteria* Criteria) {
    MOUNTMGR_MOUNT_POINT Point;
    return ReadRecord(Input, &Point) &&
           ReadName(Input, Point.SymbolicLinkNameOffset, Point.SymbolicLinkNameLength, true,
                    &Criteria->LinkName) &&
           ReadBytes(Input, Point.UniqueIdOffset, Point.UniqueIdLength, &Criteria->UniqueId) &&
           ReadName(Input, Point.DeviceNameOffset, Point.DeviceNameLength, true,
                    &Criteria->DeviceName);
}

// Must count exactly what WritePoints writes: the header, one fixed entry per point, then the
// names and IDs without terminators. A point with a 14-character link, a 23-character device name
// and a 16-byte ID adds 28 + 46 + 16 = 90 bytes behind the entries.
size_t AnswerSize(const std::vector<PointRecord>& Points) {
    size_t Size =
        offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints) + Points.size() * sizeof(MOUNTMGR_MOUNT_POINT);
    for (const PointRecord& P : Points) {
        Size += (P.LinkName.size() + P.DeviceName.size()) * sizeof(WCHAR) + P.UniqueId.size();
    }
    return Size;
}

// Writes MOUNTMGR_MOUNT_POINTS for Points into Output (which has room).
void WritePoints(const std::vector<PointRecord>& Points, PUCHAR Output, size_t Size) {
    std::memset(Output, 0, Size);
    ULONG Header[2] = {(ULONG)Size, (ULONG)Points.size()};
    std::memcpy(Output, Header, sizeof(Header));
    // The variable data starts right after the last fixed entry, so the place of the first name
    // depends on the number of points.
    size_t Names =
        offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints) + Points.size() * sizeof(MOUNTMGR_MOUNT_POINT);
    // Appends a block and returns where it went, counted from the start of Output and not from the
    // entry that refers to it. Names moves on with each call, so the order of the calls below is
    // the order of the data.
    auto Put = [&](const void* Data, size_t Length) {
        ULONG At = (ULONG)Names;
        std::memcpy(Output + Names, Data, Length);
        Names += Length;
        return At;
    };
    for (size_t I = 0; I < Points.size(); ++I) {
        const PointRecord& P = Points[I];
        MOUNTMGR_MOUNT_POINT Entry = {};
        Entry.SymbolicLinkNameLength = (USHORT)(P.LinkName.size() * sizeof(WCHAR));
        Entry.SymbolicLinkNameOffset = Put(P.LinkName.data(), Entry.SymbolicLinkNameLength);
        Entry.UniqueIdLength = (USHORT)P.UniqueId.size();
        Entry.UniqueIdOffset = Put(P.UniqueId.data(), Entry.UniqueIdLength);
        Entry.DeviceNameLength = (USHORT)(P.DeviceName.size() * sizeof(WCHAR));
        Entry.DeviceNameOffset = Put(P.DeviceName.data(), Entry.DeviceNameLength);
        std::memcpy(Output + offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints) +
                        I * sizeof(MOUNTMGR_MOUNT_POINT),
                    &Entry, sizeof(Entry));
    }
}

// A query or deletion answer that does not fit gives the size it needs.
ControlAnswer Overflow(size_t Size, size_t Count, PVOID Output) {
    // Output must have room for the whole fixed structure, which QueryOrDeletePoints checks before
    // it comes here. Clearing all of it keeps old buffer contents out of the part behind the two
    // header fields.
    std::memset(Output, 0, sizeof(MOUNTMGR_MOUNT_POINTS));
    ULONG Header[2] = {(ULONG)Size, (ULONG)Count};
    std::memcpy(Output, Header, sizeof(Header));
    // Information is the number of bytes written here, not the size needed; the caller finds that
    // in the first header field and can ask again with a buffer that large.
    return Answer(STATUS_BUFFER_OVERFLOW, sizeof(MOUNTMGR_MOUNT_POINTS));
}

// Query and deletion share the matching, the size check and the answer format. A deletion answers
// with the points it removed, so the database is asked before anything changes.
ControlAnswer QueryOrDeletePoints(bool Delete, const Bytes& Input, PVOID Output,
                                  ULONG OutputLength) {
    PointCriteria Criteria;
    if (!ReadCriteria(Input, &Criteria) || Output == nullptr ||
        OutputLength < sizeof(MOUNTMGR_MOUNT_POINTS)) {
        return Answer(STATUS_INVALID_PARAMETER);
    }
    std::vector<PointRecord> Points = Database().Query(Criteria);
    // No match is an error and not an empty list.
    if (Points.empty()) {
        return Answer(STATUS_OBJECT_NAME_NOT_FOUND);
    }
    // Nothing is deleted unless the answer naming what was deleted fits.
    size_t Size = AnswerSize(Points);
    if (Size > OutputLength) {
        return Overflow(Size, Points.size(), Output);
    }
    if (Delete) {
        // The lock was released after Query, so the records may have changed since. The answer is
        // built from what Delete really took out, and the size is measured again for that list.
        Points = Database().Delete(Criteria);
        Size = AnswerSize(Points);
        if (Size > OutputLength) {
            return Overflow(Size, Points.size(), Output);
        }
    }
    WritePoints(Points, static_cast<PUCHAR>(Output), Size);
    // Points holds copies, so the names are still there after the database has let the records go.
    // Each symbolic link is removed before its device is told.
    if (Delete) {
        for (const PointRecord& P : Points) {
            RemoveLink(P.LinkName);
            ReportLink(P.DeviceName, IOCTL_MOUNTDEV_LINK_DELETED, P.LinkName);
        }
    }
    return Answer(STATUS_SUCCESS, Size);
}

// Directory points are bookkeeping in the database alone: no symbolic link is made or removed and
// no device gets a report. The source name is the directory and the target name is the volume
// mounted there.
ControlAnswer DirectoryPoint(bool Created, const Bytes& Input) {
    MOUNTMGR_VOLUME_MOUNT_POINT Header;
    std::optional<std::u16string> Directory;
    std::optional<std::u16string> Target;
    if (!ReadRecord(Input, &Header) ||
        !ReadName(Input, Header.SourceVolumeNameOffset, Header.SourceVolumeNameLength, false,
                  &Directory) ||
        !ReadName(Input, Header.TargetVolumeNameOffset, Header.TargetVolumeNameLength, false,
                  &Target)) {
        return Answer(STATUS_INVALID_PARAMETER);
    }
    using Outcome = MountDatabase::DirectoryOutcome;
    Outcome Result = Created ? Database().AddDirectoryPoint(*Directory, *Target)
                             : Database().RemoveDirectoryPoint(*Directory, *Target);
    // The two outcomes that break out of the switch, an unknown volume and an unknown directory
    // point, share the status after it.
    switch (Result) {
    case Outcome::Done:
        return Answer(STATUS_SUCCESS);
    case Outcome::InUse:
        return Answer(STATUS_OBJECT_NAME_COLLISION);
    case Outcome::NoSuchVolume:
    case Outcome::NotFound:
        break;
    }
    return Answer(STATUS_OBJECT_NAME_NOT_FOUND);
}

ControlAnswer QueryAutoMount(PVOID Output, ULONG OutputLength) {
    if (Output == nullptr || OutputLength < sizeof(MOUNTMGR_QUERY_AUTO_MOUNT)) {
        return Answer(STATUS_INVALID_PARAMETER);
    }
    MOUNTMGR_QUERY_AUTO_MOUNT State;
    State.CurrentState = Database().AutoMount() ? Enabled : Disabled;
    std::memcpy(Output, &State, sizeof(State));
    return Answer(STATUS_SUCCESS, sizeof(State));
}

ControlAnswer SetAutoMount(const Bytes& Input) {
    ULONG NewState;
    if (Input.size() < sizeof(MOUNTMGR_SET_AUTO_MOUNT)) {
        return Answer(STATUS_INVALID_PARAMETER);
    }
    // Read as a plain number and not as the enumeration, so that a value outside the two states
    // can be compared and refused before it is used.
    std::memcpy(&NewState, Input.data(), sizeof(NewState));
    if (NewState != Disabled && NewState != Enabled) {
        return Answer(STATUS_INVALID_PARAMETER);
    }
    Database().SetAutoMount(NewState == Enabled);
    return Answer(STATUS_SUCCESS);
}

} // namespace

// The two calls ahead of the switch run for each control, including codes that are then refused as
// unsupported. Handlers that take no Output leave Information at 0.
ControlAnswer HandleControl(ULONG Code, const Bytes& Input, PVOID Output, ULONG OutputLength) {
    RunControlWatcher(Code, Input);
    ForgetDepartedVolumes();
    switch (Code) {
    case IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION:
        return VolumeArrival(Input);
    case IOCTL_MOUNTMGR_CREATE_POINT:
        return CreatePoint(Input);
    case IOCTL_MOUNTMGR_QUERY_POINTS:
        return QueryOrDeletePoints(false, Input, Output, OutputLength);
    case IOCTL_MOUNTMGR_DELETE_POINTS:
        return QueryOrDeletePoints(true, Input, Output, OutputLength);
    case IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED:
        return DirectoryPoint(true, Input);
    case IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_DELETED:
        return DirectoryPoint(false, Input);
    case IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT:
        return QueryAutoMount(Output, OutputLength);
    case IOCTL_MOUNTMGR_SET_AUTO_MOUNT:
        return SetAutoMount(Input);
    default:
        return Answer(STATUS_INVALID_DEVICE_REQUEST);
    }
}

} // namespace hosted::mountmgr

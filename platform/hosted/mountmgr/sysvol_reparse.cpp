// Reparse points on the system volume. A mount point may be set on an empty
// directory other than the root, by a handle that may write the directory's
// data or attributes; its substitute name must be an NT name under "\??\"
// (a volume name or a drive path) and both names must lie inside the data.
#include "sysvol_reparse.h"

#include <cstring>

#include "platform/reparse.h"

namespace hosted::sysvol {
namespace {

constexpr ULONG HeaderSize = REPARSE_DATA_BUFFER_HEADER_SIZE;
// The four name fields in front of a mount point's path buffer.
constexpr ULONG MountPointFieldsSize = 8;

// Either right is enough; the handle doesn't need both.
bool MayWrite(ACCESS_MASK Granted) {
    return (Granted & (FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES)) != 0;
}

bool IsReservedTag(ULONG Tag) {
    return Tag == IO_REPARSE_TAG_RESERVED_ZERO || Tag == IO_REPARSE_TAG_RESERVED_ONE;
}

// Checks the mount-point body of a complete record of Length bytes.
bool ValidMountPoint(const UCHAR* Record, ULONG Length) {
    REPARSE_DATA_BUFFER Fields;
    if (Length < HeaderSize + MountPointFieldsSize) {
        return false;
    }
    // Copies just the fixed part into an aligned local, as the record is a plain byte array. The
    // length test before it also keeps the subtraction below from wrapping.
    std::memcpy(&Fields, Record, HeaderSize + MountPointFieldsSize);
    const auto& Point = Fields.MountPointReparseBuffer;
    size_t PathRoom = Length - HeaderSize - MountPointFieldsSize;
    // Offsets and lengths are in bytes from the start of the path buffer and must be even, to hold
    // whole characters. The sum is made in size_t, so two large 16-bit values can't wrap. With 44
    // bytes of room, offset 40 with length 4 fits, with length 6 it doesn't.
    auto Inside = [&](USHORT Offset, USHORT NameLength) {
        return (Offset % sizeof(WCHAR)) == 0 && (NameLength % sizeof(WCHAR)) == 0 &&
               size_t(Offset) + NameLength <= PathRoom;
    };
    // The substitute name is the target and can't be empty. The print name is for display and may
    // be, but must still lie inside.
    if (Point.SubstituteNameLength == 0 ||
        !Inside(Point.SubstituteNameOffset, Point.SubstituteNameLength) ||
        !Inside(Point.PrintNameOffset, Point.PrintNameLength)) {
        return false;
    }
    std::u16string Substitute(Point.SubstituteNameLength / sizeof(WCHAR), u'\0');
    std::memcpy(Substitute.data(),
                Record + HeaderSize + MountPointFieldsSize + Point.SubstituteNameOffset,
                Point.SubstituteNameLength);
    // The prefix alone is 4 characters and names nothing, so more is required. A null inside the
    // name is refused too.
    return Substitute.size() > 4 && Substitute.compare(0, 4, u"\\??\\") == 0 &&
           Substitute.find(u'\0') == std::u16string::npos;
}

ControlAnswer Refuse(NTSTATUS Status) {
    return {Status, 0};
}

} // namespace

// The input is checked first, without the lock, since it belongs to the caller. The node's state
// is checked and changed under one hold of the tree's lock, so no child can be added between the
// empty test and the assignment by code that takes the same lock.
ControlAnswer SetReparsePoint(DirectoryTree& T, Node* N, ACCESS_MASK Granted, const UCHAR* Input,
                              ULONG InputLength) {
    if (N == nullptr) {
        return Refuse(STATUS_INVALID_PARAMETER);
    }
    if (!MayWrite(Granted)) {
        return Refuse(STATUS_ACCESS_DENIED);
    }
    if (Input == nullptr || InputLength < HeaderSize ||
        InputLength > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) {
        return Refuse(STATUS_IO_REPARSE_DATA_INVALID);
    }
    REPARSE_DATA_BUFFER Header;
    std::memcpy(&Header, Input, HeaderSize);
    // The data length must account for the input exactly: with the 8-byte header, a 60-byte input
    // has to state 52. Both missing and surplus bytes are refused.
    if (Header.ReparseDataLength + HeaderSize != InputLength) {
        return Refuse(STATUS_IO_REPARSE_DATA_INVALID);
    }
    if (IsReservedTag(Header.ReparseTag) || Header.ReparseTag != IO_REPARSE_TAG_MOUNT_POINT) {
        return Refuse(STATUS_IO_REPARSE_TAG_INVALID);
    }
    if (!ValidMountPoint(Input, InputLength)) {
        return Refuse(STATUS_IO_REPARSE_DATA_INVALID);
    }
    std::lock_guard<std::mutex> Guard(T.Lock());
    if (N->Parent == nullptr) {
        return Refuse(STATUS_INVALID_PARAMETER);
    }
    if (!N->Directory) {
        return Refuse(STATUS_NOT_A_DIRECTORY);
    }
    if (!N->Children.empty()) {
        return Refuse(STATUS_DIRECTORY_NOT_EMPTY);
    }
    // A point may be replaced, but only by one of the same tag. The tag is the first field of the
    // stored record.
    if (!N->Reparse.empty()) {
        ULONG Existing;
        std::memcpy(&Existing, N->Reparse.data(), sizeof(Existing));
        if (Existing != Header.ReparseTag) {
            return Refuse(STATUS_IO_REPARSE_TAG_MISMATCH);
        }
    }
    // Stored whole, header included, so that a later query or a reparse answer can copy it out as
    // it is.
    N->Reparse.assign(Input, Input + InputLength);
    return {STATUS_SUCCESS, 0};
}

// A buffer that holds at least the header gets as much as fits. For a 60-byte record, 20 bytes of
// room give 20 bytes and STATUS_BUFFER_OVERFLOW, a warning that still returns data. The node is
// tested first, so an ordinary file answers STATUS_NOT_A_REPARSE_POINT even to a small buffer.
ControlAnswer GetReparsePoint(DirectoryTree& T, Node* N, UCHAR* Output, ULONG OutputLength) {
    if (N == nullptr) {
        return Refuse(STATUS_INVALID_PARAMETER);
    }
    std::lock_guard<std::mutex> Guard(T.Lock());
    if (N->Reparse.empty()) {
        return Refuse(STATUS_NOT_A_REPARSE_POINT);
    }
    if (Output == nullptr || OutputLength < HeaderSize) {
        return Refuse(STATUS_BUFFER_TOO_SMALL);
    }
    ULONG Size = (ULONG)N->Reparse.size();
    ULONG Copied = OutputLength < Size ? OutputLength : Size;
    std::memcpy(Output, N->Reparse.data(), Copied);
    return {Copied < Size ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, Copied};
}

ControlAnswer DeleteReparsePoint(DirectoryTree& T, Node* N, ACCESS_MASK Granted, const UCHAR* Input,
                                 ULONG InputLength) {
    if (N == nullptr) {
        return Refuse(STATUS_INVALID_PARAMETER);
    }
    if (!MayWrite(Granted)) {
        return Refuse(STATUS_ACCESS_DENIED);
    }
    // A deletion names the tag and carries no data.
    if (Input == nullptr ||
        (InputLength != HeaderSize && InputLength != REPARSE_GUID_DATA_BUFFER_HEADER_SIZE)) {
        return Refuse(STATUS_IO_REPARSE_DATA_INVALID);
    }
    REPARSE_DATA_BUFFER Header;
    // Either header length is accepted, but only the part common to both is read: the tag and the
    // data length lie at the same place in each.
    std::memcpy(&Header, Input, HeaderSize);
    if (Header.ReparseDataLength != 0) {
        return Refuse(STATUS_IO_REPARSE_DATA_INVALID);
    }
    if (IsReservedTag(Header.ReparseTag)) {
        return Refuse(STATUS_IO_REPARSE_TAG_INVALID);
    }
    std::lock_guard<std::mutex> Guard(T.Lock());
    if (N->Reparse.empty()) {
        return Refuse(STATUS_NOT_A_REPARSE_POINT);
    }
    ULONG Existing;
    std::memcpy(&Existing, N->Reparse.data(), sizeof(Existing));
    // The caller must name the tag that is really there, so a point of another kind isn't removed
    // by mistake.
    if (Existing != Header.ReparseTag) {
        return Refuse(STATUS_IO_REPARSE_TAG_MISMATCH);
    }
    // An empty record means no reparse point. The directory stays and can be given a new one.
    N->Reparse.clear();
    return {STATUS_SUCCESS, 0};
}

} // namespace hosted::sysvol

// EVENT_START_RESULT → MountedVolume. A refusal from the driver carries no
// reason of its own (Status 3 covers a version mismatch, an unterminated
// name and a mount point in use), so the message lists what can cause it
// and the fix for each.
#include "service/start_result.h"

#include <cstdio>
#include <cstring>

namespace tarvo::service {

namespace {

// Supplies the tail of DecodeStartResult's message when the control itself failed. Each branch
// keeps the status text, so an unlisted status still reaches the log through the default.
std::string ForStatus(NTSTATUS Status) {
    switch (Status) {
    case STATUS_INSUFFICIENT_RESOURCES:
        return "the driver refused the request buffers or ran out of memory (" +
               StatusText(Status) +
               "); check that this library and the driver are of the same version, and retry";
    case STATUS_INVALID_PARAMETER:
        return "the request did not reach the global control device (" + StatusText(Status) +
               "); open " + "\\DosDevices\\Global\\VantorQuillon_3229 itself, not another device";
    default:
        return "the driver failed the mount with status " + StatusText(Status) +
               "; see the event log for the step that failed";
    }
}

} // namespace

// The checks run from the outside in: completion status, byte count, interface version, the
// driver's own Status, then the name. Each one makes the next field worth reading, so their order
// matters. Every failure returns before a MountedVolume is built, so a caller gets a whole volume
// or none.
Outcome<MountedVolume> DecodeStartResult(NTSTATUS Status, ULONG_PTR Information,
                                         const EVENT_START_RESULT& Result,
                                         const EVENT_START_REQUEST& Request) {
    if (!NT_SUCCESS(Status)) {
        return Failure{Status, "mount failed: " + ForStatus(Status)};
    }
    // The size must match exactly: after a shorter answer, the rest of the shared buffer would
    // still hold request bytes, and the fields below would be read from them.
    if (Information != sizeof(EVENT_START_RESULT)) {
        return Failure{STATUS_INVALID_PARAMETER,
                       "mount failed: the driver answered " + std::to_string(Information) +
                           " bytes instead of " + std::to_string(sizeof(EVENT_START_RESULT)) +
                           "; the driver is not the one this library speaks to"};
    }
    // This comes before any other field of Result is used, because their meaning depends on the
    // version.
    if (std::memcmp(&Result.InterfaceVersion, &TARVO_INTERFACE_VERSION, sizeof(GUID)) != 0) {
        return Failure{STATUS_UNSUCCESSFUL,
                       "mount failed: the driver's answer carries another interface version; "
                       "install the driver that matches this library"};
    }
    if (Result.Status == TARVO_START_FAILED) {
        return Failure{STATUS_UNSUCCESSFUL,
                       "mount refused by the driver: either the mount point is already used by "
                       "another mount (unmount it, or mount with resolve-mount-conflicts), or "
                       "the driver speaks another interface version (install the matching "
                       "driver); the event log says which"};
    }
    if (Result.Status != TARVO_START_MOUNTED) {
        return Failure{STATUS_UNSUCCESSFUL, "mount failed: the driver answered unknown status " +
                                                std::to_string(Result.Status)};
    }

    MountedVolume Volume;
    Volume.MountId = Result.MountId;
    Volume.DeviceNumber = Result.DeviceNumber;
    Volume.ResultFlags = Result.ResultFlags;
    size_t Length = 0;
    // The bound is tested before the character, so a name without a terminator ends the loop at
    // TARVO_DEVICE_NAME_CHARS instead of reading past the array.
    while (Length < TARVO_DEVICE_NAME_CHARS && Result.DeviceName[Length] != 0) {
        ++Length;
    }
    // A full-length count means no terminator was found, and a count below 2 is an empty name or a
    // lone backslash. The leading backslash is required because MountedVolume appends the name
    // directly to "\Device".
    if (Length == TARVO_DEVICE_NAME_CHARS || Length < 2 || Result.DeviceName[0] != u'\\') {
        return Failure{STATUS_OBJECT_NAME_INVALID,
                       "mount failed: the driver's answer carries no usable volume name"};
    }
    Volume.DeviceName.assign(Result.DeviceName, Length);

    // The driver writes ActualDriveLetter only on its forced drive-letter
    // path; elsewhere the field still holds the request's bytes there.
    WCHAR Sent;
    // The offset is deliberately that of the answer's field, applied to the request: it picks the
    // bytes that lay at that place before the answer overwrote them.
    std::memcpy(&Sent,
                reinterpret_cast<const UCHAR*>(&Request) +
                    offsetof(EVENT_START_RESULT, ActualDriveLetter),
                sizeof(Sent));
    // A letter equal to the bytes sent cannot be told from an untouched field, so it is left
    // unset, as is zero. With 0 sent and u'T' answered, the volume gets T.
    if (Result.ActualDriveLetter != Sent && Result.ActualDriveLetter != 0) {
        Volume.ActualDriveLetter = Result.ActualDriveLetter;
    }
    return Volume;
}

std::string DescribeResultFlags(ULONG Flags) {
    static const struct {
        ULONG Bit;
        const char* Text;
    } Names[] = {
        {TARVO_RESULT_MOUNT_POINT_FORCED, "mount-point-forced"},
        {TARVO_RESULT_AUTO_ASSIGN_FORCED, "auto-assign-forced"},
        {TARVO_RESULT_REPLACED_DRIVE, "replaced-drive"},
        {TARVO_RESULT_KEPT_OTHER_DRIVE, "kept-other-drive"},
        {TARVO_RESULT_MOUNT_POINT_MISSING, "mount-point-missing"},
    };
    std::string Text;
    for (const auto& Name : Names) {
        if (Flags & Name.Bit) {
            Text += Text.empty() ? "" : " ";
            Text += Name.Text;
            // Named bits are cleared as they are printed, so what remains after the loop is
            // exactly the bits without a name.
            Flags &= ~Name.Bit;
        }
    }
    // Unnamed bits are shown together as one hex number, so a flag missing from the table still
    // appears in the output.
    if (Flags != 0) {
        Text += (Text.empty() ? "" : " ") + HexText(Flags);
    }
    return Text.empty() ? "none" : Text;
}

} // namespace tarvo::service

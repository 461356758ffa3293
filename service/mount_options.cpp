// Mount options → EVENT_START_REQUEST. The checks here mirror what the
// driver refuses (an unterminated mount point or UNC name) and add the ones
// that keep a typo from mounting something unexpected (an unknown flag name,
// a drive letter that is not a letter).
#include "service/mount_options.h"

#include <cstdio>
#include <cstring>

namespace tarvo::service {

namespace {

// The one list behind parsing, display and the error text, so a flag added here is known to all
// three. Its order is the order in which DescribeMountFlags and ShortNameList print.
const std::vector<MountFlag> Flags = {
    {TARVO_EVENT_STREAM_NAMES, "TARVO_EVENT_STREAM_NAMES", "stream-names"},
    {TARVO_EVENT_READ_ONLY_VOLUME, "TARVO_EVENT_READ_ONLY_VOLUME", "read-only-volume"},
    {TARVO_EVENT_REMOVABLE_VOLUME, "TARVO_EVENT_REMOVABLE_VOLUME", "removable-volume"},
    {TARVO_EVENT_USE_MOUNT_MANAGER, "TARVO_EVENT_USE_MOUNT_MANAGER", "use-mount-manager"},
    {TARVO_EVENT_LINK_IN_CALLER_CONTEXT, "TARVO_EVENT_LINK_IN_CALLER_CONTEXT",
     "link-in-caller-context"},
    {TARVO_EVENT_LOCKS_IN_SERVICE, "TARVO_EVENT_LOCKS_IN_SERVICE", "locks-in-service"},
    {TARVO_EVENT_LOCK_DEBUGGING, "TARVO_EVENT_LOCK_DEBUGGING", "lock-debugging"},
    {TARVO_EVENT_RESOLVE_MOUNT_CONFLICTS, "TARVO_EVENT_RESOLVE_MOUNT_CONFLICTS",
     "resolve-mount-conflicts"},
    {TARVO_EVENT_OPLOCKS, "TARVO_EVENT_OPLOCKS", "oplocks"},
    {TARVO_EVENT_FORCE_AUTO_ASSIGN, "TARVO_EVENT_FORCE_AUTO_ASSIGN", "force-auto-assign"},
    {TARVO_EVENT_LOG_OPLOCKS, "TARVO_EVENT_LOG_OPLOCKS", "log-oplocks"},
    {TARVO_EVENT_OPEN_BEFORE_WAIT, "TARVO_EVENT_OPEN_BEFORE_WAIT", "open-before-wait"},
    {TARVO_EVENT_PAGING_SET_INFO_UNLOCKED, "TARVO_EVENT_PAGING_SET_INFO_UNLOCKED",
     "paging-set-info-unlocked"},
    {TARVO_EVENT_BATCHING, "TARVO_EVENT_BATCHING", "batching"},
};

std::string ShortNameList() {
    std::string List;
    for (const MountFlag& Flag : Flags) {
        if (!List.empty()) {
            List += ", ";
        }
        List += Flag.ShortName;
    }
    return List;
}

// For messages only, since it loses text: each UTF-16 unit from 0x80 up becomes one '?', so a
// character stored as a surrogate pair shows as two.
std::string Narrow(std::u16string_view Text) {
    std::string Out;
    for (char16_t C : Text) {
        Out += (C < 0x80) ? static_cast<char>(C) : '?';
    }
    return Out;
}

bool IsLetter(char16_t C) {
    return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z');
}

// A mount point is a drive letter in one of the forms X, X: and X:\, or a
// directory given from its drive (X:\dir...). The driver takes anything
// shorter than four characters for a drive letter, so a short form that is
// none of these would mount somewhere the caller did not mean.
Status CheckMountPoint(const std::u16string& MountPoint) {
    if (MountPoint.empty()) {
        return Failure{STATUS_INVALID_PARAMETER,
                       "no mount point: give a drive letter (M or M:) or a directory (C:\\mnt\\m)"};
    }
    // The limit is one below the field's size because the driver refuses an unterminated mount
    // point, and the last unit has to stay zero.
    if (MountPoint.size() >= TARVO_MOUNT_POINT_CHARS) {
        return Failure{STATUS_INVALID_PARAMETER, "mount point too long: at most " +
                                                     std::to_string(TARVO_MOUNT_POINT_CHARS - 1) +
                                                     " characters"};
    }
    // A NUL inside would pass the length check, yet a reader that stops at the terminator would
    // see only the part before it.
    if (MountPoint.find(u'\0') != std::u16string::npos) {
        return Failure{STATUS_INVALID_PARAMETER, "mount point contains a NUL character"};
    }
    // The size test comes before the look at the second character, so "M" leaves Drive false and
    // is judged by its letter alone.
    bool Drive = IsLetter(MountPoint[0]) && MountPoint.size() >= 2 && MountPoint[1] == u':';
    // The length picks the rule: "M" needs a letter, "M:" a letter and a colon, and anything
    // longer a backslash in third place as well. So "M:\" and "C:\mnt\m" pass, while "1:", "MM"
    // and "M:x" are refused. Whether a directory exists is not looked at.
    bool Letter = MountPoint.size() == 1   ? IsLetter(MountPoint[0])
                  : MountPoint.size() == 2 ? Drive
                                           : Drive && MountPoint[2] == u'\\';
    if (!Letter) {
        return Failure{STATUS_INVALID_PARAMETER,
                       "mount point '" + Narrow(MountPoint) +
                           "' is neither a drive letter (M, M: or M:\\) nor a directory "
                           "given from its drive (C:\\mnt\\m)"};
    }
    return Succeeded();
}

// Copies without a bound check or a terminator: the caller must have checked that Text is shorter
// than N and must have zeroed Field. It also relies on WCHAR being as wide as char16_t.
template <size_t N> void CopyText(WCHAR (&Field)[N], const std::u16string& Text) {
    std::memcpy(Field, Text.data(), Text.size() * sizeof(WCHAR));
}

} // namespace

// Another value here would change the volume GUID of every mount that names no BaseGuid. The
// extern declaration in the header is what makes this constant visible to other files.
const GUID DefaultBaseGuid = {
    0x5D1C7A0E, 0x3B42, 0x4F6E, {0x9A, 0x85, 0x1C, 0x2E, 0x7B, 0x9D, 0x4F, 0x30}};

const std::vector<MountFlag>& KnownMountFlags() {
    return Flags;
}

// Names match exactly, case included, in either the short or the full form. Naming a flag twice
// changes nothing, since the bits are ORed, and an empty list gives 0. The first unknown name
// fails the whole call.
Outcome<ULONG> ParseMountFlags(const std::vector<std::string>& Names) {
    ULONG Bits = 0;
    for (const std::string& Name : Names) {
        const MountFlag* Found = nullptr;
        for (const MountFlag& Flag : Flags) {
            if (Name == Flag.Name || Name == Flag.ShortName) {
                Found = &Flag;
                break;
            }
        }
        if (Found == nullptr) {
            return Failure{STATUS_INVALID_PARAMETER,
                           "unknown mount flag '" + Name + "'; known flags: " + ShortNameList()};
        }
        Bits |= Found->Bit;
    }
    return Bits;
}

std::string DescribeMountFlags(ULONG Bits) {
    std::string Text;
    auto Add = [&Text](std::string_view Part) {
        if (!Text.empty()) {
            Text += ' ';
        }
        Text += Part;
    };
    for (const MountFlag& Flag : Flags) {
        if (Bits & Flag.Bit) {
            Add(Flag.ShortName);
            // Clearing each named bit leaves only the unknown ones for the hex part after the
            // loop.
            Bits &= ~Flag.Bit;
        }
    }
    if (Bits != 0) {
        // The longest text is "0x", eight digits and the terminator, 11 characters in all.
        char Hex[16];
        std::snprintf(Hex, sizeof(Hex), "0x%X", Bits);
        Add(Hex);
    }
    return Text.empty() ? "none" : Text;
}

// Everything but the descriptor is checked before the record is filled. The length checks must
// stay ahead of CopyText, which relies on them. A failure at any step returns no request at all,
// so the caller never holds a half-built one.
Outcome<StartRequest> BuildStartRequest(const MountOptions& Options, DescriptorParser Parser) {
    if (Status Checked = CheckMountPoint(Options.MountPoint); !Checked) {
        return Checked.Error();
    }
    // An empty UNC name passes and leaves its field all zero. As with the mount point, one unit is
    // kept for the terminator.
    if (Options.UncName.size() >= TARVO_UNC_NAME_CHARS ||
        Options.UncName.find(u'\0') != std::u16string::npos) {
        return Failure{STATUS_INVALID_PARAMETER, "UNC name too long or not text: at most " +
                                                     std::to_string(TARVO_UNC_NAME_CHARS - 1) +
                                                     " characters"};
    }
    if (Options.Threads == 0 || Options.Threads > MaximumThreads) {
        return Failure{STATUS_INVALID_PARAMETER, "thread count must be 1 to " +
                                                     std::to_string(MaximumThreads) + ", not " +
                                                     std::to_string(Options.Threads)};
    }
    Outcome<ULONG> Bits = ParseMountFlags(Options.Flags);
    if (!Bits) {
        return Bits.Error();
    }

    StartRequest Request{};
    // A reference into Request, so filling Record fills what is returned.
    EVENT_START_REQUEST& Record = Request.Record;
    // CopyText writes no terminators, so the zeros set here end both names. They also stand for
    // whatever is not set below, such as a descriptor length of 0 when none is given.
    std::memset(&Record, 0, sizeof(Record));
    Record.InterfaceVersion = TARVO_INTERFACE_VERSION;
    Record.BaseGuid = Options.BaseGuid.value_or(DefaultBaseGuid);
    Record.DeviceType = Options.Network ? TARVO_DEVICE_TYPE_NETWORK : 0;
    Record.Flags = Bits.Value();
    CopyText(Record.MountPoint, Options.MountPoint);
    CopyText(Record.UNCName, Options.UncName);
    Record.IrpTimeout = Options.TimeoutMs;
    Record.FcbGarbageCollectionIntervalMs = Options.GcIntervalMs;

    if (!Options.SecurityDescriptor.empty()) {
        // Refused instead of ignored, so that a volume is not mounted with the driver's default
        // descriptor when the caller asked for another.
        if (Parser == nullptr) {
            return Failure{STATUS_INVALID_PARAMETER,
                           "a security descriptor was given but no parser to read it"};
        }
        Outcome<std::vector<UCHAR>> Descriptor = Parser(Options.SecurityDescriptor);
        if (!Descriptor) {
            // Keeps the parser's own status and puts the descriptor's text in front of its
            // message.
            return Failure{Descriptor.Error().Status,
                           "security descriptor '" + Narrow(Options.SecurityDescriptor) +
                               "' is not valid: " + Descriptor.Error().Message};
        }
        // The parser comes from the caller, so its result is measured before the copy into the
        // fixed-size field. An empty result is refused too, because a length of 0 would look the
        // same as no descriptor given.
        if (Descriptor->empty() || Descriptor->size() > TARVO_SECURITY_DESCRIPTOR_BYTES) {
            return Failure{STATUS_INVALID_PARAMETER,
                           "security descriptor is " + std::to_string(Descriptor->size()) +
                               " bytes; it must be 1 to " +
                               std::to_string(TARVO_SECURITY_DESCRIPTOR_BYTES)};
        }
        std::memcpy(Record.VolumeSecurityDescriptor, Descriptor->data(), Descriptor->size());
        Record.VolumeSecurityDescriptorLength = static_cast<ULONG>(Descriptor->size());
    }

    // Batching() reads this copy, so it has to be taken after Record.Flags is set.
    Request.Flags = Record.Flags;
    // Goes beside the record, not into it: the thread count is for the service's own workers.
    Request.Threads = Options.Threads;
    return Request;
}

} // namespace tarvo::service

// Mount point checks for `tarvo mount` and tarvo::Serve. The driver takes
// whatever mount point its caller gives; these checks make sure the place is one
// where a volume may go and, once mounted, that the volume really is there.
#include "service/runner/mount_point.h"

#include "hosted/mountmgr.h"
#include "hosted/object.h"
#include "service/outcome.h"
#include "service/text.h"

namespace tarvo::runner {

using service::Narrow;

namespace {

// Folds only a to z; any other character passes unchanged, so names that differ in the case of an
// accented letter count as different.
char16_t Upper(char16_t C) {
    return C >= u'a' && C <= u'z' ? static_cast<char16_t>(C - u'a' + u'A') : C;
}

bool IsLetter(char16_t C) {
    return Upper(C) >= u'A' && Upper(C) <= u'Z';
}

bool SameText(const std::u16string& A, const std::u16string& B) {
    if (A.size() != B.size()) {
        return false;
    }
    for (size_t i = 0; i < A.size(); ++i) {
        if (Upper(A[i]) != Upper(B[i])) {
            return false;
        }
    }
    return true;
}

bool StartsWith(const std::u16string& Text, const std::u16string& Prefix) {
    return Text.size() >= Prefix.size() && SameText(Text.substr(0, Prefix.size()), Prefix);
}

// Where the drive letter's link \??\X: leads; empty when there is none.
std::u16string DriveLinkTarget(char16_t Drive) {
    std::u16string Link = u"\\??\\";
    Link += Drive;
    Link += u':';
    for (const auto& Entry : hosted::ob::ListNames()) {
        if (SameText(Entry.Name, Link)) {
            // A name without a target stands for itself, so the result is still nonempty and
            // callers see the letter as taken.
            return Entry.Target.empty() ? Entry.Name : Entry.Target;
        }
    }
    return {};
}

std::string OnDrive(const MountPointName& Point, const std::u16string& Path) {
    std::u16string Text(1, Point.Drive);
    Text += u':';
    return Narrow(Text + Path);
}

// True when the directory at Path of C: holds anything.
bool HasChildren(const std::u16string& Path) {
    std::u16string Prefix = Path + u"\\";
    for (const auto& Entry : hosted::sysvol::Tree()) {
        if (Entry.size() > Prefix.size() && StartsWith(Entry, Prefix)) {
            return true;
        }
    }
    return false;
}

// Returns an empty string when the directory can be used, otherwise the refusal. It does not look
// at whether the directory is empty; CheckMountedAt names that cause after a mount that did not
// take.
std::string PrepareDirectory(const MountPointName& Point, bool& Made) {
    const std::string Where = Narrow(Point.Display);
    if (Point.Drive != u'C') {
        if (DriveLinkTarget(Point.Drive).empty()) {
            return "there is no drive " + Narrow(std::u16string(1, Point.Drive)) +
                   " here: a directory mount point goes on a directory of the system volume C: "
                   "(C:\\mnt\\m)";
        }
        return Narrow(std::u16string(1, Point.Drive)) +
               ": is not the system volume; only directories of C: hold mount points here "
               "(C:\\mnt\\m)";
    }
    // Every directory on the way, then the mount point itself.
    for (size_t End = 1; End <= Point.Path.size(); ++End) {
        // Stops at each backslash after the leading one and at the end of the path: \mnt\m is
        // checked as \mnt (End 4) and then as \mnt\m (End 6).
        if (End != Point.Path.size() && Point.Path[End] != u'\\') {
            continue;
        }
        std::u16string Step = Point.Path.substr(0, End);
        // The same finding means two things: on the last step the place itself is taken, on an
        // earlier one the path would lead into another volume.
        if (hosted::sysvol::ReparseData(Step)) {
            if (End == Point.Path.size()) {
                return Where + " is already a mount point; unmount it first (see: tarvo list)";
            }
            return Where + " lies inside the mount point " + OnDrive(Point, Step) +
                   ": a mount point cannot be made on a mounted volume";
        }
        // A step that does not exist passes here; only an existing non-directory is refused.
        if (hosted::sysvol::Exists(Step) && !hosted::sysvol::IsDirectory(Step)) {
            return OnDrive(Point, Step) + " is a file; a mount point needs a directory";
        }
    }
    if (!hosted::sysvol::Exists(Point.Path)) {
        NTSTATUS Status = hosted::sysvol::CreateDirectory(Point.Path);
        if (!NT_SUCCESS(Status)) {
            return "could not make the directory " + Where + " (status " +
                   service::StatusText(Status) + "); check the name";
        }
        // Set only once the directory has really been created, since PrepareMount tells the
        // operator about it on the strength of this flag.
        Made = true;
    }
    return {};
}

} // namespace

MountPointName ParseMountPoint(const std::u16string& MountPoint) {
    MountPointName Point;
    const std::u16string& P = MountPoint;
    // A lone letter or a letter followed by a colon counts as a drive; "Mnt" does not, and stays
    // Other with every field at its default.
    bool Drive = !P.empty() && IsLetter(P[0]) && (P.size() == 1 || P[1] == u':');
    if (!Drive) {
        return Point;
    }
    Point.Drive = Upper(P[0]);
    std::u16string Path = P.size() > 2 ? P.substr(2) : u"";
    // Stops at one character so that a root keeps its backslash: "M:\" leaves "\" and becomes a
    // drive letter, while "c:\mnt\x\" leaves "\mnt\x".
    while (Path.size() > 1 && Path.back() == u'\\') {
        Path.pop_back();
    }
    if (Path.empty() || Path == u"\\") {
        Point.Kind = MountPointKind::DriveLetter;
        Point.Display = std::u16string(1, Point.Drive) + u":";
    } else if (Path[0] == u'\\') {
        Point.Kind = MountPointKind::Directory;
        Point.Path = Path;
        Point.Display = std::u16string(1, Point.Drive) + u":" + Path;
    } else {
        // Text after the colon without a leading backslash, as in "C:mnt", names no absolute
        // directory; Path and Display stay empty.
        Point.Kind = MountPointKind::Other;
    }
    return Point;
}

std::string PrepareMountPoint(const MountPointName& Point, bool& Made) {
    // Cleared first, so the caller gets a definite answer on every return path.
    Made = false;
    if (Point.Kind == MountPointKind::Directory) {
        return PrepareDirectory(Point, Made);
    }
    if (Point.Kind != MountPointKind::DriveLetter) {
        return {};
    }
    std::u16string Target = DriveLinkTarget(Point.Drive);
    // C is refused even if it has no link, and comparing the target also catches another letter
    // that leads to the system disk. This comes before the general test for a taken letter to give
    // the more precise message.
    if (Point.Drive == u'C' || SameText(Target, hosted::sysvol::DiskDeviceName)) {
        return Narrow(Point.Display) +
               " is the system volume; mount at a free drive letter (M:) or on a directory of "
               "C: (C:\\mnt\\m)";
    }
    if (!Target.empty()) {
        return "the drive letter " + Narrow(Point.Display) + " is taken (it leads to " +
               Narrow(Target) + "); pick a free one (see: tarvo devices)";
    }
    return {};
}

std::string CheckMountedAt(const MountPointName& Point, const std::u16string& VolumeDevice) {
    const std::string Where = Narrow(Point.Display);
    if (Point.Kind == MountPointKind::DriveLetter) {
        // A missing link gives an empty target, which differs from the volume's device path and so
        // fails here as well.
        if (!SameText(DriveLinkTarget(Point.Drive), VolumeDevice)) {
            return "the drive letter " + Where +
                   " could not be made for the volume (see: tarvo eventlog)";
        }
    } else if (Point.Kind == MountPointKind::Directory) {
        if (!hosted::sysvol::ReparseData(Point.Path)) {
            // Decides only the wording: the mount has already failed because no reparse data is
            // there, and children in the directory explain why.
            if (HasChildren(Point.Path)) {
                return "the mount point could not be set on " + Where +
                       ": it is not empty, and a mount point needs an empty directory";
            }
            return "the mount point could not be set on " + Where + " (see: tarvo eventlog)";
        }
    }
    return {};
}

namespace {

// Accepts either spelling of the flag, compared exactly, case included.
bool HasMountManagerFlag(const service::MountOptions& Options) {
    for (const auto& F : Options.Flags) {
        if (F == "use-mount-manager" || F == "TARVO_EVENT_USE_MOUNT_MANAGER") {
            return true;
        }
    }
    return false;
}

} // namespace

// Options is changed only after the checks have passed, and only for a directory; a drive letter
// or an Other mount point keeps the operator's text. Done is appended to, not cleared.
std::string PrepareMount(service::MountOptions& Options, MountPointName& Point,
                         std::vector<std::string>& Done) {
    Point = ParseMountPoint(Options.MountPoint);
    bool Made = false;
    if (std::string Refused = PrepareMountPoint(Point, Made); !Refused.empty()) {
        return Refused;
    }
    if (Made) {
        Done.push_back("Made the directory " + Narrow(Point.Display) + " for the mount point.");
    }
    if (Point.Kind == MountPointKind::Directory) {
        Options.MountPoint = Point.Display;
        // Looks first so that a flag the operator already gave, in either spelling, is not added
        // twice or reported as an addition.
        if (!HasMountManagerFlag(Options)) {
            Options.Flags.push_back("use-mount-manager");
            Done.push_back("A directory mount point goes through the mount manager: adding the "
                           "flag use-mount-manager.");
        }
    }
    return {};
}

} // namespace tarvo::runner

// The mount manager's records and its choices: which volume holds which
// link, which drive letter an arriving volume gets (the one it asks for, or
// the one it held before, or the first free one from D: when automatic
// letters are on), and what a query or deletion of points matches.
#include "mount_database.h"

#include <algorithm>
#include <cstdio>

namespace hosted::mountmgr {
namespace {

// The lengths are counted without the terminating zero and must be kept in step with the texts. A
// whole volume name is 11 characters of prefix, 36 of GUID text and the closing brace, 48 in all.
constexpr char16_t DosDevicesPrefix[] = u"\\DosDevices\\";
constexpr size_t DosDevicesPrefixLength = 12;
constexpr char16_t VolumePrefix[] = u"\\??\\Volume{";
constexpr size_t VolumePrefixLength = 11;
constexpr size_t VolumeNameLength = VolumePrefixLength + 36 + 1;

// Letters the mount manager hands out on its own; A: and B: were the floppy
// drives and C: is the system volume.
constexpr char16_t FirstAutomaticLetter = u'D';

bool IsHexDigit(char16_t C) {
    return (C >= u'0' && C <= u'9') || (C >= u'a' && C <= u'f') || (C >= u'A' && C <= u'F');
}

bool BytesEqual(const Bytes& A, const Bytes& B) {
    return A == B;
}

} // namespace

// The one spelling used for letters, in upper case. Links built here can be compared with held
// links and taken apart again by DriveLetterOfLink.
std::u16string DriveLetterLink(char16_t Letter) {
    std::u16string Name(DosDevicesPrefix);
    Name += Upcase(Letter);
    Name += u':';
    return Name;
}

// Returns the letter in upper case, or 0 when Name is not a drive letter link, so callers can use
// the result as a test. The link for e: has 14 characters, with the letter at index 12 and the
// colon at 13; a trailing backslash makes it 15 and gives 0.
char16_t DriveLetterOfLink(const std::u16string& Name) {
    if (Name.size() != DosDevicesPrefixLength + 2 ||
        !EqualNoCase(Name.substr(0, DosDevicesPrefixLength), DosDevicesPrefix) ||
        Name[DosDevicesPrefixLength + 1] != u':') {
        return 0;
    }
    char16_t Letter = Upcase(Name[DosDevicesPrefixLength]);
    return (Letter >= u'A' && Letter <= u'Z') ? Letter : 0;
}

// The length is checked first, which keeps each index below inside the name.
bool IsVolumeName(const std::u16string& Name) {
    if (Name.size() != VolumeNameLength ||
        !EqualNoCase(Name.substr(0, VolumePrefixLength), VolumePrefix) || Name.back() != u'}') {
        return false;
    }
    for (size_t I = 0; I < 36; ++I) {
        char16_t C = Name[VolumePrefixLength + I];
        // Dashes stand after groups of 8, 4, 4 and 4 digits, hence positions 8, 13, 18 and 23 of
        // the GUID text; the other 32 positions must be hex digits of either case.
        bool Dash = I == 8 || I == 13 || I == 18 || I == 23;
        if (Dash ? C != u'-' : !IsHexDigit(C)) {
            return false;
        }
    }
    return true;
}

// Produces the form IsVolumeName accepts, with digits in lower case. The 36 characters and the
// terminator fit the 40-byte buffer.
std::u16string VolumeNameFromGuid(const GUID& G) {
    char Text[40];
    std::snprintf(Text, sizeof(Text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", G.Data1,
                  G.Data2, G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4],
                  G.Data4[5], G.Data4[6], G.Data4[7]);
    std::u16string Name(VolumePrefix);
    for (const char* P = Text; *P != 0; ++P) {
        Name += char16_t(*P);
    }
    Name += u'}';
    return Name;
}

// Also forgets offline volumes, and with them the volume names and letters they would have got
// back on return.
void MountDatabase::Clear() {
    std::lock_guard<std::mutex> Guard(Lock_);
    Volumes_.clear();
    Directories_.clear();
    AutoMount_ = true;
}

// The caller must hold Lock_ and keep it while using the pointer, which leads into Volumes_.
// Offline records are passed over because their DeviceName is merely the last one they had.
MountDatabase::Volume* MountDatabase::FindOnlineByDevice(const std::u16string& DeviceName) {
    for (Volume& V : Volumes_) {
        if (V.Online && EqualNoCase(V.DeviceName, DeviceName)) {
            return &V;
        }
    }
    return nullptr;
}

// Expects Lock_ to be held. Offline volumes have no links, so a letter that one of them remembers
// counts as free and may go to another volume.
bool MountDatabase::LetterFree(char16_t Letter) const {
    std::u16string Link = DriveLetterLink(Letter);
    for (const Volume& V : Volumes_) {
        for (const std::u16string& Held : V.Links) {
            if (EqualNoCase(Held, Link)) {
                return false;
            }
        }
    }
    // Records are not the whole picture: Exists_ can still rule out a name that no volume here
    // holds.
    return !Exists_(Link);
}

char16_t MountDatabase::ChooseLetter(const Volume& V,
                                     const std::optional<Suggestion>& Suggested) const {
    char16_t Asked = Suggested ? DriveLetterOfLink(Suggested->Name) : 0;
    // A suggestion made "only if there are no other links" yields to the
    // letter the volume held before; any other suggestion comes first.
    char16_t Candidates[2] = {Asked, V.RememberedLetter};
    if (Suggested && Suggested->UseOnlyIfNoOtherLinks && V.RememberedLetter != 0) {
        // With E: suggested and F: remembered, the order is E:, F: for a plain suggestion, and F:,
        // E: for one meant for volumes without other links.
        std::swap(Candidates[0], Candidates[1]);
    }
    for (char16_t Letter : Candidates) {
        if (Letter != 0 && LetterFree(Letter)) {
            return Letter;
        }
    }
    // Switching automatic letters off affects just the search from D: upward; a suggested or
    // remembered letter has been tried by now. A return of 0 leaves the volume with its volume
    // name alone.
    if (!AutoMount_) {
        return 0;
    }
    for (char16_t Letter = FirstAutomaticLetter; Letter <= u'Z'; ++Letter) {
        if (LetterFree(Letter)) {
            return Letter;
        }
    }
    return 0;
}

// Links returned here are recorded but not yet made; the caller makes them and calls DropLink for
// each one that fails. NewGuid runs with Lock_ held, so it must not call back into the database.
std::vector<std::u16string> MountDatabase::Arrive(const std::u16string& DeviceName,
                                                  const Bytes& UniqueId,
                                                  const std::optional<Suggestion>& Suggested,
                                                  const std::function<GUID()>& NewGuid) {
    std::lock_guard<std::mutex> Guard(Lock_);
    if (FindOnlineByDevice(DeviceName) != nullptr) {
        return {};
    }
    Volume* Known = nullptr;
    for (Volume& V : Volumes_) {
        // A returning volume is recognised by its unique ID, as its device name may have changed.
        // Online records are skipped, so a second device with the same ID gets a record and a
        // volume name of its own.
        if (!V.Online && BytesEqual(V.UniqueId, UniqueId)) {
            Known = &V;
            break;
        }
    }
    if (Known == nullptr) {
        Volume Fresh;
        Fresh.UniqueId = UniqueId;
        Fresh.VolumeName = VolumeNameFromGuid(NewGuid());
        Volumes_.push_back(std::move(Fresh));
        // Taken after the push, so that it points at the record stored in Volumes_ and not at the
        // local one that was moved from.
        Known = &Volumes_.back();
    }
    Known->DeviceName = DeviceName;
    Known->Online = true;
    Known->Links.clear();
    // The volume name comes first and is kept from earlier arrivals, so a volume has the same one
    // each time it returns while its record lasts.
    Known->Links.push_back(Known->VolumeName);
    char16_t Letter = ChooseLetter(*Known, Suggested);
    if (Letter != 0) {
        Known->Links.push_back(DriveLetterLink(Letter));
        Known->RememberedLetter = Letter;
    }
    return Known->Links;
}

void MountDatabase::DropLink(const std::u16string& DeviceName, const std::u16string& LinkName) {
    std::lock_guard<std::mutex> Guard(Lock_);
    Volume* V = FindOnlineByDevice(DeviceName);
    if (V == nullptr) {
        return;
    }
    std::erase_if(V->Links, [&](const std::u16string& L) { return EqualNoCase(L, LinkName); });
    // A letter that could not be linked is not remembered either, or the next arrival would try it
    // again ahead of the free ones. For a volume name the left side is 0, and the assignment
    // changes nothing.
    if (DriveLetterOfLink(LinkName) == V->RememberedLetter) {
        V->RememberedLetter = 0;
    }
}

// Records the link without making it; after Created the caller makes the symbolic link or calls
// DropLink.
CreateOutcome MountDatabase::CreatePoint(const std::u16string& LinkName,
                                         const std::u16string& DeviceName) {
    std::lock_guard<std::mutex> Guard(Lock_);
    Volume* Target = FindOnlineByDevice(DeviceName);
    if (Target == nullptr) {
        return CreateOutcome::NoSuchVolume;
    }
    for (const Volume& V : Volumes_) {
        for (const std::u16string& Held : V.Links) {
            if (EqualNoCase(Held, LinkName)) {
                return &V == Target ? CreateOutcome::AlreadyHeld : CreateOutcome::NameInUse;
            }
        }
    }
    // Asked after the search through the records. A link the target already holds normally exists
    // as well, and testing that first would turn AlreadyHeld into NameInUse.
    if (Exists_(LinkName)) {
        return CreateOutcome::NameInUse;
    }
    Target->Links.push_back(LinkName);
    if (char16_t Letter = DriveLetterOfLink(LinkName)) {
        // The newest letter replaces the one remembered before, even when the volume still holds
        // both.
        Target->RememberedLetter = Letter;
    }
    return CreateOutcome::Created;
}

// An absent criterion matches anything, and those present must all hold. Names are compared
// without regard to case, unique IDs byte for byte.
bool MountDatabase::Matches(const Volume& V, const std::u16string& Link, const PointCriteria& C) {
    return V.Online && (!C.LinkName || EqualNoCase(*C.LinkName, Link)) &&
           (!C.UniqueId || BytesEqual(*C.UniqueId, V.UniqueId)) &&
           (!C.DeviceName || EqualNoCase(*C.DeviceName, V.DeviceName));
}

std::vector<PointRecord> MountDatabase::Query(const PointCriteria& Criteria) const {
    std::lock_guard<std::mutex> Guard(Lock_);
    std::vector<PointRecord> Found;
    for (const Volume& V : Volumes_) {
        for (const std::u16string& Link : V.Links) {
            if (Matches(V, Link, Criteria)) {
                Found.push_back({Link, V.UniqueId, V.DeviceName});
            }
        }
    }
    return Found;
}

// Matches as Query does, but removes the links and returns copies of them for the caller to unlink
// and report.
std::vector<PointRecord> MountDatabase::Delete(const PointCriteria& Criteria) {
    std::lock_guard<std::mutex> Guard(Lock_);
    std::vector<PointRecord> Deleted;
    for (Volume& V : Volumes_) {
        std::erase_if(V.Links, [&](const std::u16string& Link) {
            if (!Matches(V, Link, Criteria)) {
                return false;
            }
            Deleted.push_back({Link, V.UniqueId, V.DeviceName});
            // Deleting the remembered letter also forgets it, so the volume does not claim it
            // again on its next arrival.
            if (DriveLetterOfLink(Link) == V.RememberedLetter) {
                V.RememberedLetter = 0;
            }
            return true;
        });
    }
    // An online volume without links is dropped with its identity, so its next arrival starts with
    // a new volume name. Offline volumes have no links either, but are kept so that they can be
    // recognised.
    std::erase_if(Volumes_, [](const Volume& V) { return V.Online && V.Links.empty(); });
    return Deleted;
}

// Present runs with Lock_ held and must not call back into the database. The returned records are
// the caller's list of links that no longer have a volume.
std::vector<PointRecord>
MountDatabase::DepartGone(const std::function<bool(const std::u16string&)>& Present) {
    std::lock_guard<std::mutex> Guard(Lock_);
    std::vector<PointRecord> Lost;
    for (Volume& V : Volumes_) {
        if (!V.Online || Present(V.DeviceName)) {
            continue;
        }
        for (const std::u16string& Link : V.Links) {
            Lost.push_back({Link, V.UniqueId, V.DeviceName});
        }
        // Links go, but UniqueId, VolumeName and RememberedLetter stay, which is what lets Arrive
        // restore the volume.
        V.Links.clear();
        V.Online = false;
    }
    return Lost;
}

MountDatabase::DirectoryOutcome
MountDatabase::AddDirectoryPoint(const std::u16string& Directory,
                                 const std::u16string& TargetVolume) {
    std::lock_guard<std::mutex> Guard(Lock_);
    // The target must be the volume name this database gave to an online volume; a drive letter
    // link or a device name does not match here.
    bool Known = std::any_of(Volumes_.begin(), Volumes_.end(), [&](const Volume& V) {
        return V.Online && EqualNoCase(V.VolumeName, TargetVolume);
    });
    if (!Known) {
        return DirectoryOutcome::NoSuchVolume;
    }
    for (const auto& [Dir, Target] : Directories_) {
        if (EqualNoCase(Dir, Directory)) {
            // Repeating the same pair succeeds without a second entry, so a directory appears at
            // most once in the list.
            return EqualNoCase(Target, TargetVolume) ? DirectoryOutcome::Done
                                                     : DirectoryOutcome::InUse;
        }
    }
    Directories_.emplace_back(Directory, TargetVolume);
    return DirectoryOutcome::Done;
}

MountDatabase::DirectoryOutcome
MountDatabase::RemoveDirectoryPoint(const std::u16string& Directory,
                                    const std::u16string& TargetVolume) {
    std::lock_guard<std::mutex> Guard(Lock_);
    size_t Before = Directories_.size();
    // Both names must match, so naming the wrong volume removes nothing and gives NotFound. The
    // volume need not be online, which allows the entry of a departed one to be removed.
    std::erase_if(Directories_, [&](const auto& Entry) {
        return EqualNoCase(Entry.first, Directory) && EqualNoCase(Entry.second, TargetVolume);
    });
    return Directories_.size() != Before ? DirectoryOutcome::Done : DirectoryOutcome::NotFound;
}

bool MountDatabase::AutoMount() const {
    std::lock_guard<std::mutex> Guard(Lock_);
    return AutoMount_;
}

// Takes effect at later arrivals; letters already given out stay.
void MountDatabase::SetAutoMount(bool Enabled) {
    std::lock_guard<std::mutex> Guard(Lock_);
    AutoMount_ = Enabled;
}

// Empty criteria match all links of online volumes. Lock_ is not taken here because Query takes
// it, and a std::mutex must not be locked twice by one thread.
std::vector<PointRecord> MountDatabase::AllPoints() const {
    return Query(PointCriteria{});
}

// Returns a copy made under the lock, so the caller can walk it while the database changes.
std::vector<std::pair<std::u16string, std::u16string>> MountDatabase::DirectoryPoints() const {
    std::lock_guard<std::mutex> Guard(Lock_);
    return Directories_;
}

} // namespace hosted::mountmgr

// The mount manager's records: the volumes that arrived, the links each
// holds now, the drive letter each held last (remembered by unique ID, so a
// volume that comes back gets its letter back), the directory mount points
// and the auto-mount switch. This is bookkeeping only: it decides which
// links to make or remove and records them; the mount manager's device
// makes the links and sends the reports afterwards, outside the lock, since
// a device answering a report may call the mount manager again.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "names.h"
#include "platform/types.h"

namespace hosted::mountmgr {

using Bytes = std::vector<UCHAR>;

// "\DosDevices\E:" for 'E'.
std::u16string DriveLetterLink(char16_t Letter);
// The letter of a drive-letter link ("\DosDevices\e:" gives 'E'), 0 when
// the name is not one.
char16_t DriveLetterOfLink(const std::u16string& Name);
// TRUE for "\??\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
bool IsVolumeName(const std::u16string& Name);
std::u16string VolumeNameFromGuid(const GUID& Guid);

// What a device asked for in its answer to the suggested-link question.
struct Suggestion {
    std::u16string Name;
    bool UseOnlyIfNoOtherLinks = false;
};

// One point as the query and delete controls see it.
struct PointRecord {
    std::u16string LinkName;
    Bytes UniqueId;
    std::u16string DeviceName;
};

// The criteria of a query or deletion: every name given must match.
struct PointCriteria {
    std::optional<std::u16string> LinkName;
    std::optional<Bytes> UniqueId;
    std::optional<std::u16string> DeviceName;
};

enum class CreateOutcome { Created, AlreadyHeld, NoSuchVolume, NameInUse };

class MountDatabase {
  public:
    // Tells whether a name exists in the namespace (links made by others,
    // such as the system volume's C:).
    using NameExists = std::function<bool(const std::u16string& Name)>;

    explicit MountDatabase(NameExists Exists) : Exists_(std::move(Exists)) {}

    void Clear();

    // A volume arrived. Returns the links to make and report, in order (its
    // volume name first, then a drive letter if one is chosen); empty when
    // the volume was already here. NewGuid gives the GUID of a volume never
    // seen before.
    std::vector<std::u16string> Arrive(const std::u16string& DeviceName, const Bytes& UniqueId,
                                       const std::optional<Suggestion>& Suggested,
                                       const std::function<GUID()>& NewGuid);
    // A link of Arrive or CreatePoint could not be made: forget it.
    void DropLink(const std::u16string& DeviceName, const std::u16string& LinkName);

    CreateOutcome CreatePoint(const std::u16string& LinkName, const std::u16string& DeviceName);

    std::vector<PointRecord> Query(const PointCriteria& Criteria) const;
    // Forgets the matching points and returns them. A deleted drive letter
    // is no longer remembered for the volume; a volume left with no link is
    // forgotten altogether.
    std::vector<PointRecord> Delete(const PointCriteria& Criteria);

    // Volumes whose device is gone lose their links (the caller removes the
    // link objects it is handed) but keep their remembered letter.
    std::vector<PointRecord> DepartGone(const std::function<bool(const std::u16string&)>& Present);

    enum class DirectoryOutcome { Done, NoSuchVolume, InUse, NotFound };
    DirectoryOutcome AddDirectoryPoint(const std::u16string& Directory,
                                       const std::u16string& TargetVolume);
    DirectoryOutcome RemoveDirectoryPoint(const std::u16string& Directory,
                                          const std::u16string& TargetVolume);

    bool AutoMount() const;
    void SetAutoMount(bool Enabled);

    // Listings.
    std::vector<PointRecord> AllPoints() const;
    std::vector<std::pair<std::u16string, std::u16string>> DirectoryPoints() const;

  private:
    struct Volume {
        std::u16string DeviceName;
        Bytes UniqueId;
        std::u16string VolumeName;
        char16_t RememberedLetter = 0;
        bool Online = false;
        std::vector<std::u16string> Links; // held now, in the order they were made
    };

    Volume* FindOnlineByDevice(const std::u16string& DeviceName);
    bool LetterFree(char16_t Letter) const;
    char16_t ChooseLetter(const Volume& V, const std::optional<Suggestion>& Suggested) const;
    static bool Matches(const Volume& V, const std::u16string& Link, const PointCriteria& C);

    NameExists Exists_;
    mutable std::mutex Lock_;
    std::vector<Volume> Volumes_;
    std::vector<std::pair<std::u16string, std::u16string>> Directories_;
    bool AutoMount_ = true;
};

} // namespace hosted::mountmgr

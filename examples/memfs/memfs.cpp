// memfs's tree and its operations. One lock guards the tree, the handles
// and the counters; every operation takes it once.
#include "memfs.h"

#include <algorithm>
#include <chrono>

namespace tarvo::memfs {

namespace {

// Upper case for the scripts whose case pairs are a fixed distance apart:
// ASCII, Latin-1, Greek and Cyrillic. Other characters compare as they are.
char16_t Upcase(char16_t C) {
    if ((C >= u'a' && C <= u'z') || (C >= 0xE0 && C <= 0xFE && C != 0xF7) ||
        (C >= 0x3B1 && C <= 0x3C9 && C != 0x3C2) || (C >= 0x430 && C <= 0x44F)) {
        return static_cast<char16_t>(C - 0x20);
    }
    if (C >= 0x450 && C <= 0x45F) {
        return static_cast<char16_t>(C - 0x50);
    }
    return C;
}

// The longest component a name may have, in characters.
constexpr size_t MaximumComponent = 255;

bool ValidComponent(std::u16string_view Part) {
    if (Part.empty() || Part.size() > MaximumComponent || Part == u"." || Part == u"..") {
        return false;
    }
    for (char16_t C : Part) {
        // Streams (':') are not kept; the rest are what no file name holds.
        if (C < 0x20 || C == u'\\' || C == u'/' || C == u':' || C == u'*' || C == u'?' ||
            C == u'"' || C == u'<' || C == u'>' || C == u'|') {
            return false;
        }
    }
    return true;
}

// "\a\b" → {"a", "b"}; "\" → {}. FALSE for a name that does not start
// with a backslash or holds an empty or invalid component ("\a\\b", "\a\",
// "\a\..", "\a:s").
bool SplitPath(std::u16string_view Path, std::vector<std::u16string_view>& Parts) {
    if (Path.empty() || Path[0] != u'\\') {
        return false;
    }
    if (Path.size() == 1) {
        return true;
    }
    size_t Start = 1;
    while (true) {
        size_t End = Path.find(u'\\', Start);
        std::u16string_view Part = Path.substr(Start, End == Path.npos ? Path.npos : End - Start);
        if (!ValidComponent(Part)) {
            return false;
        }
        Parts.push_back(Part);
        if (End == Path.npos) {
            return true;
        }
        Start = End + 1;
    }
}

uint64_t SystemNow() {
    // 100 ns units between 1601-01-01 and 1970-01-01.
    constexpr uint64_t EpochDifference = 116444736000000000ull;
    auto Since1970 = std::chrono::system_clock::now().time_since_epoch();
    return EpochDifference +
           static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(Since1970).count() / 100);
}

constexpr uint32_t WriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA;

} // namespace

std::u16string NameKey(std::u16string_view Name) {
    std::u16string Key(Name);
    for (char16_t& C : Key) {
        C = Upcase(C);
    }
    return Key;
}

MemFs::MemFs(std::function<uint64_t()> Clock)
    : Now(Clock ? std::move(Clock) : SystemNow), Root(std::make_shared<Node>()) {
    Root->Name.assign(1, u'\\');
    Root->Directory = true;
    Root->Info.IndexNumber = NextIndexNumber++;
    Root->Info.Attributes = FILE_ATTRIBUTE_DIRECTORY;
    uint64_t T = Now();
    Root->Info.CreationTime = Root->Info.LastAccessTime = T;
    Root->Info.LastWriteTime = Root->Info.ChangeTime = T;
    Root->Security = DefaultSecurity();
}

std::vector<uint8_t> MemFs::DefaultSecurity() {
    const AccessEntry Everyone{true, FILE_ALL_ACCESS, "S-1-1-0",
                               OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE};
    static const std::vector<uint8_t> Default =
        *BuildSecurityDescriptor("S-1-5-32-544", "S-1-5-18", std::span(&Everyone, 1));
    return Default;
}

MemFs::~MemFs() = default;

FileSystem MemFs::Table() {
    FileSystem Table;
    Table.Open = [this](const OpenRequest& R, OpenAnswer& A) { return Open(R, A); };
    Table.Read = [this](const ReadRequest& R, std::span<uint8_t> D, ReadAnswer& A) {
        return Read(R, D, A);
    };
    // Read copies exactly the bytes it counts.
    Table.ReadWritesEveryByteItCounts = true;
    // The bytes are in memory already: the library sends large answers
    // from where they lie.
    Table.ReadInPlace = [this](const ReadRequest& R, const ReadInPlaceAnswer& A) {
        ReadInPlace(R, A);
    };
    Table.Write = [this](const WriteRequest& R, WriteAnswer& A) { return Write(R, A); };
    Table.Cleanup = [this](const HandleRequest& R) { return Cleanup(R); };
    Table.Close = [this](const HandleRequest& R) { Close(R); };
    Table.GetFileInformation = [this](const FileInformationRequest& R, FileInformation& A) {
        return GetFileInformation(R, A);
    };
    Table.QueryVolume = [this](const VolumeRequest& R, VolumeInfo& I) { return QueryVolume(R, I); };
    Table.GetSecurity = [this](const SecurityRequest& R, std::vector<uint8_t>& D) {
        return GetSecurity(R, D);
    };
    Table.SetSecurity = [this](const SecurityRequest& R, std::span<const uint8_t> D) {
        return SetSecurity(R, D);
    };
    Table.ListDirectory = [this](const ListDirectoryRequest& R, const DirectoryFill& F) {
        return ListDirectory(R, F);
    };
    Table.Flush = [this](const HandleRequest& R) { return Flush(R); };
    Table.Lock = [this](const LockRequest& R) { return Lock(R); };
    Table.Unlock = [this](const UnlockRequest& R) { return Unlock(R); };
    Table.SetBasic = [this](const SetBasicRequest& R) { return SetBasic(R); };
    Table.SetSize = [this](const SetSizeRequest& R) { return SetSize(R); };
    Table.CanDelete = [this](const DeleteRequest& R) { return CanDelete(R); };
    Table.Rename = [this](const RenameRequest& R) { return Rename(R); };
    Table.Link = [this](const LinkRequest& R) { return Link(R); };
    return Table;
}

void MemFs::Record(Event E) {
    if (JournalEntries == 0) {
        return;
    }
    if (Events.size() == JournalEntries) {
        Events.erase(Events.begin());
    }
    Events.push_back(std::move(E));
}

NTSTATUS MemFs::Open(const OpenRequest& Request, OpenAnswer& Answer) {
    std::lock_guard Guard(TreeLock);
    ++Seen.Opens;
    NTSTATUS Status = OpenLocked(Request, Answer);
    if (NT_SUCCESS(Status) && Answer.Outcome == FILE_CREATED) {
        ++Seen.Created;
    }
    Record({Event::Kind::Open, std::u16string(Request.FileName), Status, Answer.Outcome,
            Answer.Directory});
    return Status;
}

NTSTATUS MemFs::OpenLocked(const OpenRequest& Request, OpenAnswer& Answer) {
    const uint32_t Disposition = Request.Disposition;
    const bool WantsDirectory = Request.HasOption(FILE_DIRECTORY_FILE);
    const bool WantsFile = Request.HasOption(FILE_NON_DIRECTORY_FILE);
    const bool DeleteOnClose = Request.HasOption(FILE_DELETE_ON_CLOSE);
    if (Request.Contradictory()) {
        return STATUS_INVALID_PARAMETER;
    }

    std::vector<std::u16string_view> Parts;
    if (!SplitPath(Request.FileName, Parts)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // The directory that holds the last component; the root for "\".
    Node* Parent = nullptr;
    if (NTSTATUS Status = HolderOfLocked(Parts, Parent); !NT_SUCCESS(Status)) {
        return Status;
    }
    std::shared_ptr<Node> Target;
    std::u16string Key;
    if (Parts.empty()) {
        Target = Root;
    } else {
        Key = NameKey(Parts.back());
        if (auto Found = Parent->Children.find(Key); Found != Parent->Children.end()) {
            Target = Found->second;
        }
    }

    // The target of a rename: the directory that would hold the name,
    // with word whether the name is taken.
    if (Request.OpenTargetDirectory) {
        if (Parts.empty()) {
            return STATUS_ACCESS_DENIED;
        }
        Answer.Outcome = Target != nullptr ? FILE_EXISTS : FILE_DOES_NOT_EXIST;
        Target = Parent->shared_from_this();
    } else if (Target != nullptr) {
        Node& N = *Target;
        if (N.DeletePending) {
            return STATUS_DELETE_PENDING;
        }
        if (Disposition == FILE_CREATE) {
            Answer.Outcome = FILE_EXISTS;
            return STATUS_OBJECT_NAME_COLLISION;
        }
        if (N.Directory) {
            if (WantsFile) {
                return STATUS_FILE_IS_A_DIRECTORY;
            }
            if (Disposition != FILE_OPEN && Disposition != FILE_OPEN_IF) {
                // A directory cannot be overwritten or superseded.
                return STATUS_OBJECT_NAME_COLLISION;
            }
            if (DeleteOnClose) {
                if (Target == Root) {
                    return STATUS_CANNOT_DELETE;
                }
                if (!N.Children.empty()) {
                    return STATUS_DIRECTORY_NOT_EMPTY;
                }
            }
            Answer.Outcome = FILE_OPENED;
        } else {
            if (WantsDirectory) {
                return STATUS_NOT_A_DIRECTORY;
            }
            const bool Replaces = Disposition == FILE_SUPERSEDE || Disposition == FILE_OVERWRITE ||
                                  Disposition == FILE_OVERWRITE_IF;
            if ((N.Info.Attributes & FILE_ATTRIBUTE_READONLY) != 0) {
                if (DeleteOnClose) {
                    return STATUS_CANNOT_DELETE;
                }
                if (Replaces || (Request.DesiredAccess & WriteAccess) != 0) {
                    return STATUS_ACCESS_DENIED;
                }
            }
            if (Replaces) {
                // Replacing a hidden or system file must say so in the
                // attributes it asks for, or it would lose them unseen.
                const uint32_t Kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
                if ((N.Info.Attributes & Kept & ~Request.FileAttributes) != 0) {
                    return STATUS_ACCESS_DENIED;
                }
                ResizeLocked(N, 0);
                N.Info.AllocationSize = 0;
                N.Info.Attributes = (Request.FileAttributes & FILE_ATTRIBUTE_VALID_SET_FLAGS) |
                                    FILE_ATTRIBUTE_ARCHIVE;
                N.Info.LastWriteTime = N.Info.ChangeTime = Now();
                Answer.Outcome = Disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
            } else {
                Answer.Outcome = FILE_OPENED;
            }
        }
    } else {
        if (Disposition == FILE_OPEN || Disposition == FILE_OVERWRITE) {
            Answer.Outcome = FILE_DOES_NOT_EXIST;
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        const uint32_t Attributes = Request.FileAttributes & FILE_ATTRIBUTE_VALID_SET_FLAGS;
        if (DeleteOnClose && (Attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            return STATUS_CANNOT_DELETE;
        }
        Target = std::make_shared<Node>();
        Node& N = *Target;
        N.Name = std::u16string(Parts.back());
        N.Directory = WantsDirectory;
        N.Parent = Parent;
        N.Info.IndexNumber = NextIndexNumber++;
        N.Info.Attributes =
            Attributes | (WantsDirectory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
        uint64_t T = Now();
        N.Info.CreationTime = N.Info.LastAccessTime = N.Info.LastWriteTime = N.Info.ChangeTime = T;
        const std::span<const uint8_t> Given = Request.Security.SecurityDescriptor;
        N.Security = ValidSecurityDescriptor(Given)
                         ? std::vector<uint8_t>(Given.begin(), Given.end())
                         : DefaultSecurity();
        Parent->Children.emplace(std::move(Key), Target);
        Parent->Info.LastWriteTime = Parent->Info.ChangeTime = T;
        Answer.Outcome = FILE_CREATED;
    }

    uint64_t Context = NextContext++;
    Handles.emplace(Context, Handle{Target, std::u16string(Request.FileName), DeleteOnClose});
    ++Target->OpenHandles;
    ++Seen.OpenContexts;
    Answer.Directory = Target->Directory;
    Answer.Context = Context;
    Answer.Info = Target->Info;
    return STATUS_SUCCESS;
}

MemFs::Handle* MemFs::HandleOf(uint64_t Context) {
    auto Found = Handles.find(Context);
    return Found == Handles.end() ? nullptr : &Found->second;
}

void MemFs::ReadInPlace(const ReadRequest& Request, const ReadInPlaceAnswer& Answer) {
    std::lock_guard Guard(TreeLock);
    ++Seen.Reads;
    Event E{Event::Kind::Read};
    E.Offset = Request.Offset;
    E.Length = Request.Length;
    E.PagingIo = Request.PagingIo;
    NTSTATUS Status = STATUS_SUCCESS;
    std::span<const uint8_t> Found;
    std::optional<uint64_t> NewPosition;
    Handle* H = HandleOf(Request.Context);
    if (H == nullptr) {
        ++Seen.UnknownHandles;
        Status = STATUS_INVALID_HANDLE;
    } else if (H->File->Directory) {
        Status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        E.Path = H->Path;
        std::span<const UCHAR> Bytes = H->File->Data;
        uint64_t Offset = static_cast<uint64_t>(Request.Offset);
        if (Offset >= Bytes.size()) {
            Status = STATUS_END_OF_FILE;
        } else {
            Found = Bytes.subspan(Offset, std::min<size_t>(Request.Length, Bytes.size() - Offset));
            H->File->Info.LastAccessTime = Now();
        }
        NewPosition = Offset + Found.size();
        if (!Request.PagingIo) {
            H->Position = *NewPosition;
        }
    }
    E.Status = Status;
    E.Done = static_cast<uint32_t>(Found.size());
    Record(std::move(E));
    // Still under the lock: no write moves or changes the bytes until the
    // answer has taken them.
    Answer(Status, Found, NewPosition);
}

NTSTATUS MemFs::Read(const ReadRequest& Request, std::span<uint8_t> Data, ReadAnswer& Answer) {
    NTSTATUS Result = STATUS_SUCCESS;
    ReadInPlace(Request, [&](NTSTATUS Status, std::span<const uint8_t> Bytes,
                             std::optional<uint64_t> NewPosition) {
        size_t Count = std::min(Bytes.size(), Data.size());
        std::copy_n(Bytes.begin(), Count, Data.begin());
        Answer.BytesRead = static_cast<uint32_t>(Count);
        Answer.NewPosition = NewPosition;
        Result = Status;
    });
    return Result;
}

NTSTATUS MemFs::Write(const WriteRequest& Request, WriteAnswer& Answer) {
    std::lock_guard Guard(TreeLock);
    ++Seen.Writes;
    Event E{Event::Kind::Write};
    E.Length = static_cast<uint32_t>(Request.Data.size());
    E.PagingIo = Request.PagingIo;
    NTSTATUS Status = STATUS_SUCCESS;
    Handle* H = HandleOf(Request.Context);
    if (H == nullptr) {
        ++Seen.UnknownHandles;
        Status = STATUS_INVALID_HANDLE;
    } else if (H->File->Directory) {
        Status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        E.Path = H->Path;
        Node& N = *H->File;
        uint64_t Offset = Request.WriteToEndOfFile    ? N.Data.size()
                          : Request.AtCurrentPosition ? H->Position
                                                      : static_cast<uint64_t>(Request.Offset);
        E.Offset = static_cast<int64_t>(Offset);
        uint64_t Stored = Request.Data.size();
        if (Request.PagingIo) {
            // The memory manager writes whole pages: what lies past the end
            // of the file is the rest of its last page, never stored (only
            // a size change moves the end).
            Stored =
                Offset >= N.Data.size() ? 0 : std::min<uint64_t>(Stored, N.Data.size() - Offset);
        }
        uint64_t End = Offset + Stored;
        if (End > N.Data.size()) {
            Status = ResizeLocked(N, End);
        }
        if (NT_SUCCESS(Status)) {
            N.Info.AllocationSize = std::max<uint64_t>(N.Info.AllocationSize, End);
            std::copy_n(Request.Data.begin(), Stored,
                        N.Data.begin() + static_cast<ptrdiff_t>(Offset));
            N.Info.LastWriteTime = N.Info.ChangeTime = Now();
            N.Info.Attributes |= FILE_ATTRIBUTE_ARCHIVE;
            Answer.BytesWritten = static_cast<uint32_t>(Stored);
            Answer.NewPosition = End;
            if (!Request.PagingIo) {
                H->Position = End;
            }
        }
    }
    E.Status = Status;
    E.Done = Answer.BytesWritten;
    Record(std::move(E));
    return Status;
}

void MemFs::CleanUpLocked(Handle& H) {
    H.CleanedUp = true;
    Node& N = *H.File;
    --N.OpenHandles;
    if (H.DeleteOnClose) {
        N.DeletePending = true;
    }
    if (N.OpenHandles != 0 || !N.DeletePending || N.Parent == nullptr) {
        return;
    }
    if (N.Directory && !N.Children.empty()) {
        // Files were created in it since; it stays, and so do they.
        N.DeletePending = false;
        return;
    }
    UnlinkLocked(N, H.Path);
    // A file with other names stays under those.
    N.DeletePending = false;
}

NTSTATUS MemFs::ResizeLocked(Node& N, uint64_t Size) {
    const uint64_t Had = N.Data.size();
    // An unlinked file still open counts no more, but cannot grow past the
    // room the volume has either.
    if (Size > Had && Size - Had > VolumeSize - std::min(Used, VolumeSize)) {
        return STATUS_DISK_FULL;
    }
    N.Data.resize(Size);
    N.Info.FileSize = Size;
    if (N.Parent != nullptr) {
        Used = Used - Had + Size;
    }
    return STATUS_SUCCESS;
}

void MemFs::ReleaseLocked(Node& N) {
    if (N.Parent != nullptr) {
        Used -= N.Data.size();
    }
}

NTSTATUS MemFs::Cleanup(const HandleRequest& Request) {
    std::lock_guard Guard(TreeLock);
    ++Seen.Cleanups;
    auto Found = Handles.find(Request.Context);
    NTSTATUS Status = STATUS_SUCCESS;
    std::u16string Path;
    if (Found == Handles.end() || Found->second.CleanedUp) {
        ++Seen.UnknownHandles;
        Status = STATUS_INVALID_HANDLE;
    } else {
        Handle& H = Found->second;
        H.DeleteOnClose = H.DeleteOnClose || Request.DeleteOnClose;
        DropHandleLocksLocked(*H.File, Request.Context);
        CleanUpLocked(H);
        Path = H.Path;
    }
    Record({Event::Kind::Cleanup, std::move(Path), Status, 0, Request.Directory});
    return Status;
}

void MemFs::Close(const HandleRequest& Request) {
    std::lock_guard Guard(TreeLock);
    ++Seen.Closes;
    auto Found = Handles.find(Request.Context);
    if (Found == Handles.end()) {
        ++Seen.UnknownHandles;
        Record({Event::Kind::Close, {}, STATUS_INVALID_HANDLE, 0, Request.Directory});
        return;
    }
    Handle& H = Found->second;
    if (!H.CleanedUp) {
        // A close without its cleanup (the driver dropped the handle
        // without telling memfs of the cleanup): do its accounting now.
        DropHandleLocksLocked(*H.File, Request.Context);
        CleanUpLocked(H);
    }
    Record({Event::Kind::Close, std::move(H.Path), STATUS_SUCCESS, 0, Request.Directory});
    Handles.erase(Found);
    --Seen.OpenContexts;
}

NTSTATUS MemFs::GetFileInformation(const FileInformationRequest& Request, FileInformation& Answer) {
    std::lock_guard Guard(TreeLock);
    ++Seen.InformationQueries;
    Handle* H = HandleOf(Request.Context);
    if (H == nullptr) {
        ++Seen.UnknownHandles;
        return STATUS_INVALID_HANDLE;
    }
    const Node& N = *H->File;
    Answer.Info = N.Info;
    // A file unlinked while still open has no name left on the volume.
    Answer.NumberOfLinks = N.Parent != nullptr || H->File == Root ? 1 : 0;
    Answer.DeletePending = N.DeletePending;
    return STATUS_SUCCESS;
}

const Node* MemFs::Find(const std::u16string& Path) const {
    std::lock_guard Guard(TreeLock);
    std::vector<std::u16string_view> Parts;
    if (!SplitPath(Path, Parts)) {
        return nullptr;
    }
    const Node* At = Root.get();
    for (std::u16string_view Part : Parts) {
        auto Child = At->Children.find(NameKey(Part));
        if (Child == At->Children.end()) {
            return nullptr;
        }
        At = Child->second.get();
    }
    return At;
}

bool MemFs::Add(const std::u16string& Path, bool Directory) {
    OpenRequest Request;
    Request.FileName = Path;
    Request.Disposition = FILE_CREATE;
    Request.CreateOptions = Directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE;
    OpenAnswer Answer;
    std::lock_guard Guard(TreeLock);
    if (!NT_SUCCESS(OpenLocked(Request, Answer))) {
        return false;
    }
    // No handle stays open: the context is dropped at once.
    Handle& H = Handles.at(Answer.Context);
    CleanUpLocked(H);
    Handles.erase(Answer.Context);
    --Seen.OpenContexts;
    return true;
}

std::vector<UCHAR> MemFs::Contents(const std::u16string& Path) const {
    const Node* N = Find(Path);
    std::lock_guard Guard(TreeLock);
    return N != nullptr ? N->Data : std::vector<UCHAR>{};
}

void MemFs::SetVolumeSize(uint64_t Bytes) {
    std::lock_guard Guard(TreeLock);
    VolumeSize = Bytes;
}

void MemFs::SetLabel(std::u16string Text) {
    std::lock_guard Guard(TreeLock);
    Label = std::move(Text);
}

uint64_t MemFs::UsedBytes() const {
    std::lock_guard Guard(TreeLock);
    return Used;
}

NTSTATUS MemFs::QueryVolume(const VolumeRequest&, VolumeInfo& Info) {
    std::lock_guard Guard(TreeLock);
    ++Seen.VolumeQueries;
    Info.TotalBytes = VolumeSize;
    Info.FreeBytes = VolumeSize - std::min(Used, VolumeSize);
    Info.Label = Label;
    Info.SerialNumber = static_cast<uint32_t>(Root->Info.CreationTime >> 16);
    Info.CreationTime = Root->Info.CreationTime;
    Info.FileSystemName = u"MEMFS";
    Info.FileSystemAttributes =
        FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS;
    return STATUS_SUCCESS;
}

NTSTATUS MemFs::GetSecurity(const SecurityRequest& Request, std::vector<uint8_t>& Descriptor) {
    std::lock_guard Guard(TreeLock);
    ++Seen.SecurityQueries;
    Handle* H = HandleOf(Request.Context);
    if (H == nullptr) {
        ++Seen.UnknownHandles;
        return STATUS_INVALID_HANDLE;
    }
    Descriptor = H->File->Security;
    return STATUS_SUCCESS;
}

NTSTATUS MemFs::SetSecurity(const SecurityRequest& Request, std::span<const uint8_t> Descriptor) {
    std::lock_guard Guard(TreeLock);
    ++Seen.SecuritySets;
    Handle* H = HandleOf(Request.Context);
    if (H == nullptr) {
        ++Seen.UnknownHandles;
        return STATUS_INVALID_HANDLE;
    }
    Node& N = *H->File;
    std::optional<std::vector<uint8_t>> Merged =
        MergeSecurityParts(N.Security, Request.SecurityInformation, Descriptor);
    if (!Merged) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    N.Security = std::move(*Merged);
    N.Info.ChangeTime = Now();
    return STATUS_SUCCESS;
}

Counters MemFs::Stats() const {
    std::lock_guard Guard(TreeLock);
    return Seen;
}

void MemFs::KeepJournal(size_t Entries) {
    std::lock_guard Guard(TreeLock);
    JournalEntries = Entries;
    while (Events.size() > Entries) {
        Events.erase(Events.begin());
    }
}

std::vector<Event> MemFs::Journal() const {
    std::lock_guard Guard(TreeLock);
    return Events;
}

NTSTATUS MemFs::ListDirectory(const ListDirectoryRequest& Request, const DirectoryFill& Fill) {
    std::shared_ptr<const Listing> Entries;
    {
        std::lock_guard Guard(TreeLock);
        ++Seen.Listings;
        Handle* H = HandleOf(Request.Context);
        if (H == nullptr) {
            ++Seen.UnknownHandles;
            return STATUS_INVALID_HANDLE;
        }
        if (!H->File->Directory) {
            return STATUS_INVALID_PARAMETER;
        }
        if (Request.Start == 0 || H->Listed == nullptr) {
            auto Fresh = std::make_shared<Listing>();
            Fresh->reserve(H->File->Children.size());
            for (const auto& [Key, Child] : H->File->Children) {
                Fresh->push_back({Child->Name, Child->Info});
            }
            H->Listed = std::move(Fresh);
        }
        Entries = H->Listed;
    }
    // The picture is the handle's own: the library lays it out unlocked.
    for (size_t I = Request.Start; I < Entries->size(); ++I) {
        const ListedEntry& E = (*Entries)[I];
        if (!Fill(DirectoryEntry{E.Name, E.Info})) {
            break;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace tarvo::memfs

// ---------------------------------------------------------------------------
// Setting information: times, attributes, sizes, deletes, renames, links.

namespace tarvo::memfs {

namespace {

// The full name of Name in directory Parent.
std::u16string PathOf(const Node* Parent, std::u16string_view Name) {
    std::u16string Path;
    for (const Node* At = Parent; At != nullptr && At->Parent != nullptr; At = At->Parent) {
        Path.insert(0, At->Name);
        Path.insert(0, 1, u'\\');
    }
    Path += u'\\';
    Path += Name;
    return Path;
}

bool SamePath(std::u16string_view A, std::u16string_view B) {
    return NameKey(A) == NameKey(B);
}

// Which of a file's names Path is: -1 for its first (Parent and Name), else
// the index in OtherLinks; the first when none matches.
int LinkIndex(const Node& N, std::u16string_view Path) {
    for (size_t I = 0; I < N.OtherLinks.size(); ++I) {
        if (SamePath(PathOf(N.OtherLinks[I].first, N.OtherLinks[I].second), Path)) {
            return static_cast<int>(I);
        }
    }
    return -1;
}

} // namespace

void MemFs::RecordSet(const std::u16string& Path, NTSTATUS Status) {
    ++Seen.InformationSets;
    Event E{Event::Kind::SetInformation, Path, Status};
    Record(std::move(E));
}

NTSTATUS MemFs::HolderOfLocked(const std::vector<std::u16string_view>& Parts, Node*& Holder) const {
    Node* At = Root.get();
    for (size_t I = 0; I + 1 < Parts.size(); ++I) {
        auto Child = At->Children.find(NameKey(Parts[I]));
        if (Child == At->Children.end() || !Child->second->Directory) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        At = Child->second.get();
    }
    Holder = At;
    return STATUS_SUCCESS;
}

NTSTATUS MemFs::ParentOfLocked(std::u16string_view Path, Node*& Parent, std::u16string& Key,
                               std::u16string& Last) const {
    std::vector<std::u16string_view> Parts;
    if (!SplitPath(Path, Parts) || Parts.empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (NTSTATUS Status = HolderOfLocked(Parts, Parent); !NT_SUCCESS(Status)) {
        return Status;
    }
    Last = std::u16string(Parts.back());
    Key = NameKey(Last);
    return STATUS_SUCCESS;
}

void MemFs::UnlinkLocked(Node& N, const std::u16string& ByPath) {
    // Keeps the node alive until its names are settled.
    std::shared_ptr<Node> Keep = N.shared_from_this();
    Node* Parent = nullptr;
    int Link = LinkIndex(N, ByPath);
    if (Link >= 0) {
        Parent = N.OtherLinks[Link].first;
        Parent->Children.erase(NameKey(N.OtherLinks[Link].second));
        N.OtherLinks.erase(N.OtherLinks.begin() + Link);
    } else if (N.Parent != nullptr) {
        Parent = N.Parent;
        Parent->Children.erase(NameKey(N.Name));
        if (N.OtherLinks.empty()) {
            ReleaseLocked(N); // its last name: its data no longer counts
        }
        N.Parent = nullptr;
        if (!N.OtherLinks.empty()) {
            N.Parent = N.OtherLinks.back().first;
            N.Name = std::move(N.OtherLinks.back().second);
            N.OtherLinks.pop_back();
        }
    }
    if (Parent != nullptr) {
        Parent->Info.LastWriteTime = Parent->Info.ChangeTime = Now();
    }
}

NTSTATUS MemFs::SetBasic(const SetBasicRequest& Request) {
    std::lock_guard Guard(TreeLock);
    Handle* H = HandleOf(Request.Context);
    if (H == nullptr) {
        ++Seen.UnknownHandles;
        return STATUS_INVALID_HANDLE;
    }
    FileInfo& Info = H->File->Info;
    Info.CreationTime = Request.CreationTime.value_or(Info.CreationTime);
    Info.LastAccessTime = Request.LastAccessTime.value_or(Info.LastAccessTime);
    Info.LastWriteTime = Request.LastWriteTime.value_or(Info.LastWriteTime);
    Info.ChangeTime = Request.ChangeTime.value_or(Now());
    if (Request.Attributes) {
        uint32_t Kept = *Request.Attributes & FILE_ATTRIBUTE_VALID_SET_FLAGS &
                        ~static_cast<uint32_t>(FILE_ATTRIBUTE_NORMAL);
        if (H->File->Directory) {
            Kept = (Kept & ~static_cast<uint32_t>(FILE_ATTRIBUTE_TEMPORARY)) |
                   FILE_ATTRIBUTE_DIRECTORY;
        }
        Info.Attributes = Kept;
    }
    RecordSet(H->Path, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

NTSTATUS MemFs::SetSize(const SetSizeRequest& Request) {
    std::lock_guard Guard(TreeLock);
    Handle* H = HandleOf(Request.Context);
    if (H == nullptr) {
        ++Seen.UnknownHandles;
        return STATUS_INVALID_HANDLE;
    }
    Node& N = *H->File;
    NTSTATUS Status = STATUS_SUCCESS;
    if (N.Directory) {
        Status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (Request.What == SetSizeRequest::Kind::EndOfFile) {
        uint64_t Old = N.Data.size();
        Status = ResizeLocked(N, Request.Size);
        if (NT_SUCCESS(Status)) {
            N.Info.AllocationSize =
                Request.Size < Old ? Request.Size : std::max(N.Info.AllocationSize, Request.Size);
        }
    } else if (Request.Size > VolumeSize) {
        Status = STATUS_DISK_FULL; // no room the volume could keep
    } else {
        N.Info.AllocationSize = Request.Size;
        if (N.Data.size() > Request.Size) {
            Status = ResizeLocked(N, Request.Size);
        }
    }
    if (NT_SUCCESS(Status)) {
        N.Info.LastWriteTime = N.Info.ChangeTime = Now();
    }
    RecordSet(H->Path, Status);
    return Status;
}

NTSTATUS MemFs::CanDelete(const DeleteRequest& Request) {
    std::lock_guard Guard(TreeLock);
    Handle* H = HandleOf(Request.Context);
    if (H == nullptr) {
        ++Seen.UnknownHandles;
        return STATUS_INVALID_HANDLE;
    }
    const Node& N = *H->File;
    NTSTATUS Status = STATUS_SUCCESS;
    if (H->File == Root || (N.Info.Attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        Status = STATUS_CANNOT_DELETE;
    } else if (N.Directory && !N.Children.empty()) {
        Status = STATUS_DIRECTORY_NOT_EMPTY;
    }
    RecordSet(H->Path, Status);
    return Status;
}

NTSTATUS MemFs::Rename(const RenameRequest& Request) {
    std::lock_guard Guard(TreeLock);
    NTSTATUS Status = NameChangeLocked(Request, false);
    if (NT_SUCCESS(Status)) {
        ++Seen.Renames;
    }
    RecordSet(std::u16string(Request.FileName), Status);
    return Status;
}

NTSTATUS MemFs::Link(const LinkRequest& Request) {
    std::lock_guard Guard(TreeLock);
    NTSTATUS Status = NameChangeLocked(Request, true);
    RecordSet(std::u16string(Request.FileName), Status);
    return Status;
}

NTSTATUS MemFs::NameChangeLocked(const RenameRequest& Request, bool MakeLink) {
    Handle* H = HandleOf(Request.Context);
    if (H == nullptr) {
        ++Seen.UnknownHandles;
        return STATUS_INVALID_HANDLE;
    }
    Node& N = *H->File;
    if (H->File == Root) {
        return STATUS_ACCESS_DENIED;
    }
    if (N.Parent == nullptr) {
        return STATUS_DELETE_PENDING; // its last name is gone already
    }
    if (MakeLink && N.Directory) {
        return STATUS_FILE_IS_A_DIRECTORY;
    }
    Node* NewParent = nullptr;
    std::u16string Key;
    std::u16string Last;
    if (NTSTATUS Status = ParentOfLocked(Request.NewFileName, NewParent, Key, Last);
        !NT_SUCCESS(Status)) {
        return Status;
    }
    // A directory cannot move into itself or below itself.
    for (const Node* At = NewParent; At != nullptr; At = At->Parent) {
        if (At == &N) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    const std::u16string OldPath = H->Path;
    const std::u16string NewPath(Request.NewFileName);
    auto Existing = NewParent->Children.find(Key);
    if (Existing != NewParent->Children.end()) {
        Node& Taken = *Existing->second;
        if (&Taken == &N) {
            if (MakeLink) {
                return STATUS_SUCCESS; // it has that name already
            }
            if (!SamePath(OldPath, NewPath)) {
                // Onto another of its own names: the handle's name goes.
                UnlinkLocked(N, OldPath);
            } else if (int Link = LinkIndex(N, OldPath); Link >= 0) {
                N.OtherLinks[Link].second = Last; // the same name in another case
            } else {
                N.Name = Last;
            }
        } else {
            // Nothing of the target is touched before every check passed.
            if (Taken.Directory || Taken.OpenHandles != 0 ||
                (Taken.Info.Attributes & FILE_ATTRIBUTE_READONLY) != 0) {
                return Request.ReplaceIfExists ? STATUS_ACCESS_DENIED
                                               : STATUS_OBJECT_NAME_COLLISION;
            }
            if (!Request.ReplaceIfExists) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
            UnlinkLocked(Taken, NewPath);
            Existing = NewParent->Children.end();
        }
    }
    uint64_t T = Now();
    if (Existing == NewParent->Children.end()) {
        std::shared_ptr<Node> Self = N.shared_from_this();
        if (MakeLink) {
            NewParent->Children.emplace(Key, Self);
            N.OtherLinks.emplace_back(NewParent, Last);
        } else {
            int Link = LinkIndex(N, OldPath);
            Node*& Parent = Link >= 0 ? N.OtherLinks[Link].first : N.Parent;
            std::u16string& Name = Link >= 0 ? N.OtherLinks[Link].second : N.Name;
            Parent->Children.erase(NameKey(Name));
            Parent->Info.LastWriteTime = Parent->Info.ChangeTime = T;
            Parent = NewParent;
            Name = Last;
            NewParent->Children.emplace(Key, Self);
        }
        NewParent->Info.LastWriteTime = NewParent->Info.ChangeTime = T;
    }
    N.Info.ChangeTime = T;
    if (!MakeLink) {
        // Handles of the old name, and of everything below a renamed
        // directory, now stand for the new one.
        const std::u16string Prefix = NameKey(OldPath) + u'\\';
        for (auto& [Context, Other] : Handles) {
            if (SamePath(Other.Path, OldPath)) {
                Other.Path = NewPath;
            } else if (NameKey(Other.Path).starts_with(Prefix)) {
                Other.Path = NewPath + Other.Path.substr(OldPath.size());
            }
        }
    }
    return STATUS_SUCCESS;
}

} // namespace tarvo::memfs

// memfs's tree and its operations. One lock guards the tree and the
// handles; every operation takes it once. A flush has nothing to write
// back: every write is in the tree when it is answered.
#include "memfs.h"

#include <algorithm>
#include <mutex>

namespace tarvo::memfs {

namespace {

// Sets the write and the change time to the same value and leaves the access time alone. Despite
// the parameter's name it serves files too: Open, Write and SetSize pass the file's own node.
void Touch(Node& Directory, uint64_t Time) {
    Directory.Info.LastWriteTime = Directory.Info.ChangeTime = Time;
}

// What a file gets when its create brings no descriptor: owned by the
// administrators, everyone allowed everything.
std::vector<uint8_t> DefaultSecurity() {
    // Read only while the static below is being built, which happens on the first call; later
    // calls construct it and go straight to the copy.
    const AccessEntry Everyone{true, FILE_ALL_ACCESS, "S-1-1-0",
                               OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE};
    // Built once, since the initialisation of a function-local static runs a single time even when
    // threads race for it. The return copies it, so each node owns its descriptor and SetSecurity
    // on one file leaves the others as they were.
    static const std::vector<uint8_t> Default =
        *BuildSecurityDescriptor("S-1-5-32-544", "S-1-5-18", std::span(&Everyone, 1));
    return Default;
}

} // namespace

// The state behind MemFs, shared by the callbacks of its table. Public operations take TreeLock,
// mostly through WithHandle; functions ending in Locked expect the caller to hold it. The mutex is
// not recursive, so an operation that called another operation would deadlock; shared work
// therefore belongs in a Locked function.
class MemFs::Tree {
  public:
    using Listed = std::pair<std::u16string, FileInfo>; // a name and what it names
    // One open of a file or directory. Cleanup ends its share in OpenHandles and its byte-range
    // locks, but the record and its node stay usable until Close removes it. Open fills the first
    // three fields by position, so their order matters.
    struct Handle {
        std::shared_ptr<Node> File; // held until the close, even once unlinked
        std::u16string Path;        // the name it was opened by, through renames
        bool DeleteOnClose = false; // opened with FILE_DELETE_ON_CLOSE
        bool CleanedUp = false;
        uint64_t Position = 0; // after the handle's last read or write
        // The entries as the listing from the first one saw them: later
        // listings resume in that picture, so an entry added or removed
        // meanwhile never shifts the others.
        std::shared_ptr<const std::vector<Listed>> Listing;
    };

    // Set at construction and then only called, so it needs no guarding itself. Operations call it
    // with TreeLock held, so a clock passed in must not call back into the same MemFs.
    std::function<uint64_t()> Now;
    mutable std::mutex TreeLock; // guards everything below
    std::shared_ptr<Node> Root = std::make_shared<Node>();
    HandleTable<Handle> Handles;
    uint64_t VolumeSize = DefaultVolumeSize;
    // A file with two hard links counts once, and one that is unlinked but still open counts
    // nothing. LinkLocked, UnlinkLocked and ResizeLocked keep this sum; a change of Data or Names
    // that goes round them would make the free space wrong.
    uint64_t Used = 0; // data of the files that have a name
    std::u16string Label = u"MEMFS";
    // Only counts up, so the number of a deleted file is not given out again within this tree. The
    // root takes 1.
    uint64_t NextIndexNumber = 1;

    explicit Tree(std::function<uint64_t()> Clock) : Now(Clock ? std::move(Clock) : FileTimeNow) {
        Root->Directory = true;
        Root->Info.IndexNumber = NextIndexNumber++;
        Root->Info.Attributes = FILE_ATTRIBUTE_DIRECTORY;
        // The clock is read once and the value reused for the next line, so the root's four times
        // start out equal.
        Root->Info.CreationTime = Root->Info.LastAccessTime = Now();
        Touch(*Root, Root->Info.CreationTime);
        Root->Security = DefaultSecurity();
    }

    // Runs Do on the handle of Context under the tree's lock;
    // STATUS_INVALID_HANDLE for a context memfs never gave.
    template <typename Body> NTSTATUS WithHandle(uint64_t Context, Body&& Do) {
        // Held for the whole of Do, so the handle and its node cannot change or vanish under it.
        // The reference Do gets is good only until Do returns or removes the handle, as Close does
        // in its last step.
        std::lock_guard Guard(TreeLock);
        Handle* H = Handles.Find(Context);
        return H == nullptr ? STATUS_INVALID_HANDLE : Do(*H);
    }

    // The directory holding Path's last component, and that component
    // (empty for the root).
    NTSTATUS WalkLocked(std::u16string_view Path, Node*& Holder, std::u16string_view& Last) const {
        // For "\a\b\c" the loop steps through a and b, leaving Holder at b and Last as "c". The
        // last component is not looked up, so callers can tell a missing parent from a missing
        // name, and can use the result to create one.
        std::optional<std::vector<std::u16string_view>> Parts = SplitPath(Path);
        if (!Parts) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        Holder = Root.get();
        // Written as I + 1 < size rather than I < size - 1 because the root has no components, and
        // 0 - 1 would wrap to a huge unsigned count.
        for (size_t I = 0; I + 1 < Parts->size(); ++I) {
            auto Child = Holder->Children.find(NameKey((*Parts)[I]));
            // A file in the middle of a path is treated like a missing directory: both give
            // STATUS_OBJECT_PATH_NOT_FOUND.
            if (Child == Holder->Children.end() || !Child->second.File->Directory) {
                return STATUS_OBJECT_PATH_NOT_FOUND;
            }
            Holder = Child->second.File.get();
        }
        Last = Parts->empty() ? std::u16string_view() : Parts->back();
        return STATUS_SUCCESS;
    }

    // Works in three stages: find the node, let PlanOpen judge the request from the node's
    // information, then create, empty or just take the node. The handle is added last, so a
    // refused open leaves no handle behind and no count raised.
    NTSTATUS Open(const OpenRequest& Request, OpenAnswer& Answer) {
        std::lock_guard Guard(TreeLock);
        Node* Holder = nullptr;
        std::u16string_view Last;
        if (NTSTATUS Status = WalkLocked(Request.FileName, Holder, Last); !NT_SUCCESS(Status)) {
            return Status;
        }
        // Null means that the name is free. The root has no entry in any Children map, so an empty
        // last component has to select it here.
        std::shared_ptr<Node> Target = Last.empty() ? Root : nullptr;
        if (auto Found = Holder->Children.find(NameKey(Last));
            !Last.empty() && Found != Holder->Children.end()) {
            Target = Found->second.File;
        }
        // Once a delete is pending, new opens are refused until the last handle is cleaned up. An
        // open of the target's directory is let through because it ends up on the holder, not on
        // the node being deleted.
        if (Target != nullptr && Target->DeletePending && !Request.OpenTargetDirectory) {
            return STATUS_DELETE_PENDING;
        }
        const OpenPlan Plan = PlanOpen(Request, Target != nullptr ? &Target->Info : nullptr);
        // Set before the status is tested, so a refused open reports its outcome as well.
        Answer.Outcome = Plan.Outcome;
        const bool DeleteOnClose = Request.HasOption(FILE_DELETE_ON_CLOSE);
        if (!NT_SUCCESS(Plan.Status)) {
            return Plan.Status;
        }
        // The caller wants the directory that holds the name, whether or not the name exists. This
        // branch comes first so that such an open neither creates nor empties the named file. The
        // root has no holder, hence the refusal.
        if (Request.OpenTargetDirectory) {
            if (Last.empty()) {
                return STATUS_ACCESS_DENIED;
            }
            Target = Holder->shared_from_this();
        } else if (Plan.Creates()) {
            Target = std::make_shared<Node>();
            Target->Directory = Request.HasOption(FILE_DIRECTORY_FILE);
            Target->Info.IndexNumber = NextIndexNumber++;
            Target->Info.Attributes = Plan.Attributes;
            Target->Info.CreationTime = Target->Info.LastAccessTime = Now();
            Touch(*Target, Target->Info.CreationTime);
            const std::span<const uint8_t> Given = Request.Security.SecurityDescriptor;
            // A descriptor that is absent or does not pass the check is replaced by the default
            // instead of failing the create.
            Target->Security = ValidSecurityDescriptor(Given)
                                   ? std::vector<uint8_t>(Given.begin(), Given.end())
                                   : DefaultSecurity();
            // The node is filled in completely before it gets its name. Its data is still empty,
            // so linking it adds nothing to Used; it does touch the holder's times.
            LinkLocked(*Holder, Last, Target);
        } else if (DeleteOnClose && Target->Directory &&
                   (Target == Root || !Target->Children.empty())) {
            // Refused already at the open, because the cleanup has no way to report it.
            // CleanUpLocked still tests for children again, since some may be created while the
            // handle is open.
            return Target == Root ? STATUS_CANNOT_DELETE : STATUS_DIRECTORY_NOT_EMPTY;
        } else if (Plan.Replaces()) {
            // The status can be ignored: ResizeLocked fails only on growth, and this shrinks to 0.
            // Handles already open on the file see the emptied data, as they share the node.
            ResizeLocked(*Target, 0);
            Target->Info.AllocationSize = 0;
            Target->Info.Attributes = Plan.Attributes;
            Touch(*Target, Now());
        }
        Answer.Context =
            Handles.Add(Handle{Target, std::u16string(Request.FileName), DeleteOnClose});
        // Paired with the decrement in CleanUpLocked; the node can be unlinked by a delete only
        // when this count is back to 0.
        ++Target->OpenHandles;
        Answer.Directory = Target->Directory;
        Answer.Info = Target->Info;
        return STATUS_SUCCESS;
    }

    // The bytes stay under the lock until the answer has taken them.
    void ReadInPlace(const ReadRequest& Request, const ReadInPlaceAnswer& Answer) {
        // Answer runs with this lock held and gets a view straight into the file's data, so it
        // must not call an operation of this tree, nor keep the view after it returns.
        std::lock_guard Guard(TreeLock);
        Handle* H = Handles.Find(Request.Context);
        if (H == nullptr) {
            return Answer(STATUS_INVALID_HANDLE, {}, std::nullopt);
        }
        const std::span<const uint8_t> Bytes = H->File->Data;
        // Clamping the offset first keeps the subtraction below from wrapping. With 10 bytes of
        // data, a read of 4 at offset 8 finds 2 bytes and moves the position to 10; a read at 20
        // finds none and ends as STATUS_END_OF_FILE. A directory has no data, so it takes that
        // path too.
        const size_t Offset = std::min<size_t>(Request.Offset, Bytes.size());
        const auto Found =
            Bytes.subspan(Offset, std::min<size_t>(Request.Length, Bytes.size() - Offset));
        const uint64_t NewPosition = static_cast<uint64_t>(Request.Offset) + Found.size();
        // Paging reads come from the memory manager or the cache, not from the handle's user, so
        // they leave the position alone.
        H->Position = Request.PagingIo ? H->Position : NewPosition;
        if (!Found.empty()) {
            H->File->Info.LastAccessTime = Now();
        }
        Answer(Found.empty() ? STATUS_END_OF_FILE : STATUS_SUCCESS, Found, NewPosition);
    }

    NTSTATUS Write(const WriteRequest& Request, WriteAnswer& Answer) {
        return WithHandle(Request.Context, [&](Handle& H) {
            Node& N = *H.File;
            if (N.Directory) {
                return STATUS_INVALID_DEVICE_REQUEST;
            }
            // Writing to the end takes precedence over the current position, which takes
            // precedence over the explicit offset. The end is read under the lock, so two appends
            // cannot land on the same bytes.
            const uint64_t Offset = Request.WriteToEndOfFile    ? N.Data.size()
                                    : Request.AtCurrentPosition ? H.Position
                                                                : Request.Offset;
            uint64_t Stored = Request.Data.size();
            // For a file of 5000 bytes, a paging write of 4096 bytes at 4096 stores 904. One that
            // starts at or past the end stores none.
            if (Request.PagingIo) {
                // Whole pages: the rest of the last page past the end of the file
                // is never stored (only a size change moves the end).
                Stored = Offset >= N.Data.size() ? 0 : std::min(Stored, N.Data.size() - Offset);
            }
            const uint64_t End = Offset + Stored;
            // Growth comes before the copy, so a full volume refuses the write with the data
            // unchanged. When the write starts past the old end, the resize fills the gap with
            // zeros.
            if (End > N.Data.size()) {
                if (NTSTATUS Status = ResizeLocked(N, End); !NT_SUCCESS(Status)) {
                    return Status;
                }
            }
            N.Info.AllocationSize = std::max(N.Info.AllocationSize, End);
            std::copy_n(Request.Data.begin(), Stored,
                        N.Data.begin() + static_cast<ptrdiff_t>(Offset));
            Touch(N, Now());
            N.Info.Attributes |= FILE_ATTRIBUTE_ARCHIVE;
            Answer.BytesWritten = static_cast<uint32_t>(Stored);
            Answer.NewPosition = End;
            H.Position = Request.PagingIo ? H.Position : End;
            return STATUS_SUCCESS;
        });
    }

    // Gives a file Size bytes (new ones zero); STATUS_DISK_FULL, with
    // nothing changed, when the volume has no room for the growth.
    NTSTATUS ResizeLocked(Node& N, uint64_t Size) {
        const uint64_t Had = N.Data.size();
        // A file without a name counts no more, but cannot outgrow the room
        // the volume has either.
        if (Size > Had && Size - Had > VolumeSize - std::min(Used, VolumeSize)) {
            return STATUS_DISK_FULL;
        }
        N.Data.resize(Size);
        N.Info.FileSize = Size;
        if (!N.Names.empty()) {
            Used = Used - Had + Size;
        }
        return STATUS_SUCCESS;
    }

    // Adds one name to a file in both directions: the directory's entry owns the node, while the
    // node's Names hold a plain pointer back. That pointer stays good because a directory with
    // entries is not unlinked by a delete. Callers make sure the key is free, since an entry
    // overwritten here would keep its stale name.
    void LinkLocked(Node& Directory, std::u16string_view Name, std::shared_ptr<Node> File) {
        std::u16string Key = NameKey(Name);
        // Must be asked before the name is added: only the first name brings the file's data into
        // Used, so a second hard link costs nothing.
        if (File->Names.empty()) {
            Used += File->Data.size();
        }
        File->Names.emplace_back(&Directory, Key);
        Directory.Children.insert_or_assign(std::move(Key), Entry{std::u16string(Name), File});
        Touch(Directory, Now());
    }

    // Undoes LinkLocked. The key must exist, as the lookup is not tested, and must be the caller's
    // own copy: it is compared again after the map entry is gone.
    void UnlinkLocked(Node& Directory, const std::u16string& Key) {
        auto Found = Directory.Children.find(Key);
        // Moved out before the erase so that the node outlives its entry, even if the entry held
        // the last reference.
        std::shared_ptr<Node> File = std::move(Found->second.File);
        Directory.Children.erase(Found);
        std::erase_if(File->Names,
                      [&](const auto& N) { return N.first == &Directory && N.second == Key; });
        if (File->Names.empty()) {
            Used -= File->Data.size(); // its last name: its data no longer counts
        }
        Touch(Directory, Now());
    }

    // The name a handle stands for: the one it was opened by while its file
    // has it, else the file's first; no directory when it has none left.
    std::pair<Node*, std::u16string> HandleNameLocked(const Handle& H) const {
        Node* Holder = nullptr;
        std::u16string_view Last;
        if (NT_SUCCESS(WalkLocked(H.Path, Holder, Last)) && !Last.empty()) {
            auto Found = Holder->Children.find(NameKey(Last));
            // Finding the path is not enough: the name may have been removed and given to another
            // file since, so the node itself is compared. For a file opened as "\a", also linked
            // as "\b" and then stripped of "\a", the answer is "\b".
            if (Found != Holder->Children.end() && Found->second.File == H.File) {
                return {Holder, Found->first};
            }
        }
        return H.File->Names.empty() ? std::pair<Node*, std::u16string>() : H.File->Names.front();
    }

    // Ends the handle's use of the file. With two handles, cleaning up the one with DeleteOnClose
    // only marks the node; the unlink happens when the second goes, under the name that second
    // handle stands for.
    void CleanUpLocked(Handle& H, uint64_t Context) {
        H.CleanedUp = true;
        Node& N = *H.File;
        N.Locks.Release(Context);
        --N.OpenHandles;
        N.DeletePending = N.DeletePending || H.DeleteOnClose;
        if (N.OpenHandles != 0 || !N.DeletePending) {
            return;
        }
        // A file with other names stays under those; a directory that files
        // were created in since stays, and so do they.
        N.DeletePending = false;
        if (auto [Directory, Key] = HandleNameLocked(H);
            Directory != nullptr && N.Children.empty()) {
            UnlinkLocked(*Directory, Key);
        }
    }

    NTSTATUS Cleanup(const HandleRequest& Request) {
        return WithHandle(Request.Context, [&](Handle& H) {
            // A second cleanup would lower OpenHandles twice and could delete a file that others
            // still have open.
            if (H.CleanedUp) {
                return STATUS_INVALID_HANDLE;
            }
            H.DeleteOnClose = H.DeleteOnClose || Request.DeleteOnClose;
            CleanUpLocked(H, Request.Context);
            return STATUS_SUCCESS;
        });
    }

    void Close(const HandleRequest& Request) {
        WithHandle(Request.Context, [&](Handle& H) {
            if (!H.CleanedUp) {
                CleanUpLocked(H,
                              Request.Context); // the driver dropped the handle without its cleanup
            }
            // Destroys the handle H refers to, so nothing may use H after this. If the file has no
            // name left and no other handle, its node and data go with it.
            Handles.Remove(Request.Context);
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS GetFileInformation(const FileInformationRequest& Request, FileInformation& Answer) {
        return WithHandle(Request.Context, [&](Handle& H) {
            Answer.Info = H.File->Info;
            // A file unlinked while still open has no name left on the volume.
            Answer.NumberOfLinks =
                H.File->Directory ? 1 : static_cast<uint32_t>(H.File->Names.size());
            Answer.DeletePending = H.File->DeletePending;
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS QueryVolume(const VolumeRequest&, VolumeInfo& Info) {
        std::lock_guard Guard(TreeLock);
        Info.TotalBytes = VolumeSize;
        Info.FreeBytes = VolumeSize - std::min(Used, VolumeSize);
        Info.Label = Label;
        // Drops the low 16 bits of the time and keeps the next 32: 0x0123456789ABCDEF gives
        // 0x456789AB.
        Info.SerialNumber = static_cast<uint32_t>(Root->Info.CreationTime >> 16);
        Info.CreationTime = Root->Info.CreationTime;
        Info.FileSystemName = u"MEMFS";
        Info.FileSystemAttributes =
            FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS;
        return STATUS_SUCCESS;
    }

    NTSTATUS GetSecurity(const SecurityRequest& Request, std::vector<uint8_t>& Descriptor) {
        return WithHandle(Request.Context, [&](Handle& H) {
            Descriptor = H.File->Security;
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS SetSecurity(const SecurityRequest& Request, std::span<const uint8_t> Descriptor) {
        return WithHandle(Request.Context, [&](Handle& H) {
            // The merge works on a result of its own, which replaces the stored descriptor only on
            // success. Data is not touched, so the change time moves but the write time does not.
            auto Merged =
                MergeSecurityParts(H.File->Security, Request.SecurityInformation, Descriptor);
            if (!Merged) {
                return STATUS_INVALID_SECURITY_DESCR;
            }
            H.File->Security = std::move(*Merged);
            H.File->Info.ChangeTime = Now();
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS ListDirectory(const ListDirectoryRequest& Request, const DirectoryFill& Fill) {
        std::shared_ptr<const std::vector<Listed>> Entries;
        NTSTATUS Status = WithHandle(Request.Context, [&](Handle& H) {
            if (!H.File->Directory) {
                return STATUS_INVALID_PARAMETER;
            }
            // Start 0 takes a new picture of the directory; a later start resumes by index in the
            // old one. If 3 of 5 entries fitted, the next request starts at 3 and gets the fourth,
            // even if the first was deleted meanwhile.
            if (Request.Start == 0 || H.Listing == nullptr) {
                auto Fresh = std::make_shared<std::vector<Listed>>();
                for (const auto& [Key, E] : H.File->Children) {
                    Fresh->emplace_back(E.Name, E.File->Info);
                }
                H.Listing = std::move(Fresh);
            }
            // This shared reference keeps the picture alive after the lock is released, even if
            // another thread restarts the listing or closes the handle.
            Entries = H.Listing;
            return STATUS_SUCCESS;
        });
        // The picture is the handle's own: the library lays it out unlocked.
        for (size_t I = Request.Start; NT_SUCCESS(Status) && I < Entries->size(); ++I) {
            if (!Fill(DirectoryEntry{(*Entries)[I].first, (*Entries)[I].second})) {
                break;
            }
        }
        return Status;
    }

    NTSTATUS SetBasic(const SetBasicRequest& Request) {
        return WithHandle(Request.Context, [&](Handle& H) {
            FileInfo& Info = H.File->Info;
            Info.CreationTime = Request.CreationTime.value_or(Info.CreationTime);
            Info.LastAccessTime = Request.LastAccessTime.value_or(Info.LastAccessTime);
            Info.LastWriteTime = Request.LastWriteTime.value_or(Info.LastWriteTime);
            // Unlike the other times, which keep their value when not given, this one moves to
            // now, because changing attributes or times is itself a change.
            Info.ChangeTime = Request.ChangeTime.value_or(Now());
            if (Request.Attributes) {
                // NORMAL stands for the absence of other attributes, so it is not stored. The
                // directory bit is outside the settable flags; it is put back for directories, so
                // a caller can neither set nor clear it.
                const uint32_t Kept = *Request.Attributes & FILE_ATTRIBUTE_VALID_SET_FLAGS &
                                      ~static_cast<uint32_t>(FILE_ATTRIBUTE_NORMAL);
                Info.Attributes = H.File->Directory ? (Kept & ~FILE_ATTRIBUTE_TEMPORARY) |
                                                          FILE_ATTRIBUTE_DIRECTORY
                                                    : Kept;
            }
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS SetSize(const SetSizeRequest& Request) {
        return WithHandle(Request.Context, [&](Handle& H) {
            Node& N = *H.File;
            const uint64_t Old = N.Data.size();
            const bool EndOfFile = Request.What == SetSizeRequest::Kind::EndOfFile;
            if (N.Directory) {
                return STATUS_INVALID_DEVICE_REQUEST;
            }
            // A reservation is not counted in Used, so it is only held against the size of the
            // whole volume. A new end of file is checked against the free room by ResizeLocked
            // instead.
            if (!EndOfFile && Request.Size > VolumeSize) {
                return STATUS_DISK_FULL; // no room the volume could keep
            }
            // An allocation size only cuts the data that lies past it.
            if (EndOfFile || Request.Size < Old) {
                if (NTSTATUS Status = ResizeLocked(N, Request.Size); !NT_SUCCESS(Status)) {
                    return Status;
                }
            }
            // With 100 bytes of data, an end of file of 200 raises the allocation to at least 200,
            // and one of 50 cuts it to 50. An allocation size of 4096 leaves the data alone, and
            // one of 60 cuts both to 60.
            N.Info.AllocationSize = EndOfFile && Request.Size >= Old
                                        ? std::max(N.Info.AllocationSize, Request.Size)
                                        : Request.Size;
            Touch(N, Now());
            return STATUS_SUCCESS;
        });
    }

    // Only answers whether a delete may go ahead and marks nothing; the mark comes with the
    // cleanup's DeleteOnClose. Files pass the last test because they have no children.
    NTSTATUS CanDelete(const DeleteRequest& Request) {
        return WithHandle(Request.Context, [&](Handle& H) {
            if (H.File == Root || (H.File->Info.Attributes & FILE_ATTRIBUTE_READONLY) != 0) {
                return STATUS_CANNOT_DELETE;
            }
            return H.File->Children.empty() ? STATUS_SUCCESS : STATUS_DIRECTORY_NOT_EMPTY;
        });
    }

    // Renames the handle's name or, with MakeLink, adds another one. The checks come first and the
    // changes after, so a refusal leaves the tree as it was.
    NTSTATUS NameChange(const RenameRequest& Request, bool MakeLink) {
        return WithHandle(Request.Context, [&](Handle& H) {
            const std::shared_ptr<Node> File = H.File;
            const auto [FromDirectory, FromKey] = HandleNameLocked(H);
            // Tested before the missing name below, because the root has no name either and would
            // otherwise be reported as pending deletion.
            if (File == Root) {
                return STATUS_ACCESS_DENIED;
            }
            if (FromDirectory == nullptr) {
                return STATUS_DELETE_PENDING; // its last name is gone already
            }
            if (MakeLink && File->Directory) {
                return STATUS_FILE_IS_A_DIRECTORY;
            }
            Node* To = nullptr;
            std::u16string_view Last;
            const NTSTATUS Walked = WalkLocked(Request.NewFileName, To, Last);
            if (!NT_SUCCESS(Walked) || Last.empty()) {
                return NT_SUCCESS(Walked) ? STATUS_OBJECT_NAME_INVALID : Walked; // not the root
            }
            // A directory cannot move into itself or below itself.
            for (const Node* At = To; At != nullptr;
                 At = At->Names.empty() ? nullptr : At->Names.front().first) {
                if (At == File.get()) {
                    return STATUS_INVALID_PARAMETER;
                }
            }
            const std::u16string Key = NameKey(Last);
            auto Taken = To->Children.find(Key);
            const bool Own = Taken != To->Children.end() && Taken->second.File == File;
            if (Taken != To->Children.end() && !Own) {
                // Nothing of the target is touched before every check passed.
                const Node& Other = *Taken->second.File;
                // Only an unopened, writable file may be replaced, and only on request. Handles
                // already cleaned up do not count as open.
                if (Other.Directory || Other.OpenHandles != 0 || !Request.ReplaceIfExists ||
                    (Other.Info.Attributes & FILE_ATTRIBUTE_READONLY) != 0) {
                    return Request.ReplaceIfExists ? STATUS_ACCESS_DENIED
                                                   : STATUS_OBJECT_NAME_COLLISION;
                }
                // Invalidates Taken, which is why Own was worked out before.
                UnlinkLocked(*To, Key);
            }
            if (Own && MakeLink) {
                return STATUS_SUCCESS; // it has that name already
            }
            if (!MakeLink) {
                // If this was the only name, the file's data leaves Used here and comes back with
                // the link below, so a rename leaves the total unchanged. The handle keeps the
                // node alive in between.
                UnlinkLocked(*FromDirectory, FromKey);
            }
            // Onto another of its own names, the handle's name just goes;
            // onto the same one, it comes back in the new case.
            if (!Own || (To == FromDirectory && Key == FromKey)) {
                LinkLocked(*To, Last, File);
            }
            File->Info.ChangeTime = Now();
            if (!MakeLink) {
                // Handles of the old name, and of everything below a renamed
                // directory, now stand for the new one.
                const std::u16string Old = H.Path;
                for (auto& [Context, Other] : Handles) {
                    if (auto Renamed = RenamedPath(Other.Path, Old, Request.NewFileName)) {
                        Other.Path = std::move(*Renamed);
                    }
                }
            }
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS Flush(const HandleRequest& Request) {
        // The lookup still matters: an unknown context gets STATUS_INVALID_HANDLE, not success.
        return WithHandle(Request.Context, [](Handle&) { return STATUS_SUCCESS; });
    }

    NTSTATUS Lock(const LockRequest& Request) {
        return WithHandle(Request.Context, [&](Handle& H) {
            // Locks belong to the node, so handles of the same file meet in one table whatever
            // name they were opened by. CleanUpLocked releases those of its context.
            return H.File->Directory ? STATUS_INVALID_PARAMETER : H.File->Locks.Lock(Request);
        });
    }

    NTSTATUS Unlock(const UnlockRequest& Request) {
        return WithHandle(Request.Context,
                          [&](Handle& H) { return H.File->Locks.Unlock(Request); });
    }
};

MemFs::MemFs(std::function<uint64_t()> Now) : State(std::make_shared<Tree>(std::move(Now))) {}

// Each callback holds its own reference to the tree, so the table keeps working after the MemFs
// that made it is gone. The arguments are passed on as the caller's own objects, which is how the
// answers get back.
FileSystem MemFs::Table() {
    FileSystem T;
    T.Open = [S = State](auto&&... A) { return S->Open(A...); };
    T.ReadInPlace = [S = State](auto&&... A) { S->ReadInPlace(A...); };
    T.Write = [S = State](auto&&... A) { return S->Write(A...); };
    T.Cleanup = [S = State](auto&&... A) { return S->Cleanup(A...); };
    T.Close = [S = State](auto&&... A) { S->Close(A...); };
    T.GetFileInformation = [S = State](auto&&... A) { return S->GetFileInformation(A...); };
    T.QueryVolume = [S = State](auto&&... A) { return S->QueryVolume(A...); };
    T.GetSecurity = [S = State](auto&&... A) { return S->GetSecurity(A...); };
    T.SetSecurity = [S = State](auto&&... A) { return S->SetSecurity(A...); };
    T.ListDirectory = [S = State](auto&&... A) { return S->ListDirectory(A...); };
    T.Flush = [S = State](auto&&... A) { return S->Flush(A...); };
    T.Lock = [S = State](auto&&... A) { return S->Lock(A...); };
    T.Unlock = [S = State](auto&&... A) { return S->Unlock(A...); };
    T.SetBasic = [S = State](auto&&... A) { return S->SetBasic(A...); };
    T.SetSize = [S = State](auto&&... A) { return S->SetSize(A...); };
    T.CanDelete = [S = State](auto&&... A) { return S->CanDelete(A...); };
    T.Rename = [S = State](auto&&... A) { return S->NameChange(A..., false); };
    T.Link = [S = State](auto&&... A) { return S->NameChange(A..., true); };
    return T;
}

// Look runs under the lock: it must not call the table or another method of this object, and the
// node reference is protected only until it returns.
void MemFs::Inspect(const std::function<void(const Node& Root, uint64_t Used)>& Look) const {
    std::lock_guard Guard(State->TreeLock);
    Look(*State->Root, State->Used);
}

void MemFs::SetVolumeSize(uint64_t Bytes) {
    std::lock_guard Guard(State->TreeLock);
    // May fall below what is in use. Nothing is deleted then: QueryVolume reports 0 free bytes and
    // growth is refused until enough data is gone.
    State->VolumeSize = Bytes;
}

void MemFs::SetLabel(std::u16string Label) {
    std::lock_guard Guard(State->TreeLock);
    State->Label = std::move(Label);
}

} // namespace tarvo::memfs

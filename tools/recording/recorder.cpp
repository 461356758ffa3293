// The recorder's forwarding table. Each operation is handed on first and
// recorded after, with the recorder's own lock, which is never held while
// the inner file system runs (a listing calls back into the library).
#include "recording/recorder.h"

namespace tarvo::recording {

namespace {

// Picks the context out of an operation's arguments, whatever follows the first. It lets Counted
// wrap operations of different shapes, as long as each takes first a request with a Context field.
template <typename First, typename... More>
uint64_t ContextOf(const First& Request, const More&...) {
    return Request.Context;
}

} // namespace

// The counter is chosen by a pointer to member, so one function serves every kind of request. An
// unknown context raises two counters: a read naming one adds 1 to Reads and 1 to UnknownHandles.
// The name is returned as a copy because a rename or close may change the entry once the lock is
// released.
std::u16string Recorder::Saw(uint64_t Counters::*Counter, uint64_t Context) {
    std::lock_guard Guard(Lock);
    ++(Seen.*Counter);
    auto Found = Contexts.find(Context);
    if (Found == Contexts.end()) {
        ++Seen.UnknownHandles;
        return {};
    }
    return Found->second.Path;
}

// The caller already holds Lock. The mutex is not recursive, so taking it here would deadlock.
void Recorder::Record(Event E) {
    if (JournalEntries == 0) {
        return;
    }
    // Drops the oldest event to make room: with room for 3 and A, B, C kept, D leaves B, C, D.
    // Testing for equality is enough because KeepJournal trims the list whenever it lowers the
    // limit.
    if (Events.size() == JournalEntries) {
        Events.erase(Events.begin());
    }
    Events.push_back(std::move(E));
}

// The wrapper counts the request before handing it on, so refused ones count too, and it leaves no
// journal entry. It keeps its own copy of Op but also this, so a table must not be used after its
// recorder is gone.
template <typename Result, typename... Args>
std::function<Result(Args...)> Recorder::Counted(uint64_t Counters::*Counter,
                                                 const std::function<Result(Args...)>& Op) {
    if (!Op) {
        return {};
    }
    return [this, Counter, Op](Args... A) -> Result {
        Saw(Counter, ContextOf(A...));
        return Op(A...);
    };
}

// Like Counted, but the wrapper also journals the outcome, and with Renames it keeps the names in
// Contexts current. The flag is a template argument because only a rename request needs to have
// NewFileName; if constexpr leaves that code out for the others.
template <bool Renames, typename Request>
std::function<NTSTATUS(const Request&)>
Recorder::Set(const std::function<NTSTATUS(const Request&)>& Op) {
    if (!Op) {
        return {};
    }
    return [this, Op](const Request& R) {
        Saw(&Counters::InformationSets, R.Context);
        const NTSTATUS Status = Op(R);
        // Taken only after Op has returned. Saw took and released the same lock earlier, so the
        // two never nest.
        std::lock_guard Guard(Lock);
        if constexpr (Renames) {
            if (NT_SUCCESS(Status)) {
                ++Seen.Renames;
                // Goes over all open contexts, not just the one that asked, since a rename can
                // change the names of other handles as well. RenamedPath decides for each whether
                // its name changes and to what; a handle it gives nothing for keeps its name.
                for (auto& [Context, Handle] : Contexts) {
                    if (auto Renamed = RenamedPath(Handle.Path, R.FileName, R.NewFileName)) {
                        Handle.Path = std::move(*Renamed);
                    }
                }
            }
        }
        // The event carries the name from the request, so a rename is journaled under the old name
        // even though the contexts already have the new one.
        Record({Event::Kind::SetInformation, std::u16string(R.FileName), Status});
        return Status;
    };
}

FileSystem Recorder::Table() {
    // Starts from a copy, so an operation that is not replaced below goes straight to the inner
    // file system, uncounted.
    FileSystem T = Inner;
    if (Inner.Open) {
        T.Open = [this](const OpenRequest& R, OpenAnswer& A) {
            const NTSTATUS Status = Inner.Open(R, A);
            std::lock_guard Guard(Lock);
            ++Seen.Opens;
            if (NT_SUCCESS(Status)) {
                // Assigning replaces an entry already under this value, so a context given out
                // again starts with the new name and not cleaned up.
                Contexts[A.Context] = Opened{std::u16string(R.FileName)};
                Seen.Created += A.Outcome == FILE_CREATED;
            }
            Record({Event::Kind::Open, std::u16string(R.FileName), Status, A.Outcome, A.Directory});
            return Status;
        };
    }
    if (Inner.Read) {
        T.Read = [this](const ReadRequest& R, std::span<uint8_t> Data, ReadAnswer& A) {
            // The name is looked up before the read runs, so the event shows what the handle was
            // called when the request came in.
            Event E{Event::Kind::Read, Saw(&Counters::Reads, R.Context)};
            E.Status = Inner.Read(R, Data, A);
            E.Offset = R.Offset;
            E.Length = R.Length;
            E.Done = A.BytesRead;
            E.PagingIo = R.PagingIo;
            std::lock_guard Guard(Lock);
            Record(E);
            return E.Status;
        };
    }
    if (Inner.ReadInPlace) {
        T.ReadInPlace = [this](const ReadRequest& R, const ReadInPlaceAnswer& Answer) {
            Event E{Event::Kind::Read, Saw(&Counters::Reads, R.Context)};
            E.Offset = R.Offset;
            E.Length = R.Length;
            E.PagingIo = R.PagingIo;
            // The callback writes to E by reference, so the inner file system has to answer before
            // ReadInPlace returns. The event is recorded after that, once Answer has used the
            // bytes.
            Inner.ReadInPlace(R, [&](NTSTATUS Status, std::span<const uint8_t> Bytes,
                                     std::optional<uint64_t> NewPosition) {
                E.Status = Status;
                E.Done = static_cast<uint32_t>(Bytes.size());
                Answer(Status, Bytes, NewPosition);
            });
            std::lock_guard Guard(Lock);
            Record(E);
        };
    }
    if (Inner.Write) {
        T.Write = [this](const WriteRequest& R, WriteAnswer& A) {
            Event E{Event::Kind::Write, Saw(&Counters::Writes, R.Context)};
            E.Status = Inner.Write(R, A);
            E.Length = static_cast<uint32_t>(R.Data.size());
            E.Done = A.BytesWritten;
            // A successful write that reports a new position is placed by counting back from its
            // end: position 5000 after 1000 bytes gives offset 4000. This shows where the data
            // went even when the requested offset was not a plain position. Otherwise the
            // requested offset stands.
            E.Offset = NT_SUCCESS(E.Status) && A.NewPosition
                           ? static_cast<int64_t>(*A.NewPosition - A.BytesWritten)
                           : R.Offset;
            E.PagingIo = R.PagingIo;
            std::lock_guard Guard(Lock);
            Record(E);
            return E.Status;
        };
    }
    if (Inner.Cleanup) {
        T.Cleanup = [this](const HandleRequest& R) {
            const NTSTATUS Status = Inner.Cleanup(R);
            std::lock_guard Guard(Lock);
            ++Seen.Cleanups;
            auto Found = Contexts.find(R.Context);
            std::u16string Path;
            // The entry stays until the close, marked so that a second cleanup counts as an
            // unknown handle and is journaled without a name.
            if (Found == Contexts.end() || Found->second.CleanedUp) {
                ++Seen.UnknownHandles;
            } else {
                Found->second.CleanedUp = true;
                Path = Found->second.Path;
            }
            Record({Event::Kind::Cleanup, std::move(Path), Status, 0, R.Directory});
            return Status;
        };
    }
    if (Inner.Close) {
        T.Close = [this](const HandleRequest& R) {
            Inner.Close(R);
            std::lock_guard Guard(Lock);
            ++Seen.Closes;
            auto Found = Contexts.find(R.Context);
            if (Found == Contexts.end()) {
                ++Seen.UnknownHandles;
                Record({Event::Kind::Close, {}, STATUS_INVALID_HANDLE, 0, R.Directory});
                return;
            }
            // The path is moved out before the entry is erased, since Found is no longer valid
            // afterwards.
            Record({Event::Kind::Close, std::move(Found->second.Path), STATUS_SUCCESS, 0,
                    R.Directory});
            Contexts.erase(Found);
        };
    }
    if (Inner.QueryVolume) {
        // Also asked on opens of the volume itself, which have no context.
        T.QueryVolume = [this](const VolumeRequest& R, VolumeInfo& Info) {
            {
                // The inner scope releases the lock before the inner file system is called.
                std::lock_guard Guard(Lock);
                ++Seen.VolumeQueries;
            }
            return Inner.QueryVolume(R, Info);
        };
    }
    T.GetFileInformation = Counted(&Counters::InformationQueries, Inner.GetFileInformation);
    T.GetSecurity = Counted(&Counters::SecurityQueries, Inner.GetSecurity);
    T.SetSecurity = Counted(&Counters::SecuritySets, Inner.SetSecurity);
    T.ListDirectory = Counted(&Counters::Listings, Inner.ListDirectory);
    T.Flush = Counted(&Counters::Flushes, Inner.Flush);
    T.Lock = Counted(&Counters::Locks, Inner.Lock);
    T.Unlock = Counted(&Counters::Unlocks, Inner.Unlock);
    // These five share the InformationSets counter. Only Rename passes true, and so only it also
    // counts in Renames and moves names.
    T.SetBasic = Set<false>(Inner.SetBasic);
    T.SetSize = Set<false>(Inner.SetSize);
    T.CanDelete = Set<false>(Inner.CanDelete);
    T.Rename = Set<true>(Inner.Rename);
    T.Link = Set<false>(Inner.Link);
    return T;
}

Counters Recorder::Stats() const {
    std::lock_guard Guard(Lock);
    Counters Now = Seen;
    // Seen.OpenContexts is not kept up to date elsewhere; the figure is taken from the map in this
    // copy.
    Now.OpenContexts = Contexts.size();
    return Now;
}

// Zero empties the journal and stops recording. Counters and open contexts are not touched, so the
// journal can be restarted in the middle of a session.
void Recorder::KeepJournal(size_t Entries) {
    std::lock_guard Guard(Lock);
    JournalEntries = Entries;
    while (Events.size() > Entries) {
        Events.erase(Events.begin());
    }
}

std::vector<Event> Recorder::Journal() const {
    std::lock_guard Guard(Lock);
    return Events;
}

} // namespace tarvo::recording

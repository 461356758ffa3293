// Change reports: the checks that give an author a clear status before
// anything travels, the NOTIFY_PATH_RECORD layout, and the reporter's handle.
#include "service/change_reporter.h"

#include <cstring>

#include "channel/protocol.h"
#include "service/native_calls.h"

namespace tarvo::service {

namespace {

constexpr uint32_t KnownChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                  FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                  FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_LAST_ACCESS |
                                  FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_SECURITY;

// The record's Length is 16 bits of bytes.
static_assert(ChangeReporter::MaximumPathLength * sizeof(char16_t) <= MAXUSHORT);

} // namespace

// The checks run in the order path, length, action, change, and the first that fails decides the
// status. It touches no shared state, so it can run without a lock.
Outcome<std::vector<UCHAR>> EncodeChangeReport(std::u16string_view Path, ChangeAction Action,
                                               Changed What) {
    // The empty test must come first: front() on an empty view is undefined.
    if (Path.empty() || Path.front() != u'\\') {
        return Failure{STATUS_OBJECT_NAME_INVALID,
                       "a change report names its file from the volume root, with a leading "
                       "backslash (\\dir\\a.txt)"};
    }
    if (Path.size() > ChangeReporter::MaximumPathLength) {
        return Failure{STATUS_NAME_TOO_LONG,
                       "a change report's path has " + std::to_string(Path.size()) +
                           " characters; at most " +
                           std::to_string(ChangeReporter::MaximumPathLength) + " fit its record"};
    }
    const auto ActionCode = static_cast<uint32_t>(Action);
    // The action codes are consecutive, so two comparisons cover them all.
    if (ActionCode < FILE_ACTION_ADDED || ActionCode > FILE_ACTION_RENAMED_NEW_NAME) {
        return Failure{STATUS_INVALID_PARAMETER,
                       "unknown change report action " + std::to_string(ActionCode)};
    }
    const auto Filter = static_cast<uint32_t>(What);
    // A zero filter would name no change, and a single bit outside KnownChanges refuses the whole
    // report, even next to known ones.
    if (Filter == 0 || (Filter & ~KnownChanges) != 0) {
        return Failure{STATUS_INVALID_PARAMETER,
                       "a change report names what changed (Changed::...); " + HexText(Filter) +
                           " is not that"};
    }
    const size_t Bytes = Path.size() * sizeof(char16_t);
    // Sized from the offset of Path, not sizeof, so that the struct's own placeholder for the path
    // and any tail padding are not counted. For \a.txt, 6 characters, 12 bytes follow the fixed
    // part, with no terminating NUL.
    std::vector<UCHAR> Record(offsetof(NOTIFY_PATH_RECORD, Path) + Bytes);
    NOTIFY_PATH_RECORD Header{};
    Header.FilterMatch = Filter;
    Header.Action = ActionCode;
    // The cast loses nothing: the length check above and the static_assert keep Bytes within 16
    // bits.
    Header.Length = static_cast<USHORT>(Bytes);
    std::memcpy(Record.data(), &Header, offsetof(NOTIFY_PATH_RECORD, Path));
    std::memcpy(Record.data() + offsetof(NOTIFY_PATH_RECORD, Path), Path.data(), Bytes);
    return Record;
}

VolumeChangeReporter::~VolumeChangeReporter() {
    Close();
}

// The record is built before the lock is taken, so a malformed report gets its own status even
// after Close.
NTSTATUS VolumeChangeReporter::Report(std::u16string_view Path, ChangeAction Action, Changed What) {
    Outcome<std::vector<UCHAR>> Record = EncodeChangeReport(Path, Action, What);
    if (!Record) {
        return Record.Error().Status;
    }
    std::lock_guard Guard(Lock);
    if (Closed) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // Taken only after the Closed test, since Process may be gone once Close has returned.
    // Declared after Guard, it is released before the lock is.
    std::shared_ptr<void> Acting = native::ActFor(Process);
    if (Handle == nullptr) {
        // Handle is set only on success, so after a failed open the next report tries again.
        HANDLE Opened = nullptr;
        NTSTATUS Status = native::Open(VolumePath + TARVO_NOTIFICATION_FILE_NAME, &Opened);
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
        Handle = Opened;
    }
    // The handle is kept whatever the status, and the lock is held throughout the call, which
    // makes Close wait for it.
    return native::FileSystemControl(Handle, FSCTL_NOTIFY_PATH, Record->data(),
                                     static_cast<ULONG>(Record->size()), nullptr, 0)
        .Status;
}

void VolumeChangeReporter::Close() {
    std::lock_guard Guard(Lock);
    if (Closed) {
        return;
    }
    // A second call, such as the destructor's after an explicit Close, returns above without
    // touching Process.
    Closed = true;
    if (Handle != nullptr) {
        // The handle was opened while acting for Process, so it is closed the same way.
        std::shared_ptr<void> Acting = native::ActFor(Process);
        native::Close(Handle);
        Handle = nullptr;
    }
}

} // namespace tarvo::service

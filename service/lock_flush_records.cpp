// Flush and byte-range lock records → the author's HandleRequest,
// LockRequest and UnlockRequest. A flush record is the fixed part alone and
// decodes as a handle request; its reply, like a cleanup's, carries the
// status and the handle's context. A lock record carries the range, the
// key and the file's name behind its fixed fields, and is checked against
// the record before anything of it is used.
#include <cstring>

#include "service/operation_records.h"

namespace tarvo::service {

namespace {

// The range's last byte lies within 64 bits (a zero length always does).
bool RangeInBounds(uint64_t Offset, uint64_t Length) {
    return Length == 0 || Offset + (Length - 1) >= Offset;
}

} // namespace

Status DecodeLockRecord(const RequestView& Record, DecodedLock& Out) {
    LOCK_REQUEST_PAYLOAD Payload;
    std::memcpy(&Payload, Record.Payload().data(), sizeof(Payload));
    size_t NameAt = TARVO_REQUEST_HEADER_SIZE + TARVO_LOCK_NAME_OFFSET;
    if (Payload.FileNameLength % sizeof(char16_t) != 0 ||
        Payload.FileNameLength > Record.Bytes.size() - NameAt) {
        return Failure{STATUS_INVALID_PARAMETER,
                       "the lock record's name of " + std::to_string(Payload.FileNameLength) +
                           " bytes does not fit its " + std::to_string(Record.Bytes.size()) +
                           "-byte record"};
    }
    Out.Name.resize(Payload.FileNameLength / sizeof(char16_t));
    std::memcpy(Out.Name.data(), Record.Bytes.data() + NameAt, Payload.FileNameLength);

    LockRange Range;
    Range.Context = Record.Header.Context;
    Range.FileName = Out.Name;
    Range.Offset = static_cast<uint64_t>(Payload.ByteOffset);
    Range.Length = static_cast<uint64_t>(Payload.LockLength);
    Range.Key = Payload.Key;
    Range.ProcessId = Record.Header.ProcessId;

    UCHAR Minor = Record.Header.MinorFunction;
    bool Ranged = Minor == IRP_MN_LOCK || Minor == IRP_MN_UNLOCK_SINGLE;
    if (Ranged && !RangeInBounds(Range.Offset, Range.Length)) {
        return Failure{STATUS_INVALID_LOCK_RANGE,
                       "the lock range of " + std::to_string(Range.Length) + " bytes at " +
                           std::to_string(Range.Offset) + " ends past the last byte a file has"};
    }
    switch (Minor) {
    case IRP_MN_LOCK:
        Out.IsLock = true;
        static_cast<LockRange&>(Out.Lock) = Range;
        Out.Lock.Exclusive = (Record.Header.Flags & SL_EXCLUSIVE_LOCK) != 0;
        Out.Lock.FailImmediately = (Record.Header.Flags & SL_FAIL_IMMEDIATELY) != 0;
        return Done{};
    case IRP_MN_UNLOCK_SINGLE:
    case IRP_MN_UNLOCK_ALL:
    case IRP_MN_UNLOCK_ALL_BY_KEY:
        Out.IsLock = false;
        static_cast<LockRange&>(Out.Unlock) = Range;
        Out.Unlock.What = Minor == IRP_MN_UNLOCK_SINGLE ? UnlockRequest::Scope::Single
                          : Minor == IRP_MN_UNLOCK_ALL  ? UnlockRequest::Scope::All
                                                        : UnlockRequest::Scope::AllByKey;
        return Done{};
    default:
        return Failure{STATUS_INVALID_DEVICE_REQUEST,
                       "the lock record's minor function " + std::to_string(Minor) +
                           " is none of lock, unlock single, unlock all, unlock all by key"};
    }
}

} // namespace tarvo::service

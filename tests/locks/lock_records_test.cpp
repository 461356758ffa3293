// The lock records the service library decodes for the author's Lock and
// Unlock: every field where the author reads it, and the malformed or
// impossible records refused with their statuses before a callback sees
// them (a name past the record's end, an odd name length, an unknown minor
// function, a range that wraps past 2^64).
#include <gtest/gtest.h>

#include <cstring>

#include "service/operation_records.h"

namespace tarvo_locks_test {
namespace {

using namespace tarvo::service;
using tarvo::UnlockRequest;

// The defaults describe a zero-length lock at offset 0 on \a.txt, so a test sets just the fields
// it is about.
struct LockRecord {
    UCHAR Minor = IRP_MN_LOCK;
    ULONG Flags = 0;
    LONGLONG Offset = 0;
    LONGLONG Length = 0;
    ULONG Key = 0;
    std::u16string Name = u"\\a.txt";
    // The FileNameLength field when it should not be the name's size.
    std::optional<ULONG> NameLengthField;
    // Bytes cut from the record's end.
    size_t Cut = 0;

    // Lays out the fixed part and the name. The buffer starts zeroed, so bytes that no copy
    // reaches stay zero. With the default name, 6 characters of 2 bytes, NameBytes is 12 and the
    // record is TARVO_REQUEST_FIXED_SIZE + 12 bytes long.
    std::vector<UCHAR> Bytes() const {
        ULONG NameBytes = (ULONG)(Name.size() * sizeof(char16_t));
        std::vector<UCHAR> R(TARVO_REQUEST_FIXED_SIZE + NameBytes, 0);
        EVENT_REQUEST H{};
        H.Length = (ULONG)(R.size() - Cut);
        H.MountId = 1;
        H.SerialNumber = 3;
        H.ProcessId = 44;
        H.MajorFunction = IRP_MJ_LOCK_CONTROL;
        H.MinorFunction = Minor;
        H.Flags = Flags;
        H.Context = 0x1234;
        std::memcpy(R.data(), &H, sizeof(H));
        LOCK_REQUEST_PAYLOAD P{};
        P.ByteOffset = Offset;
        P.LockLength = Length;
        P.Key = Key;
        // Replaces only the declared length; the name bytes copied below stay the same. A declared
        // 200 over a 12-byte name thus gives a record that claims more than it holds.
        P.FileNameLength = NameLengthField.value_or(NameBytes);
        std::memcpy(R.data() + TARVO_REQUEST_HEADER_SIZE, &P, sizeof(P));
        std::memcpy(R.data() + TARVO_REQUEST_HEADER_SIZE + TARVO_LOCK_NAME_OFFSET, Name.data(),
                    NameBytes);
        R.resize(R.size() - Cut);
        return R;
    }
};

// Copies the header but only borrows the bytes, so the vector must outlive the view and hold at
// least a whole header. The tests keep it in a named local while they check the result.
RequestView ViewOf(const std::vector<UCHAR>& Bytes) {
    RequestView V;
    std::memcpy(&V.Header, Bytes.data(), sizeof(V.Header));
    V.Bytes = std::span<const UCHAR>(Bytes.data(), Bytes.size());
    return V;
}

TEST(LockRecordTest, ALockAndEachUnlockDecodeWithEveryField) {
    LockRecord Lock;
    Lock.Flags = SL_EXCLUSIVE_LOCK | SL_FAIL_IMMEDIATELY;
    Lock.Offset = 100;
    Lock.Length = 50;
    Lock.Key = 9;
    std::vector<UCHAR> Bytes = Lock.Bytes();
    DecodedLock D;
    ASSERT_TRUE(DecodeLockRecord(ViewOf(Bytes), D));
    ASSERT_TRUE(D.IsLock);
    EXPECT_EQ(D.Lock.Context, 0x1234u);
    EXPECT_EQ(D.Lock.FileName, u"\\a.txt");
    EXPECT_EQ(D.Lock.Offset, 100u);
    EXPECT_EQ(D.Lock.Length, 50u);
    EXPECT_EQ(D.Lock.Key, 9u);
    EXPECT_EQ(D.Lock.ProcessId, 44u);
    EXPECT_TRUE(D.Lock.Exclusive);
    EXPECT_TRUE(D.Lock.FailImmediately);

    struct {
        UCHAR Minor;
        UnlockRequest::Scope Scope;
    } Unlocks[] = {{IRP_MN_UNLOCK_SINGLE, UnlockRequest::Scope::Single},
                   {IRP_MN_UNLOCK_ALL, UnlockRequest::Scope::All},
                   {IRP_MN_UNLOCK_ALL_BY_KEY, UnlockRequest::Scope::AllByKey}};
    for (const auto& U : Unlocks) {
        LockRecord R;
        R.Minor = U.Minor;
        // Offset and length differ, so swapped fields would show. Both are expected back for all
        // three scopes, even those that do not release a single range.
        R.Offset = 7;
        R.Length = 8;
        std::vector<UCHAR> B = R.Bytes();
        DecodedLock Out;
        ASSERT_TRUE(DecodeLockRecord(ViewOf(B), Out));
        EXPECT_FALSE(Out.IsLock);
        EXPECT_EQ(Out.Unlock.What, U.Scope);
        EXPECT_EQ(Out.Unlock.Offset, 7u);
        EXPECT_EQ(Out.Unlock.Length, 8u);
    }
}

struct BadCase {
    const char* What;
    LockRecord Record;
    NTSTATUS Expected; // STATUS_SUCCESS: decodes
};

// Takes a plain function pointer, so the lambdas passed here cannot capture; each changes a fresh
// default record.
LockRecord With(void (*Change)(LockRecord&)) {
    LockRecord R;
    Change(R);
    return R;
}

TEST(LockRecordTest, MalformedAndImpossibleRecordsAreRefusedWithTheirStatuses) {
    // A declared length of 3 lies within the 12 name bytes present, so its being odd is what
    // refuses it. 0xFFFFFFF0 is so near 2^32 that a 32-bit sum with an offset of 16 or more would
    // wrap to a small number and seem to fit.
    const BadCase Cases[] = {
        {"a name running past the record", With([](LockRecord& R) { R.NameLengthField = 200; }),
         STATUS_INVALID_PARAMETER},
        {"a name length beyond any record",
         With([](LockRecord& R) { R.NameLengthField = 0xFFFFFFF0u; }), STATUS_INVALID_PARAMETER},
        {"an odd name length", With([](LockRecord& R) { R.NameLengthField = 3; }),
         STATUS_INVALID_PARAMETER},
        {"an unknown minor function", With([](LockRecord& R) { R.Minor = 9; }),
         STATUS_INVALID_DEVICE_REQUEST},
        {"a lock that wraps past 2^64", With([](LockRecord& R) {
             // Read as unsigned, -16 is 2^64 - 16; adding 17 gives 2^64 + 1, one too many. The
             // case with length 16 ends exactly at 2^64 and must decode.
             R.Offset = -16;
             R.Length = 17;
         }),
         STATUS_INVALID_LOCK_RANGE},
        {"an unlock that wraps past 2^64", With([](LockRecord& R) {
             R.Minor = IRP_MN_UNLOCK_SINGLE;
             R.Offset = -1;
             R.Length = 2;
         }),
         STATUS_INVALID_LOCK_RANGE},
        {"a lock ending at the last byte", With([](LockRecord& R) {
             R.Offset = -16;
             R.Length = 16;
         }),
         STATUS_SUCCESS},
        {"a zero-length lock at the end", With([](LockRecord& R) { R.Offset = -1; }),
         STATUS_SUCCESS},
        {"an unlock-all whose range means nothing", With([](LockRecord& R) {
             // An offset and a length of -1 would wrap if added, so success here shows that an
             // unlock-all is not held to the range check.
             R.Minor = IRP_MN_UNLOCK_ALL;
             R.Offset = -1;
             R.Length = -1;
         }),
         STATUS_SUCCESS},
        {"an empty name", With([](LockRecord& R) { R.Name.clear(); }), STATUS_SUCCESS},
    };
    for (const BadCase& C : Cases) {
        SCOPED_TRACE(C.What);
        std::vector<UCHAR> Bytes = C.Record.Bytes();
        DecodedLock D;
        Status Got = DecodeLockRecord(ViewOf(Bytes), D);
        if (C.Expected == STATUS_SUCCESS) {
            EXPECT_TRUE(Got) << Got.Error().Message;
        } else {
            // Stops the test if the record decoded, since the lines below read the error of a
            // refusal.
            ASSERT_FALSE(Got);
            EXPECT_EQ(Got.Error().Status, C.Expected);
            EXPECT_FALSE(Got.Error().Message.empty());
        }
    }
}

} // namespace
} // namespace tarvo_locks_test

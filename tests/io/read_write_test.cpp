// The I/O manager's side of reads and writes: the offset a request carries
// (the current position of a synchronous file, the position marker passed
// down for an asynchronous one, the end-of-file marker of a write, appends
// of a handle that may only append) and the offsets and lengths it refuses
// before the driver sees them; unbuffered requests out of sector alignment;
// and zero-length and bad buffers.
#include "io_fixture.h"

namespace {

using ReadWriteTest = IoTest;
using iotest::TheState;

// The markers are 64-bit offsets with a high half of all ones, so as signed numbers they are
// negative: -2 for the file's position and -1 for the end of the file. They must be told apart
// from negative offsets that are simply wrong.
constexpr LONGLONG Marker(ULONG Low) {
    return static_cast<LONGLONG>(0xFFFFFFFF00000000ull | Low);
}
constexpr LONGLONG UsePosition = Marker(FILE_USE_FILE_POINTER_POSITION);
constexpr LONGLONG EndOfFile = Marker(FILE_WRITE_TO_END_OF_FILE);
// The largest signed offset, 2^63 - 1.
constexpr LONGLONG Last = 0x7FFFFFFFFFFFFFFFll;

TEST_F(ReadWriteTest, OffsetsAreResolvedOrRefusedBeforeTheDriverSeesThem) {
    HANDLE sync = OpenOrFail(FILE_SYNCHRONOUS_IO_NONALERT);
    HANDLE async = OpenOrFail();
    {
        // The synchronous file's position.
        hosted::ps::Attach as(App);
        PVOID body = nullptr;
        ASSERT_EQ(ObReferenceObjectByHandle(sync, 0, *IoFileObjectType, KernelMode, &body, nullptr),
                  STATUS_SUCCESS);
        // The position is set directly to a value no row passes as an offset, so 777 at the driver
        // can only have come from the file object. The second row expects 777 again, so the first
        // read must not have moved it.
        static_cast<PFILE_OBJECT>(body)->CurrentByteOffset.QuadPart = 777;
        ObfDereferenceObject(body);
    }
    // An offset plus its length may reach Last but not pass it. Last - 8 with 8 bytes ends exactly
    // at Last, while Last - 7 with 8 would end at 2^63, which does not fit. A length of 0 is fine
    // even at Last. The offset -3 lies just below the two markers, so it is an ordinary negative
    // one and is refused.
    struct Case {
        const char* What;
        bool Write;
        bool Synchronous;
        // When false a null pointer is passed, which is not the same as an offset of 0: a
        // synchronous file then uses its position, and an asynchronous one has none to use.
        bool HasOffset;
        LONGLONG Offset;
        ULONG Length;
        NTSTATUS Expected;
        LONGLONG Seen; // the offset the driver sees, when it sees the request
    } cases[] = {
        {"sync, no offset", false, true, false, 0, 8, STATUS_SUCCESS, 777},
        {"sync, position marker", false, true, true, UsePosition, 8, STATUS_SUCCESS, 777},
        {"sync, explicit", false, true, true, 4096, 8, STATUS_SUCCESS, 4096},
        {"async, no offset", false, false, false, 0, 8, STATUS_INVALID_PARAMETER, 0},
        {"async, position marker passed down", false, false, true, UsePosition, 8, STATUS_SUCCESS,
         UsePosition},
        {"read at the end-of-file marker", false, false, true, EndOfFile, 8,
         STATUS_INVALID_PARAMETER, 0},
        {"write at the end-of-file marker", true, false, true, EndOfFile, 8, STATUS_SUCCESS,
         EndOfFile},
        {"sync write at the end-of-file marker", true, true, true, EndOfFile, 8, STATUS_SUCCESS,
         EndOfFile},
        {"negative", false, false, true, -4096, 8, STATUS_INVALID_PARAMETER, 0},
        {"negative write", true, false, true, -3, 8, STATUS_INVALID_PARAMETER, 0},
        {"the last byte", false, false, true, Last - 1, 1, STATUS_SUCCESS, Last - 1},
        {"ends at 2^63 - 1", false, false, true, Last - 8, 8, STATUS_SUCCESS, Last - 8},
        {"wraps past 2^63 - 1", false, false, true, Last - 7, 8, STATUS_INVALID_PARAMETER, 0},
        {"write wraps", true, false, true, Last, 2, STATUS_INVALID_PARAMETER, 0},
        {"zero length at the last offset", false, false, true, Last, 0, STATUS_SUCCESS, Last},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so that a major of 0 afterwards means the driver got nothing. No
        // create, whose code is also 0, happens inside the loop.
        TheState().LastStack = {};
        // Eight bytes cover the longest length in the table.
        UCHAR buffer[8] = {};
        LARGE_INTEGER offset;
        offset.QuadPart = c.Offset;
        IO_STATUS_BLOCK iosb{};
        hosted::ps::Attach as(App);
        HANDLE h = c.Synchronous ? sync : async;
        NTSTATUS status = c.Write ? NtWriteFile(h, nullptr, nullptr, nullptr, &iosb, buffer,
                                                c.Length, c.HasOffset ? &offset : nullptr, nullptr)
                                  : NtReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer,
                                               c.Length, c.HasOffset ? &offset : nullptr, nullptr);
        EXPECT_EQ(status, c.Expected) << c.What;
        if (NT_SUCCESS(c.Expected)) {
            EXPECT_EQ(TheState().LastStack.MajorFunction, c.Write ? IRP_MJ_WRITE : IRP_MJ_READ)
                << c.What;
            // Read and Write keep ByteOffset at the same place in the parameter union, so this one
            // check serves both.
            EXPECT_EQ(TheState().LastStack.Parameters.Read.ByteOffset.QuadPart, c.Seen) << c.What;
        } else {
            EXPECT_EQ(TheState().LastStack.MajorFunction, 0) << c.What << ": never sent";
        }
    }
    Close(sync);
    Close(async);
}

TEST_F(ReadWriteTest, AHandleThatMayOnlyAppendWritesAtTheEnd) {
    HANDLE h = nullptr;
    ASSERT_EQ(Open(&h, u"\\Device\\IoTest", FILE_APPEND_DATA | SYNCHRONIZE), STATUS_SUCCESS);
    UCHAR buffer[4] = {};
    LARGE_INTEGER offset;
    // An offset the append-only handle must not honour: the driver has to see the end-of-file
    // marker instead of 100.
    offset.QuadPart = 100;
    IO_STATUS_BLOCK iosb{};
    {
        hosted::ps::Attach as(App);
        EXPECT_EQ(NtWriteFile(h, nullptr, nullptr, nullptr, &iosb, buffer, 4, &offset, nullptr),
                  STATUS_SUCCESS);
        // The handle was opened without the right to read. The refusal comes before the driver, so
        // LastStack still holds the write for the check below.
        EXPECT_EQ(NtReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, 4, &offset, nullptr),
                  STATUS_ACCESS_DENIED);
    }
    EXPECT_EQ(TheState().LastStack.Parameters.Write.ByteOffset.QuadPart, EndOfFile);
    Close(h);
}

TEST_F(ReadWriteTest, UnbufferedRequestsComeInWholeSectors) {
    HANDLE h = OpenOrFail(FILE_NO_INTERMEDIATE_BUFFERING);
    // Aligned to a sector, so that only the offset and the length can be the reason for a refusal.
    alignas(512) static UCHAR buffer[1024];
    // Both values must be multiples of the 512-byte sector: 100 fails in either place. The
    // position marker is -2, which is no multiple either, but it is passed down as a marker and
    // not measured as an offset.
    struct Case {
        LONGLONG Offset;
        ULONG Length;
        NTSTATUS Expected;
    } cases[] = {
        {512, 512, STATUS_SUCCESS},
        {512, 100, STATUS_INVALID_PARAMETER},
        {100, 512, STATUS_INVALID_PARAMETER},
        {UsePosition, 512, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        LARGE_INTEGER offset;
        offset.QuadPart = c.Offset;
        IO_STATUS_BLOCK iosb{};
        hosted::ps::Attach as(App);
        EXPECT_EQ(
            NtReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, c.Length, &offset, nullptr),
            c.Expected)
            << c.Offset << " " << c.Length;
    }
    Close(h);
}

TEST_F(ReadWriteTest, ZeroLengthAndBadBuffers) {
    HANDLE h = OpenOrFail(FILE_SYNCHRONOUS_IO_NONALERT);
    LARGE_INTEGER offset{};
    IO_STATUS_BLOCK iosb{};
    // Stays in force to the end of the test, so the NtClose below also finds the handle in App's
    // table.
    hosted::ps::Attach as(App);
    // A value no real MDL has, so that null afterwards shows that the driver saw the request and
    // got no MDL with it.
    TheState().LastMdl = reinterpret_cast<PMDL>(1);
    EXPECT_EQ(NtReadFile(h, nullptr, nullptr, nullptr, &iosb, nullptr, 0, &offset, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(TheState().LastMdl, nullptr) << "no buffer, no MDL";
    // The same null buffer is refused once the length is not 0. The bad address comes back as a
    // status, not as an exception in the caller.
    EXPECT_EQ(NtReadFile(h, nullptr, nullptr, nullptr, &iosb, nullptr, 16, &offset, nullptr),
              STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(NtWriteFile(h, nullptr, nullptr, nullptr, &iosb, hosted::user::NoAccessAddress(), 16,
                          &offset, nullptr),
              STATUS_ACCESS_VIOLATION);
    NtClose(h);
}

} // namespace

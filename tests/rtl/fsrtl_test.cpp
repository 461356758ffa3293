// FsRtl basics and debugger output: which exception codes count as
// expected, the filter callback table kept per driver, notify syncs as
// leak-checked objects, the fast-I/O routines declining, and DbgPrint lines.
#include <gtest/gtest.h>

#include "booted.h"
#include "hosted/debugger.h"
#include "hosted/fault.h"
#include "hosted/filter_callbacks.h"
#include "platform/dbg.h"
#include "platform/fsrtl.h"
#include "platform/io.h"
#include "platform/rtl.h"

namespace {

// Exercises small file-system runtime helpers and the debugger's record of printed lines. The
// tests of status codes, fast I/O and header setup need no kernel and run as plain tests. Those
// that register callbacks, create notify syncs or print run on a booted one, where the verifier
// and injected faults can be used. The callback test registers a table, fetches the kept copy and
// calls through it, and the callback passes what it saw back in two globals.
TEST(FsRtl, IsNtstatusExpected) {
    const struct {
        NTSTATUS Status;
        bool Expected;
    } cases[] = {
        {STATUS_DATATYPE_MISALIGNMENT, false},
        {STATUS_ACCESS_VIOLATION, false},
        {STATUS_ILLEGAL_INSTRUCTION, false},
        {STATUS_INSTRUCTION_MISALIGNMENT, false},
        {STATUS_SUCCESS, true},
        {STATUS_INVALID_PARAMETER, true},
        {STATUS_INSUFFICIENT_RESOURCES, true},
        {STATUS_IN_PAGE_ERROR, true},
        {STATUS_INTEGER_DIVIDE_BY_ZERO, true},
        {STATUS_INVALID_USER_BUFFER, true},
    };
    for (const auto& c : cases) {
        // The routine returns a BOOLEAN, so it is compared with 0 to get a bool. The status is
        // printed in hex to make a failing row easy to find.
        EXPECT_EQ(FsRtlIsNtstatusExpected(c.Status) != 0, c.Expected) << std::hex << c.Status;
    }
}

class FsRtlBooted : public Booted {
  protected:
    // Boots first, then clears Driver, which as a plain member starts with no defined value. The
    // callback table is looked up by this object's address.
    void SetUp() override {
        Booted::SetUp();
        memset(&Driver, 0, sizeof(Driver));
        Driver.Type = IO_TYPE_DRIVER;
    }
    DRIVER_OBJECT Driver;
};

// Written by PreAcquire and read by the test. The callback is a plain function pointer and cannot
// capture the test's locals, so globals carry the values.
PFILE_OBJECT SeenFile;
FS_FILTER_SECTION_SYNC_TYPE SeenSync;

NTSTATUS PreAcquire(PFS_FILTER_CALLBACK_DATA Data, PVOID* CompletionContext) {
    SeenFile = Data->FileObject;
    SeenSync = Data->Parameters.AcquireForSectionSynchronization.SyncType;
    *CompletionContext = nullptr;
    // A status other than success, so the test can tell that the value really came from this
    // function.
    return STATUS_FILE_LOCKED_WITH_ONLY_READERS;
}

TEST_F(FsRtlBooted, FilterCallbacksAreKeptPerDriver) {
    EXPECT_EQ(hosted::fsrtl::FilterCallbacks(&Driver), nullptr);
    FS_FILTER_CALLBACKS table{};
    table.SizeOfFsFilterCallbacks = sizeof(table);
    table.PreAcquireForSectionSynchronization = PreAcquire;
    ASSERT_EQ(FsRtlRegisterFileSystemFilterCallbacks(&Driver, &table), STATUS_SUCCESS);
    table.PreAcquireForSectionSynchronization = nullptr; // the kernel keeps its own copy

    const FS_FILTER_CALLBACKS* kept = hosted::fsrtl::FilterCallbacks(&Driver);
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->PreAcquireForSectionSynchronization, PreAcquire);
    // A callback left null in the registered table stays null in the copy, so whoever calls
    // through it must check first.
    EXPECT_EQ(kept->PreAcquireForCcFlush, nullptr);

    FILE_OBJECT file{};
    FS_FILTER_CALLBACK_DATA data{};
    data.SizeOfFsFilterCallbackData = sizeof(data);
    data.Operation = FS_FILTER_ACQUIRE_FOR_SECTION_SYNCHRONIZATION;
    data.FileObject = &file;
    data.Parameters.AcquireForSectionSynchronization.SyncType = SyncTypeCreateSection;
    PVOID context = &data;
    EXPECT_EQ(kept->PreAcquireForSectionSynchronization(&data, &context),
              STATUS_FILE_LOCKED_WITH_ONLY_READERS);
    EXPECT_EQ(SeenFile, &file);
    EXPECT_EQ(SeenSync, SyncTypeCreateSection);

    // Drops the driver's table, after which the lookup gives null as it did before registration.
    // The pointer in kept is not used beyond this point.
    hosted::fsrtl::ForgetFilterCallbacks(&Driver);
    EXPECT_EQ(hosted::fsrtl::FilterCallbacks(&Driver), nullptr);
}

TEST_F(FsRtlBooted, FilterCallbackRegistrationRefusals) {
    FS_FILTER_CALLBACKS table{};
    table.SizeOfFsFilterCallbacks = 8; // no room for any callback
    EXPECT_EQ(FsRtlRegisterFileSystemFilterCallbacks(&Driver, &table), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FsRtlRegisterFileSystemFilterCallbacks(&Driver, nullptr), STATUS_INVALID_PARAMETER);
    // The size is made valid again, so that the injected fault is the only reason left for the
    // next call to fail.
    table.SizeOfFsFilterCallbacks = sizeof(table);
    hosted::fault::FailNth("FsRtlRegisterFileSystemFilterCallbacks", 1,
                           STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(FsRtlRegisterFileSystemFilterCallbacks(&Driver, &table),
              STATUS_INSUFFICIENT_RESOURCES);
    hosted::fault::Reset();
    // None of the three refused calls left a table behind.
    EXPECT_EQ(hosted::fsrtl::FilterCallbacks(&Driver), nullptr);
}

TEST_F(FsRtlBooted, NotifySyncIsLeakChecked) {
    PNOTIFY_SYNC sync = nullptr;
    FsRtlNotifyInitializeSync(&sync);
    ASSERT_NE(sync, nullptr);
    EXPECT_NE(FindingsAbout("notify sync"), "");
    // Takes the address of the pointer, so that it can set the caller's copy to null as well as
    // release the object.
    FsRtlNotifyUninitializeSync(&sync);
    EXPECT_EQ(sync, nullptr);
    EXPECT_EQ(FindingsAbout("notify sync"), "");
}

TEST_F(FsRtlBooted, NotifySyncFailureRaises) {
    hosted::fault::FailNth("FsRtlNotifyInitializeSync", 1, STATUS_INSUFFICIENT_RESOURCES);
    PNOTIFY_SYNC sync = nullptr;
    // Starts as success, so if nothing is raised the check at the end fails.
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        FsRtlNotifyInitializeSync(&sync);
    }
    // The filter value accepts any exception. The routine returns no status, so the raised code is
    // the only way to learn why it failed.
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    SEH_END;
    hosted::fault::Reset();
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sync, nullptr);
}

TEST(FsRtl, FastIoDeclinesWithoutACache) {
    LARGE_INTEGER offset{};
    char buffer[16];
    IO_STATUS_BLOCK status{};
    // A non-null start value that is never followed. It lets the test see that FsRtlMdlReadDev
    // sets the chain to null even though it declines.
    PMDL chain = reinterpret_cast<PMDL>(&status);
    // FALSE means that the fast path did not handle the request, and the caller is expected to
    // send it the ordinary way.
    EXPECT_FALSE(FsRtlCopyRead(nullptr, &offset, 16, TRUE, 0, buffer, &status, nullptr));
    EXPECT_FALSE(FsRtlCopyWrite(nullptr, &offset, 16, TRUE, 0, buffer, &status, nullptr));
    EXPECT_FALSE(FsRtlMdlReadDev(nullptr, &offset, 16, 0, &chain, &status, nullptr));
    EXPECT_EQ(chain, nullptr);
    EXPECT_FALSE(FsRtlPrepareMdlWriteDev(nullptr, &offset, 16, 0, &chain, &status, nullptr));
    EXPECT_FALSE(FsRtlMdlReadCompleteDev(nullptr, nullptr, nullptr));
    EXPECT_FALSE(FsRtlMdlWriteCompleteDev(nullptr, &offset, nullptr, nullptr));
}

TEST(FsRtl, AdvancedHeaderSetup) {
    FSRTL_ADVANCED_FCB_HEADER header{};
    FAST_MUTEX mutex{};
    // Set beforehand to show that the setup adds its own flag to Flags and keeps those already
    // there.
    header.Flags = FSRTL_FLAG_FILE_MODIFIED;
    FsRtlSetupAdvancedHeader(&header, &mutex);
    EXPECT_EQ(header.Flags, FSRTL_FLAG_FILE_MODIFIED | FSRTL_FLAG_ADVANCED_HEADER);
    EXPECT_EQ(header.Flags2, FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS);
    EXPECT_EQ(header.Version, FSRTL_FCB_HEADER_V1);
    EXPECT_EQ(header.FastMutex, &mutex);
    // The zeroed header would not pass this: an empty list head points at itself, so the setup
    // must have initialised it.
    EXPECT_TRUE(IsListEmpty(&header.FilterContexts));
}

using Debugger = Booted;

TEST_F(Debugger, LinesAreKeptAsPrinted) {
    DbgPrint("plain %d\n", 1);
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, 2, "lock %s at %I64x\n", "FlushFcb:351", 0xABCull);
    // Longer than one print may be. The text is cut at DBG_PRINT_MAXIMUM_LENGTH and the rest is
    // lost, not carried over into a further line, so three calls give three lines.
    std::string longText(600, 'x');
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, 0, "%s", longText.c_str());
    auto lines = hosted::debugger::Output();
    ASSERT_EQ(lines.size(), 3u);
    // DbgPrint has no component argument and is filed under the default one.
    EXPECT_EQ(lines[0].ComponentId, static_cast<ULONG>(DPFLTR_DEFAULT_ID));
    EXPECT_EQ(lines[0].Text, "plain 1\n");
    EXPECT_EQ(lines[1].ComponentId, 77u);
    EXPECT_EQ(lines[1].Level, 2u);
    EXPECT_EQ(lines[1].Text, "lock FlushFcb:351 at abc\n");
    EXPECT_EQ(lines[2].Text, std::string(DBG_PRINT_MAXIMUM_LENGTH, 'x'));
    hosted::debugger::Clear();
    EXPECT_TRUE(hosted::debugger::Output().empty());
}

} // namespace

// Directory and information requests through the I/O manager, against the
// directory test driver: change notifications waited for synchronously
// and asynchronously, cancelled, ended by the handle's cleanup, and raced
// by many watchers; the checks of directory queries (classes, fixed
// records, query flags, the search name) and of information queries
// (classes, fixed records, access rights, the classes the I/O manager
// answers itself).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "directory_driver.h"
#include "hosted/kernel.h"
#include "hosted/process.h"
#include "hosted/user.h"
#include "hosted/verifier.h"

namespace {

// Runs native file calls as a user process and checks both ends of them: the status and buffer the
// caller gets, and the counters and last stack location the driver leaves in dirtest::TheState().
// The fixture boots a kernel, loads the driver and creates the process afresh for each test. Open,
// Close and Report attach to that process themselves, so they work both from a bare thread and
// inside a test that is already attached. A test that reports a change from another thread first
// calls WaitParked, because a change reported before the watch is registered would not complete
// it.
class DirectoryTest : public ::testing::Test {
  protected:
    // Old verifier findings are dropped before the boot, so the check in TearDown judges this test
    // alone.
    void SetUp() override {
        hosted::verifier::ClearViolations();
        hosted::Boot();
        ASSERT_EQ(hosted::LoadDriver(u"DirTest", dirtest::DriverEntry, &Driver), STATUS_SUCCESS);
        App = hosted::ps::CreateProcess("app");
    }
    // Takes things down in the reverse order of SetUp: process, driver, kernel. The verifier is
    // asked only after the shutdown, and its findings are then cleared so they do not carry over
    // into the next test.
    void TearDown() override {
        hosted::ps::TerminateProcess(App);
        hosted::ps::ReleaseProcess(App);
        hosted::UnloadDriver(Driver);
        hosted::Shutdown();
        EXPECT_EQ(hosted::verifier::Check(), "");
        hosted::verifier::ClearViolations();
    }

    // Options decides how the handle behaves: FILE_SYNCHRONOUS_IO_NONALERT makes calls on it wait
    // for completion, and 0 lets them return STATUS_PENDING. The default Access includes
    // SYNCHRONIZE, which the synchronous option requires, and through GENERIC_READ the right to
    // list a directory. A failed open is recorded without stopping the test, and the handle is
    // returned as it stands.
    HANDLE Open(const char16_t* Name, ULONG Options,
                ACCESS_MASK Access = GENERIC_READ | SYNCHRONIZE) {
        hosted::ps::Attach As(App);
        UNICODE_STRING Counted;
        Counted.Buffer = const_cast<PWSTR>(Name);
        Counted.Length = Counted.MaximumLength =
            static_cast<USHORT>(std::char_traits<char16_t>::length(Name) * sizeof(WCHAR));
        OBJECT_ATTRIBUTES Attributes;
        InitializeObjectAttributes(&Attributes, &Counted, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK Iosb = {};
        HANDLE Handle = nullptr;
        EXPECT_EQ(NtCreateFile(&Handle, Access, &Attributes, &Iosb, nullptr, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                               Options, nullptr, 0),
                  STATUS_SUCCESS);
        return Handle;
    }

    void Close(HANDLE Handle) {
        hosted::ps::Attach As(App);
        EXPECT_EQ(NtClose(Handle), STATUS_SUCCESS);
    }

    // Reports a change of Name through the driver, as a file system does
    // for a change made through it.
    void Report(const char16_t* Name, ULONG Filter = FILE_NOTIFY_CHANGE_FILE_NAME,
                ULONG Action = FILE_ACTION_ADDED) {
        // Uses a handle of its own on the bare device, so reporting never disturbs the handle
        // under test. Being synchronous, it makes the control call return only when the driver has
        // finished the report.
        HANDLE Handle = Open(u"\\Device\\DirTest", FILE_SYNCHRONOUS_IO_NONALERT);
        // The empty braces zero the whole name, so the copy below needs no terminator of its own
        // as long as Name has at most 119 characters.
        dirtest::ChangeReport R{Filter, Action, {}};
        std::char_traits<char16_t>::copy(R.Name, Name, std::char_traits<char16_t>::length(Name));
        hosted::ps::Attach As(App);
        IO_STATUS_BLOCK Iosb = {};
        EXPECT_EQ(NtDeviceIoControlFile(Handle, nullptr, nullptr, nullptr, &Iosb,
                                        dirtest::IoctlReport, &R, sizeof(R), nullptr, 0),
                  STATUS_SUCCESS);
        NtClose(Handle);
    }

    // N is a total since the driver was loaded, not the number of watches still waiting, because
    // the driver only ever adds to the counter. A second watch in the same test would need
    // WaitParked(2), even if the first had already completed.
    void WaitParked(int N) {
        while (dirtest::TheState().NotifiesParked.load() < N) {
            std::this_thread::yield();
        }
    }

    // Reads the first record only. Its name starts at byte 12, after three ULONG fields, and is
    // counted in bytes without a terminator: "new.txt" has FileNameLength 14, hence 7 characters.
    // Copying with memcpy avoids relying on the alignment of a byte buffer.
    static std::u16string FirstName(const UCHAR* Buffer) {
        FILE_NOTIFY_INFORMATION Header;
        memcpy(&Header, Buffer, 12);
        std::u16string Name(Header.FileNameLength / 2, u'\0');
        memcpy(Name.data(), Buffer + 12, Header.FileNameLength);
        return Name;
    }

    PDRIVER_OBJECT Driver = nullptr;
    PEPROCESS App = nullptr;
};

TEST_F(DirectoryTest, ASynchronousWatchWaitsForTheChange) {
    HANDLE Dir = Open(u"\\Device\\DirTest\\dir", FILE_SYNCHRONOUS_IO_NONALERT);
    UCHAR Buffer[256] = {};
    IO_STATUS_BLOCK Iosb = {};
    NTSTATUS Status = STATUS_PENDING;
    // The call blocks until a change arrives, so it needs a thread of its own, and that thread has
    // to attach to the process itself.
    std::thread Watcher([&] {
        hosted::ps::Attach As(App);
        Status = NtNotifyChangeDirectoryFile(Dir, nullptr, nullptr, nullptr, &Iosb, Buffer,
                                             sizeof(Buffer), FILE_NOTIFY_CHANGE_FILE_NAME, FALSE);
    });
    // Without this wait both reports could run before the watch exists, and the join below would
    // never return.
    WaitParked(1);
    Report(u"\\other\\file"); // not this directory
    Report(u"\\dir\\new.txt");
    // Status, Iosb and Buffer are written on behalf of the watcher thread, so they may be read
    // only after the join.
    Watcher.join();
    EXPECT_EQ(Status, STATUS_SUCCESS);
    EXPECT_EQ(Iosb.Status, STATUS_SUCCESS);
    // A 12-byte header plus the 7 characters of "new.txt" at 2 bytes each, 26 in all. The name is
    // relative to the watched directory, and the earlier report for "\other" has added nothing.
    EXPECT_EQ(Iosb.Information, 12u + 14);
    EXPECT_EQ(FirstName(Buffer), u"new.txt");
    Close(Dir);
}

TEST_F(DirectoryTest, AnAsynchronousWatchSignalsItsEvent) {
    HANDLE Dir = Open(u"\\Device\\DirTest\\dir", 0);
    hosted::ps::Attach As(App);
    HANDLE Event = nullptr;
    ASSERT_EQ(NtCreateEvent(&Event, 0, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
    UCHAR Buffer[256] = {};
    IO_STATUS_BLOCK Iosb = {};
    EXPECT_EQ(NtNotifyChangeDirectoryFile(Dir, Event, nullptr, nullptr, &Iosb, Buffer,
                                          sizeof(Buffer), FILE_NOTIFY_CHANGE_DIR_NAME, TRUE),
              STATUS_PENDING);
    // A zero time-out polls the event, which shows that it is not signalled before the change is
    // reported.
    LARGE_INTEGER Zero{};
    EXPECT_EQ(NtWaitForSingleObject(Event, FALSE, &Zero), STATUS_TIMEOUT);
    // The parent of this name is "\dir\sub", not the watched "\dir", so the watch hears of it only
    // because it was made with the watch-tree argument TRUE. The filter must match as well: both
    // sides use FILE_NOTIFY_CHANGE_DIR_NAME.
    Report(u"\\dir\\sub\\deeper", FILE_NOTIFY_CHANGE_DIR_NAME, FILE_ACTION_REMOVED);
    EXPECT_EQ(NtWaitForSingleObject(Event, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Iosb.Status, STATUS_SUCCESS);
    // The name is given from the watched directory down, so the part below "\dir" keeps its inner
    // backslash.
    EXPECT_EQ(FirstName(Buffer), u"sub\\deeper");
    NtClose(Event);
    NtClose(Dir);
}

TEST_F(DirectoryTest, AWatchEndsCancelledOrWithItsHandle) {
    hosted::ps::Attach As(App);
    UCHAR Buffer[64];
    // One status block for each watch, so the outcome of the first stays readable after the second
    // is started on the same handle and buffer.
    IO_STATUS_BLOCK Cancelled = {}, Cleaned = {};
    HANDLE Dir = Open(u"\\Device\\DirTest\\dir", 0);
    EXPECT_EQ(NtNotifyChangeDirectoryFile(Dir, nullptr, nullptr, nullptr, &Cancelled, Buffer,
                                          sizeof(Buffer), FILE_NOTIFY_CHANGE_FILE_NAME, FALSE),
              STATUS_PENDING);
    IO_STATUS_BLOCK CancelIosb = {};
    EXPECT_EQ(NtCancelIoFile(Dir, &CancelIosb), STATUS_SUCCESS);
    // Can be read without waiting on an event, because NtCancelIoFile returns only after the
    // cancelled requests have completed.
    EXPECT_EQ(__atomic_load_n(&Cancelled.Status, __ATOMIC_ACQUIRE), STATUS_CANCELLED);
    EXPECT_EQ(NtNotifyChangeDirectoryFile(Dir, nullptr, nullptr, nullptr, &Cleaned, Buffer,
                                          sizeof(Buffer), FILE_NOTIFY_CHANGE_FILE_NAME, FALSE),
              STATUS_PENDING);
    // Closing the only handle sends the cleanup request, where the driver calls FsRtlNotifyCleanup
    // with this handle's Context. That completes the watch before NtClose returns.
    NtClose(Dir); // the cleanup ends the watch
    EXPECT_EQ(__atomic_load_n(&Cleaned.Status, __ATOMIC_ACQUIRE), STATUS_NOTIFY_CLEANUP);
}

TEST_F(DirectoryTest, NotifyArgumentsAreCheckedBeforeTheDriver) {
    HANDLE Dir = Open(u"\\Device\\DirTest\\dir", FILE_SYNCHRONOUS_IO_NONALERT);
    // Opened without the right to list the directory, which a change notification requires.
    HANDLE NoList = Open(u"\\Device\\DirTest\\dir", FILE_SYNCHRONOUS_IO_NONALERT,
                         FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    hosted::ps::Attach As(App);
    UCHAR Buffer[64];
    IO_STATUS_BLOCK Iosb = {};
    // 0x1000 is the first bit above the valid notify filters, which end at 0xFFF.
    EXPECT_EQ(NtNotifyChangeDirectoryFile(Dir, nullptr, nullptr, nullptr, &Iosb, Buffer,
                                          sizeof(Buffer), 0x1000, FALSE),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NtNotifyChangeDirectoryFile(NoList, nullptr, nullptr, nullptr, &Iosb, Buffer,
                                          sizeof(Buffer), FILE_NOTIFY_CHANGE_FILE_NAME, FALSE),
              STATUS_ACCESS_DENIED);
    // The counter starts at 0 when the driver loads, so 0 here proves that neither call got as far
    // as the driver. Both handles are synchronous, so an accepted watch would have blocked the
    // test instead.
    EXPECT_EQ(dirtest::TheState().NotifiesParked.load(), 0);
    NtClose(NoList);
    NtClose(Dir);
}

TEST_F(DirectoryTest, DirectoryQueriesAreCheckedAndCarryTheirFlags) {
    HANDLE Dir = Open(u"\\Device\\DirTest\\dir", FILE_SYNCHRONOUS_IO_NONALERT);
    hosted::ps::Attach As(App);
    UCHAR Buffer[256];
    IO_STATUS_BLOCK Iosb = {};
    UNICODE_STRING Pattern = RTL_CONSTANT_STRING(u"<.txt");
    // Each row is one query. The rejected rows differ from valid ones by as little as possible: a
    // buffer one byte below the fixed record, or the flag 0x20, the next bit after the accepted
    // 0x1F.
    struct Case {
        const char* Name;
        FILE_INFORMATION_CLASS Class;
        ULONG Length;
        ULONG Flags;
        NTSTATUS Expected;
    } Cases[] = {
        {"not a directory class", FileBasicInformation, 256, 0, STATUS_INVALID_INFO_CLASS},
        {"unknown class", FileMaximumInformation, 256, 0, STATUS_INVALID_INFO_CLASS},
        {"one byte short of the fixed record", FileBothDirectoryInformation,
         sizeof(FILE_BOTH_DIR_INFORMATION) - 1, 0, STATUS_INFO_LENGTH_MISMATCH},
        {"names need little", FileNamesInformation, sizeof(FILE_NAMES_INFORMATION), 0,
         STATUS_SUCCESS},
        {"unknown query flag", FileDirectoryInformation, 256, 0x20, STATUS_INVALID_PARAMETER},
        {"every flag", FileIdExtdBothDirectoryInformation, 256, 0x1F, STATUS_SUCCESS},
    };
    for (const Case& C : Cases) {
        // The counter runs on through all rows, so each row is judged by the difference: 1 if the
        // query reached the driver, 0 if it was refused before.
        int Before = dirtest::TheState().DirectoryQueries.load();
        EXPECT_EQ(NtQueryDirectoryFileEx(Dir, nullptr, nullptr, nullptr, &Iosb, Buffer, C.Length,
                                         C.Class, C.Flags, &Pattern),
                  C.Expected)
            << C.Name;
        EXPECT_EQ(dirtest::TheState().DirectoryQueries.load() - Before,
                  C.Expected == STATUS_SUCCESS ? 1 : 0)
            << C.Name;
        // A refused query leaves LastStack untouched, so looking at it then would show an earlier
        // row's request.
        if (C.Expected == STATUS_SUCCESS) {
            std::lock_guard Guard(dirtest::TheState().Lock);
            const IO_STACK_LOCATION& Stack = dirtest::TheState().LastStack;
            EXPECT_EQ(Stack.Flags, C.Flags) << C.Name;
            EXPECT_EQ(Stack.Parameters.QueryDirectory.FileInformationClass, C.Class);
            EXPECT_EQ(Stack.Parameters.QueryDirectory.Length, C.Length);
            EXPECT_EQ(dirtest::TheState().LastPattern, u"<.txt");
        }
    }
    // The older call maps its booleans to the same flags.
    EXPECT_EQ(NtQueryDirectoryFile(Dir, nullptr, nullptr, nullptr, &Iosb, Buffer, sizeof(Buffer),
                                   FileDirectoryInformation, TRUE, nullptr, TRUE),
              STATUS_SUCCESS);
    {
        // The guard has a block of its own because Remember takes the same non-recursive mutex for
        // every query; holding it across another query call would deadlock.
        std::lock_guard Guard(dirtest::TheState().Lock);
        // The two TRUE arguments are the single-entry and restart booleans, which become 0x02 and
        // 0x01, together 3. No search name is passed this time, so Remember has cleared the
        // pattern left by the rows above.
        EXPECT_EQ(dirtest::TheState().LastStack.Flags, SL_RESTART_SCAN | SL_RETURN_SINGLE_ENTRY);
        EXPECT_EQ(dirtest::TheState().LastPattern, u"");
    }
    NtClose(Dir);
}

TEST_F(DirectoryTest, InformationQueriesAreCheckedAndSomeAnsweredByTheIoManager) {
    // Three handles on one name, since some answers depend on the handle: whether it is
    // synchronous, and which access it was granted.
    HANDLE Sync = Open(u"\\Device\\DirTest\\f", FILE_SYNCHRONOUS_IO_NONALERT);
    HANDLE Async = Open(u"\\Device\\DirTest\\f", 0);
    HANDLE NoAttributes =
        Open(u"\\Device\\DirTest\\f", FILE_SYNCHRONOUS_IO_NONALERT, FILE_READ_DATA | SYNCHRONIZE);
    hosted::ps::Attach As(App);
    // ReachesDriver is separate from Expected because success has two sources: the driver's filled
    // buffer, or an answer the I/O manager makes from the file or device object. The file position
    // shows both: it is answered locally for a synchronous handle and sent to the driver for an
    // asynchronous one.
    struct Case {
        const char* Name;
        HANDLE Handle;
        FILE_INFORMATION_CLASS Class;
        ULONG Length;
        NTSTATUS Expected;
        bool ReachesDriver;
        ULONG Answer; // first ULONG of a local answer
    } Cases[] = {
        {"set-only class", Sync, FileRenameInformation, 64, STATUS_INVALID_INFO_CLASS, false, 0},
        {"directory class", Sync, FileDirectoryInformation, 128, STATUS_INVALID_INFO_CLASS, false,
         0},
        {"short basic", Sync, FileBasicInformation, sizeof(FILE_BASIC_INFORMATION) - 1,
         STATUS_INFO_LENGTH_MISMATCH, false, 0},
        {"short all", Sync, FileAllInformation, sizeof(FILE_ALL_INFORMATION) - 1,
         STATUS_INFO_LENGTH_MISMATCH, false, 0},
        {"basic without the right", NoAttributes, FileBasicInformation,
         sizeof(FILE_BASIC_INFORMATION), STATUS_ACCESS_DENIED, false, 0},
        {"standard needs no right", NoAttributes, FileStandardInformation,
         sizeof(FILE_STANDARD_INFORMATION), STATUS_SUCCESS, true, 0},
        {"name", Sync, FileNameInformation, 10, STATUS_SUCCESS, true, 0},
        {"access", NoAttributes, FileAccessInformation, 4, STATUS_SUCCESS, false,
         FILE_READ_DATA | SYNCHRONIZE},
        {"mode of a synchronous handle", Sync, FileModeInformation, 4, STATUS_SUCCESS, false,
         FILE_SYNCHRONOUS_IO_NONALERT},
        {"mode of an asynchronous handle", Async, FileModeInformation, 4, STATUS_SUCCESS, false, 0},
        {"alignment", Sync, FileAlignmentInformation, 4, STATUS_SUCCESS, false,
         FILE_WORD_ALIGNMENT},
        {"position of a synchronous handle", Sync, FilePositionInformation, 8, STATUS_SUCCESS,
         false, 0},
        {"position of an asynchronous handle", Async, FilePositionInformation, 8, STATUS_SUCCESS,
         true, 0},
    };
    for (const Case& C : Cases) {
        UCHAR Buffer[256];
        // A known fill makes any byte written beyond the answer visible further down.
        memset(Buffer, 0xEE, sizeof(Buffer));
        IO_STATUS_BLOCK Iosb = {};
        int Before = dirtest::TheState().Queries.load();
        EXPECT_EQ(NtQueryInformationFile(C.Handle, &Iosb, Buffer, C.Length, C.Class), C.Expected)
            << C.Name;
        EXPECT_EQ(dirtest::TheState().Queries.load() - Before, C.ReachesDriver ? 1 : 0) << C.Name;
        // Only local answers have a value to compare. The alignment row, for instance, expects the
        // FILE_WORD_ALIGNMENT that DriverEntry stored in the device.
        if (C.Expected == STATUS_SUCCESS && !C.ReachesDriver) {
            // Only the first four bytes are compared, so for the 8-byte position this checks its
            // low half.
            ULONG Answer;
            memcpy(&Answer, Buffer, sizeof(Answer));
            EXPECT_EQ(Answer, C.Answer) << C.Name;
            EXPECT_EQ(Iosb.Information, C.Length) << C.Name;
            EXPECT_EQ(Buffer[C.Length], 0xEE) << C.Name; // nothing past the record
        }
    }
    NtClose(NoAttributes);
    NtClose(Async);
    NtClose(Sync);
}

// Many watchers on one directory, each re-arming its watch, while changes
// are reported and some handles are closed under their watch: every
// request completes exactly once and nothing is left behind.
TEST_F(DirectoryTest, ManyWatchersRaceReportsAndCleanups) {
    // 6 watchers with 40 rounds each make 240 watches, every one on a freshly opened handle.
    constexpr int Watchers = 6;
    constexpr int Rounds = 40;
    std::atomic<bool> Stop{false};
    std::atomic<int> Heard{0};
    std::vector<std::thread> Threads;
    for (int W = 0; W < Watchers; ++W) {
        Threads.emplace_back([&, W] {
            for (int Round = 0; Round < Rounds; ++Round) {
                HANDLE Dir = Open(u"\\Device\\DirTest\\dir", 0);
                hosted::ps::Attach As(App);
                HANDLE Event = nullptr;
                NtCreateEvent(&Event, 0, nullptr, NotificationEvent, FALSE);
                UCHAR Buffer[128];
                IO_STATUS_BLOCK Iosb = {};
                // W % 2 makes the odd-numbered watchers watch the whole tree, so both kinds share
                // the list during the race.
                NTSTATUS Status = NtNotifyChangeDirectoryFile(Dir, Event, nullptr, nullptr, &Iosb,
                                                              Buffer, sizeof(Buffer),
                                                              FILE_NOTIFY_CHANGE_FILE_NAME, W % 2);
                EXPECT_TRUE(Status == STATUS_PENDING || NT_SUCCESS(Status));
                // Takes 10 of each watcher's 40 rounds. Adding W shifts the pattern, so
                // neighbouring watchers do not close early in the same round number.
                if ((Round + W) % 4 == 0) {
                    NtClose(Dir); // cleanup while a report may be completing the watch
                    Dir = nullptr;
                }
                // Waits without a limit, since each way a watch can end signals the event. It must
                // come before the end of the round, because the pending request still writes to
                // Buffer and Iosb on this stack.
                NtWaitForSingleObject(Event, FALSE, nullptr);
                NTSTATUS Final = __atomic_load_n(&Iosb.Status, __ATOMIC_ACQUIRE);
                // Which outcome wins is left to the race: a report with a record, the handle's
                // cleanup, or a completion telling the caller to list the directory again because
                // no records could be given.
                EXPECT_TRUE(Final == STATUS_SUCCESS || Final == STATUS_NOTIFY_CLEANUP ||
                            Final == STATUS_NOTIFY_ENUM_DIR)
                    << std::hex << Final;
                if (Final == STATUS_SUCCESS) {
                    Heard.fetch_add(1);
                }
                NtClose(Event);
                if (Dir != nullptr) {
                    NtClose(Dir);
                }
            }
        });
    }
    std::thread Reporter([&] {
        while (!Stop.load()) {
            Report(u"\\dir\\file");
        }
    });
    // Watchers that keep their handle open are released only by a report, so the reporter has to
    // run until all of them are joined. Setting Stop earlier could leave one waiting forever.
    for (std::thread& T : Threads) {
        T.join();
    }
    Stop.store(true);
    Reporter.join();
    // Requires at least one watch to have ended with a reported change, so a run that saw nothing
    // but cleanups does not pass.
    EXPECT_GT(Heard.load(), 0);
}

} // namespace

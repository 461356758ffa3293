// The change-notification calls of cleanup, unmount and change reports on a
// list with no watch parked: they take the sync, change nothing and check
// their arguments (an unknown sync, a list holding foreign entries, a
// report whose name is shorter than its offset are reported).
#include "fsrtl_fixture.h"

namespace {

class NotifyTest : public PackageTest {
  public:
    void SetUp() override {
        PackageTest::SetUp();
        FsRtlNotifyInitializeSync(&Sync);
        InitializeListHead(&List);
    }
    void TearDown() override {
        FsRtlNotifyUninitializeSync(&Sync);
        PackageTest::TearDown();
    }
    PNOTIFY_SYNC Sync = nullptr;
    LIST_ENTRY List;
};

TEST_F(NotifyTest, NothingParkedMeansNothingToDo) {
    int context = 0;
    FsRtlNotifyCleanup(Sync, &List, &context);
    FsRtlNotifyCleanupAll(Sync, &List);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\dir\\file");
    FsRtlNotifyFullReportChange(Sync, &List, reinterpret_cast<PSTRING>(&name), 5 * sizeof(WCHAR),
                                nullptr, nullptr, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED,
                                nullptr);
    EXPECT_TRUE(IsListEmpty(&List));
    EXPECT_EQ(FindingsAbout("FsRtlNotifyFullReportChange") + FindingsAbout("FsRtlNotifyCleanup"),
              "");
}

TEST_F(NotifyTest, MisuseIsReported) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\a");
    struct Case {
        const char* Expect;
        void (*Call)(NotifyTest*, PUNICODE_STRING);
    } cases[] = {
        {"offset",
         [](NotifyTest* t, PUNICODE_STRING n) {
             FsRtlNotifyFullReportChange(t->Sync, &t->List, reinterpret_cast<PSTRING>(n), 6,
                                         nullptr, nullptr, FILE_NOTIFY_CHANGE_FILE_NAME,
                                         FILE_ACTION_ADDED, nullptr);
         }},
        {"unknown filter",
         [](NotifyTest* t, PUNICODE_STRING n) {
             FsRtlNotifyFullReportChange(t->Sync, &t->List, reinterpret_cast<PSTRING>(n), 2,
                                         nullptr, nullptr, 0x1000, FILE_ACTION_ADDED, nullptr);
         }},
        {"not a sync",
         [](NotifyTest* t, PUNICODE_STRING) {
             int fake[8] = {};
             FsRtlNotifyCleanupAll(reinterpret_cast<PNOTIFY_SYNC>(fake), &t->List);
         }},
        {"did not put there",
         [](NotifyTest* t, PUNICODE_STRING) {
             LIST_ENTRY foreign;
             InsertTailList(&t->List, &foreign);
             FsRtlNotifyCleanup(t->Sync, &t->List, nullptr);
             RemoveEntryList(&foreign);
         }},
    };
    for (const Case& c : cases) {
        c.Call(this, &name);
        EXPECT_NE(FindingsAbout(c.Expect), "") << c.Expect;
        hosted::verifier::ClearViolations();
    }
}

} // namespace

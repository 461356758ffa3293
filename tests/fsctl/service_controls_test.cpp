// The service's own controls on a real mount: the keepalive armed only on
// the keepalive file's handle (the refusals logged with the file's name),
// again on the same handle but never on a second one, and the volume
// taken down by the armed handle's close, also when the library arms it by
// its Keepalive setting; change reports of the service reaching the
// watchers with the name relative to the watched directory, short and
// malformed records refused with the watchers left waiting; the fixed
// file-system name and the room it needs. Every test ends with the
// verifier check.
#include "fsctl_fixture.h"

namespace tarvo_fsctl_test {
namespace {

const std::u16string Activating = u"Activating keepalive handle from process ";

class ServiceControlsTest : public FsctlTest {};

TEST_F(ServiceControlsTest, KeepaliveIsArmedOnlyOnTheKeepaliveFile) {
    MountScripted({}, 0, /*KeepaliveArmed=*/false);
    Scripted.Answer(IRP_MJ_CREATE, tarvo_files_test::OpenAnswer());
    AppOpen File = OpenFile(u"\\file.txt");
    AppOpen Notification =
        OpenAs(Service, TARVO_NOTIFICATION_FILE_NAME,
               {FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, FILE_GENERIC_READ, 0, 0, nullptr, true});
    AppOpen WholeVolume = OpenFile(u"");
    ASSERT_EQ(File.Status, STATUS_SUCCESS);
    ASSERT_EQ(Notification.Status, STATUS_SUCCESS);
    ASSERT_EQ(WholeVolume.Status, STATUS_SUCCESS);
    struct Case {
        const char* Name;
        PEPROCESS Process;
        HANDLE Handle;
        std::u16string Message;
    } Cases[] = {
        {"an ordinary file", App, File.Handle,
         u"Received FSCTL_ACTIVATE_KEEPALIVE for wrong file: \\file.txt"},
        {"the notification file", Service, Notification.Handle,
         u"Received FSCTL_ACTIVATE_KEEPALIVE for wrong file: \\quillon_notification"},
        {"the volume itself", App, WholeVolume.Handle,
         u"Received FSCTL_ACTIVATE_KEEPALIVE with no CCB."},
    };
    for (const Case& C : Cases) {
        hosted::eventlog::Clear();
        EXPECT_EQ(
            ControlAs(C.Process, C.Handle, FSCTL_ACTIVATE_KEEPALIVE, nullptr, 0, nullptr, 0).Status,
            STATUS_INVALID_PARAMETER)
            << C.Name;
        EXPECT_TRUE(Logged(C.Message)) << C.Name << "\n" << Narrow(LogText());
        EXPECT_FALSE(Logged(Activating)) << C.Name;
    }
    // A kernel caller's request without a file object.
    hosted::eventlog::Clear();
    IrpOutcome Outcome;
    SendFsControl(Volume, IRP_MN_USER_FS_REQUEST, FSCTL_ACTIVATE_KEEPALIVE, nullptr, nullptr, 0, 0,
                  Outcome);
    EXPECT_EQ(Outcome.Status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged(u"Received FSCTL_ACTIVATE_KEEPALIVE with no FileObject."));

    EXPECT_FALSE(Vcb->IsKeepaliveActive);
    // None of those handles unmounts when it closes.
    EXPECT_EQ(CloseFile(File.Handle), STATUS_SUCCESS);
    EXPECT_EQ(CloseAs(Service, Notification.Handle), STATUS_SUCCESS);
    EXPECT_EQ(CloseFile(WholeVolume.Handle), STATUS_SUCCESS);
    EXPECT_FALSE(Logged(KeepaliveClose));
    EXPECT_TRUE(Scripted.Served().Serving());
}

TEST_F(ServiceControlsTest, ArmingTwiceOnOneHandlePassesAndASecondHandleIsRefused) {
    MountScripted({}, 0, /*KeepaliveArmed=*/false);
    AppOpen First = OpenKeepalive(Service);
    AppOpen Second = OpenKeepalive(Service);
    ASSERT_EQ(First.Status, STATUS_SUCCESS);
    ASSERT_EQ(Second.Status, STATUS_SUCCESS);
    hosted::eventlog::Clear();
    for (int Round = 0; Round < 2; ++Round) {
        EXPECT_EQ(ControlAs(Service, First.Handle, FSCTL_ACTIVATE_KEEPALIVE, nullptr, 0, nullptr, 0)
                      .Status,
                  STATUS_SUCCESS)
            << "round " << Round;
    }
    EXPECT_EQ(CountLogged(FromProcess(Activating, Service)), 2u) << Narrow(LogText());
    EXPECT_TRUE(Vcb->IsKeepaliveActive);

    EXPECT_EQ(
        ControlAs(Service, Second.Handle, FSCTL_ACTIVATE_KEEPALIVE, nullptr, 0, nullptr, 0).Status,
        STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged(u"Received FSCTL_ACTIVATE_KEEPALIVE when a different keepalive handle was "
                       u"already active."));
    EXPECT_EQ(CountLogged(Activating), 2u);

    // The refused handle's close leaves the volume; the armed one's takes
    // it down.
    EXPECT_EQ(CloseAs(Service, Second.Handle), STATUS_SUCCESS);
    EXPECT_FALSE(Logged(KeepaliveClose));
    EXPECT_TRUE(Scripted.Served().Serving());
    ExpectUnmountedBy([&] { EXPECT_EQ(CloseAs(Service, First.Handle), STATUS_SUCCESS); });
    Scripted.Served().WaitUntilVolumeGone();
    EXPECT_FALSE(Scripted.Served().Serving());
}

// What a service gets from the library's Keepalive setting: the handle is
// armed once the first wait has reached the driver, and a service that
// stops without releasing its volume takes the volume with it.
TEST_F(ServiceControlsTest, TheLibrarysKeepaliveSettingArmsAndItsCloseUnmounts) {
    Handler = std::make_unique<tarvo::service::FileSystemHandler>(Fs.Table());
    tarvo::service::MountOptions O;
    O.MountPoint = u"M";
    O.Threads = 2;
    O.BaseGuid = tarvo_mount_test::TestBaseGuid;
    {
        hosted::ps::Attach As(Service);
        tarvo::service::ServiceSettings Settings;
        Settings.Process = Service;
        Settings.Keepalive = true;
        auto Got = tarvo::service::Service::Mount(O, *Handler, std::move(Settings));
        ASSERT_TRUE(Got) << Got.Error().Message;
        Served = std::move(Got.Value());
    }
    ASSERT_NO_FATAL_FAILURE(FindVolume(*Served));
    EXPECT_TRUE(Served->Channel().KeepaliveArmed());
    EXPECT_TRUE(Vcb->IsKeepaliveActive);
    EXPECT_TRUE(Logged(FromProcess(Activating, Service))) << Narrow(LogText());
    // The volume serves meanwhile.
    ASSERT_TRUE(Fs.Add(u"\\f", false));
    AppOpen File = OpenFile(u"\\f");
    EXPECT_EQ(File.Status, STATUS_SUCCESS);
    EXPECT_EQ(CloseFile(File.Handle), STATUS_SUCCESS);

    ExpectUnmountedBy([&] {
        hosted::ps::Attach As(Service);
        Served->Stop();
    });
}

TEST_F(ServiceControlsTest, AChangeReportReachesTheWatchersRelativeToTheirDirectory) {
    ASSERT_TRUE(Fs.Add(u"\\d", true));
    ASSERT_NO_FATAL_FAILURE(MountMemfs());
    AppOpen Reporter =
        OpenAs(Service, TARVO_NOTIFICATION_FILE_NAME,
               {FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, FILE_GENERIC_READ, 0, 0, nullptr, true});
    ASSERT_EQ(Reporter.Status, STATUS_SUCCESS);
    struct Case {
        const char* Name;
        const char16_t* Watched;
        bool Tree;
        ULONG Filter;
        const char16_t* Reported;
        const char16_t* Expected; // nullptr: the watch stays parked
    } Cases[] = {
        {"the watched directory", u"\\d", false, FILE_NOTIFY_CHANGE_FILE_NAME, u"\\d\\behind.txt",
         u"behind.txt"},
        {"below a watched tree", u"\\", true, FILE_NOTIFY_CHANGE_FILE_NAME, u"\\d\\behind.txt",
         u"d\\behind.txt"},
        {"another directory", u"\\d", false, FILE_NOTIFY_CHANGE_FILE_NAME, u"\\e\\behind.txt",
         nullptr},
        {"below a directory watched without its tree", u"\\", false, FILE_NOTIFY_CHANGE_FILE_NAME,
         u"\\d\\behind.txt", nullptr},
        {"a filter the change does not match", u"\\d", false, FILE_NOTIFY_CHANGE_DIR_NAME,
         u"\\d\\behind.txt", nullptr},
    };
    for (const Case& C : Cases) {
        HANDLE Directory = OpenDirectory(C.Watched, FILE_OPEN, 0);
        auto W = StartWatch(Directory, C.Filter, C.Tree);
        ASSERT_EQ(W->Started, STATUS_PENDING) << C.Name;
        std::vector<UCHAR> Record =
            NotifyRecord(FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED, C.Reported);
        ControlResult R = ControlAs(Service, Reporter.Handle, FSCTL_NOTIFY_PATH, Record.data(),
                                    (ULONG)Record.size(), nullptr, 0);
        EXPECT_EQ(R.Status, STATUS_SUCCESS) << C.Name;
        if (C.Expected != nullptr) {
            EXPECT_EQ(Finish(*W), STATUS_SUCCESS) << C.Name;
            using Change = std::pair<ULONG, std::u16string>;
            EXPECT_EQ(Changes(*W), (std::vector<Change>{{FILE_ACTION_ADDED, C.Expected}}))
                << C.Name;
        } else {
            EXPECT_FALSE(Completed(*W)) << C.Name;
        }
        // The cleanup ends a watch still parked.
        EXPECT_EQ(CloseFile(Directory), STATUS_SUCCESS);
        EXPECT_EQ(Finish(*W), C.Expected != nullptr ? STATUS_SUCCESS : STATUS_NOTIFY_CLEANUP)
            << C.Name;
    }
    EXPECT_EQ(CloseAs(Service, Reporter.Handle), STATUS_SUCCESS);
}

// A record too short for itself is refused before anything else is
// looked at; one the notification package could not place is the
// service's mistake, refused too. None of them disturbs a parked watch.
TEST_F(ServiceControlsTest, ShortAndMalformedChangeReportsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(MountMemfs());
    AppOpen Reporter =
        OpenAs(Service, TARVO_NOTIFICATION_FILE_NAME,
               {FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, FILE_GENERIC_READ, 0, 0, nullptr, true});
    ASSERT_EQ(Reporter.Status, STATUS_SUCCESS);
    HANDLE Root = OpenDirectory(u"\\", FILE_OPEN, 0);
    auto W = StartWatch(Root, FILE_NOTIFY_VALID_MASK, /*Tree=*/true);
    ASSERT_EQ(W->Started, STATUS_PENDING);

    const ULONG Name = FILE_NOTIFY_CHANGE_FILE_NAME;
    std::vector<UCHAR> Eleven = NotifyRecord(Name, FILE_ACTION_ADDED, u"\\x");
    Eleven.resize(11);
    std::vector<UCHAR> Empty = NotifyRecord(Name, FILE_ACTION_ADDED, u"");
    Empty.resize(12); // as long as the record itself
    struct Case {
        const char* Name;
        std::vector<UCHAR> Record;
        NTSTATUS Expected;
    } Cases[] = {
        {"11 bytes", Eleven, STATUS_BUFFER_TOO_SMALL},
        {"Length past the input", NotifyRecord(Name, FILE_ACTION_ADDED, u"\\abc", 2),
         STATUS_BUFFER_TOO_SMALL},
        {"Length far past the input", NotifyRecord(Name, FILE_ACTION_ADDED, u"\\abc", 60000),
         STATUS_BUFFER_TOO_SMALL},
        {"no input", {}, STATUS_BUFFER_TOO_SMALL},
        {"an odd Length", NotifyRecord(Name, FILE_ACTION_ADDED, u"\\abc", -1),
         STATUS_OBJECT_NAME_INVALID},
        {"an empty path", Empty, STATUS_OBJECT_NAME_INVALID},
        {"a path not from the root", NotifyRecord(Name, FILE_ACTION_ADDED, u"d\\x"),
         STATUS_OBJECT_NAME_INVALID},
        {"action 0", NotifyRecord(Name, 0, u"\\x"), STATUS_INVALID_PARAMETER},
        {"an unknown action", NotifyRecord(Name, FILE_ACTION_MODIFIED_STREAM + 1, u"\\x"),
         STATUS_INVALID_PARAMETER},
        {"filter bits past the known ones", NotifyRecord(0x1000 | Name, FILE_ACTION_ADDED, u"\\x"),
         STATUS_INVALID_PARAMETER},
    };
    hosted::eventlog::Clear();
    for (Case& C : Cases) {
        ControlResult R = ControlAs(Service, Reporter.Handle, FSCTL_NOTIFY_PATH,
                                    C.Record.empty() ? nullptr : C.Record.data(),
                                    (ULONG)C.Record.size(), nullptr, 0);
        EXPECT_EQ(R.Status, C.Expected) << C.Name;
        EXPECT_FALSE(Completed(*W)) << C.Name;
    }
    EXPECT_FALSE(Logged(u"Received FSCTL_NOTIFY_PATH")) << "a size refusal was logged";
    EXPECT_FALSE(Logged(u"Cleaning up all change notification waiters."));

    // Without a CCB, or from a kernel caller without a file object.
    std::vector<UCHAR> Good = NotifyRecord(Name, FILE_ACTION_ADDED, u"\\x");
    AppOpen WholeVolume = OpenFile(u"");
    ASSERT_EQ(WholeVolume.Status, STATUS_SUCCESS);
    EXPECT_EQ(
        Control(WholeVolume.Handle, FSCTL_NOTIFY_PATH, Good.data(), (ULONG)Good.size()).Status,
        STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged(u"Received FSCTL_NOTIFY_PATH with no CCB."));
    IrpOutcome Outcome;
    SendFsControl(Volume, IRP_MN_USER_FS_REQUEST, FSCTL_NOTIFY_PATH, nullptr, Good.data(),
                  (ULONG)Good.size(), 0, Outcome);
    EXPECT_EQ(Outcome.Status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged(u"Received FSCTL_NOTIFY_PATH with no FileObject."));
    // A kernel caller's length without a buffer is a short input.
    IrpOutcome NoBuffer;
    SendFsControl(Volume, IRP_MN_USER_FS_REQUEST, FSCTL_NOTIFY_PATH, nullptr, nullptr, 64, 0,
                  NoBuffer);
    EXPECT_EQ(NoBuffer.Status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_FALSE(Completed(*W));

    // A good report still gets through; the handle it comes on does not
    // matter.
    tarvo_files_test::AppOpen Any = OpenKeepalive(App);
    EXPECT_EQ(Control(Any.Handle, FSCTL_NOTIFY_PATH, Good.data(), (ULONG)Good.size()).Status,
              STATUS_SUCCESS);
    EXPECT_EQ(Finish(*W), STATUS_SUCCESS);
    using Change = std::pair<ULONG, std::u16string>;
    EXPECT_EQ(Changes(*W), (std::vector<Change>{{FILE_ACTION_ADDED, u"x"}}));
    EXPECT_EQ(CloseAs(Service, Reporter.Handle), STATUS_SUCCESS);
}

TEST_F(ServiceControlsTest, TheFileSystemNameNeedsItsTwentyEightBytes) {
    MountScripted();
    AppOpen WholeVolume = OpenFile(u"");
    ASSERT_EQ(WholeVolume.Status, STATUS_SUCCESS);
    const std::u16string Expected(u"VANTORQUILLON\0", 14);
    struct Case {
        ULONG Length;
        NTSTATUS Status;
        ULONG_PTR Information;
    } Cases[] = {
        {0, STATUS_BUFFER_OVERFLOW, 0},
        {27, STATUS_BUFFER_OVERFLOW, 0},
        {28, STATUS_SUCCESS, 28},
        {64, STATUS_SUCCESS, 28},
    };
    for (const Case& C : Cases) {
        std::u16string Out(32, u'#');
        ControlResult R = Control(WholeVolume.Handle, FSCTL_GET_FILE_SYSTEM_NAME, nullptr, 0,
                                  C.Length != 0 ? Out.data() : nullptr, C.Length);
        EXPECT_EQ(R.Status, C.Status) << C.Length;
        EXPECT_EQ(R.Information, C.Information) << C.Length;
        if (C.Information != 0) {
            EXPECT_EQ(Out.substr(0, 14), Expected) << C.Length;
        } else {
            EXPECT_EQ(Out, std::u16string(32, u'#')) << C.Length;
        }
        EXPECT_EQ(Out.substr(14), std::u16string(18, u'#')) << "written past the name";
    }
    // No file object is needed; a kernel caller's length without a buffer
    // has no room.
    std::vector<UCHAR> Room(28, 0);
    IrpOutcome Outcome;
    SendFsControl(Volume, IRP_MN_USER_FS_REQUEST, FSCTL_GET_FILE_SYSTEM_NAME, nullptr, Room.data(),
                  0, 28, Outcome);
    EXPECT_EQ(Outcome.Status, STATUS_SUCCESS);
    EXPECT_EQ(Outcome.Information, 28u);
    EXPECT_EQ(std::memcmp(Room.data(), Expected.data(), 28), 0);
    IrpOutcome NoBuffer;
    SendFsControl(Volume, IRP_MN_USER_FS_REQUEST, FSCTL_GET_FILE_SYSTEM_NAME, nullptr, nullptr, 0,
                  28, NoBuffer);
    EXPECT_EQ(NoBuffer.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(NoBuffer.Information, 0u);
}

} // namespace
} // namespace tarvo_fsctl_test

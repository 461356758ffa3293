// The mount manager through its device, with the test storage driver's
// disks: the questions it asks after a volume arrival and the links it
// reports back, drive letters, point creation, query and deletion (each
// deletion reported to the device, also when the device calls back in),
// the auto-mount switch, directory mount points, a departed device, access
// from user mode, malformed records refused, and the leak report for
// points left at shutdown.
#include <algorithm>

#include "hosted/security.h"
#include "mountmgr_fixture.h"

namespace {

using mounttest::Report;

// The two codes the test storage driver records in a Report: one for a link its disk has gained,
// one for a link it has lost. A test compares whole Reports, so a right link under the wrong code
// fails too.
constexpr ULONG Created = IOCTL_MOUNTDEV_LINK_CREATED;
constexpr ULONG Deleted = IOCTL_MOUNTDEV_LINK_DELETED;
constexpr ULONG AnswerRoom = 1056; // what file systems give a deletion's answer

// Covers the whole arrival path: Arrive sends the disk's name, the manager questions the device,
// creates the links, and tells the device of each. LeadsTo then checks the links in the object
// namespace, apart from what the manager says about itself.
TEST_F(MountManagerTest, ArrivalAsksTheDeviceAndReportsItsLinks) {
    mounttest::Disk* D = AddDisk(u"\\Device\\TestDisk1", 1);
    ASSERT_EQ(Arrive(D), STATUS_SUCCESS);

    std::vector<ULONG> Asked = Storage.Questions(D);
    // std::unique drops only neighbouring repeats, so a question asked several times in a row
    // counts once, while the order of the questions is still checked. A question that came back
    // after a different one would stay in the list and fail the comparison.
    Asked.erase(std::unique(Asked.begin(), Asked.end()), Asked.end());
    EXPECT_EQ(Asked,
              (std::vector<ULONG>{IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID,
                                  IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME}));

    std::vector<Report> Reports = Storage.Reports(D);
    // ASSERT, not EXPECT, because the lines below index both reports. The order is part of the
    // check: the volume name comes first, then the letter, which is D: because the system volume
    // already holds C:.
    ASSERT_EQ(Reports.size(), 2u);
    EXPECT_EQ(Reports[0].Code, Created);
    EXPECT_TRUE(hosted::mountmgr::IsVolumeName(Reports[0].Link)) << Narrow(Reports[0].Link);
    EXPECT_EQ(Reports[1], (Report{Created, u"\\DosDevices\\D:"}));
    EXPECT_EQ(LeadsTo(u"\\??\\D:"), D->Device);
    EXPECT_EQ(LeadsTo(Reports[0].Link), D->Device);
    EXPECT_EQ(hosted::mountmgr::DriveLetterOf(D->Name), u'D');
    EXPECT_EQ(hosted::mountmgr::VolumeNameOf(D->Name), Reports[0].Link);

    // A second arrival of a volume that is here changes nothing.
    Storage.ClearRecords(D);
    // The records were cleared, so an empty report list means that this second arrival told the
    // device nothing. The two points are still the volume name and D:, and the system volume's C:
    // is not among them.
    EXPECT_EQ(Arrive(D), STATUS_SUCCESS);
    EXPECT_TRUE(Storage.Reports(D).empty());
    EXPECT_EQ(hosted::mountmgr::MountPoints().size(), 2u);
}

// Shows how a suggested letter and the letters already in use decide the result. M: is free when
// Asks arrives, so it is granted. C: is taken, so AsksForC gets the first free letter, D:. Plain
// suggests nothing and gets E:. AsksForM finds M: gone and gets F:.
TEST_F(MountManagerTest, DriveLetters) {
    mounttest::Disk* Asks = AddDisk(u"\\Device\\Asks", 1, u"\\DosDevices\\M:");
    mounttest::Disk* AsksForC = AddDisk(u"\\Device\\AsksForC", 2, u"\\DosDevices\\C:");
    mounttest::Disk* Plain = AddDisk(u"\\Device\\Plain", 3);
    mounttest::Disk* AsksForM = AddDisk(u"\\Device\\AsksForM", 4, u"\\DosDevices\\M:", true);
    // The arrival order fixes the expected letters: Asks has to come before AsksForM to hold M:
    // first, and D:, E: and F: are handed out in this sequence.
    for (mounttest::Disk* D : {Asks, AsksForC, Plain, AsksForM}) {
        ASSERT_EQ(Arrive(D), STATUS_SUCCESS);
    }
    EXPECT_EQ(hosted::mountmgr::DriveLetterOf(Asks->Name), u'M');
    EXPECT_EQ(hosted::mountmgr::DriveLetterOf(AsksForC->Name), u'D') << "C: is the system volume";
    EXPECT_EQ(hosted::mountmgr::DriveLetterOf(Plain->Name), u'E');
    EXPECT_EQ(hosted::mountmgr::DriveLetterOf(AsksForM->Name), u'F');
}

TEST_F(MountManagerTest, CreatePoint) {
    // The input is a four-byte ULONG of zero, which turns automatic letters off. Each volume then
    // gets only its volume name on arrival, so the letters in this test come from CREATE_POINT
    // alone and the report counts stay exact.
    ASSERT_EQ(Send(IOCTL_MOUNTMGR_SET_AUTO_MOUNT, Bytes{0, 0, 0, 0}), STATUS_SUCCESS);
    mounttest::Disk* D = AddDisk(u"\\Device\\TestDisk1", 1);
    mounttest::Disk* Other = AddDisk(u"\\Device\\TestDisk2", 2);
    ASSERT_EQ(Arrive(D), STATUS_SUCCESS);
    ASSERT_EQ(Arrive(Other), STATUS_SUCCESS);
    EXPECT_EQ(hosted::mountmgr::DriveLetterOf(D->Name), 0) << "no automatic letter";
    // Only D's records are cleared. Other keeps the report of its volume name, which is why one
    // report is expected for it at the end.
    Storage.ClearRecords(D);

    // The request says k: in lower case, but the link is stored and reported as K:. The first case
    // below then asks for K: and is treated as asking for the same link.
    EXPECT_EQ(Send(IOCTL_MOUNTMGR_CREATE_POINT, CreatePointInput(u"\\DosDevices\\k:", D->Name)),
              STATUS_SUCCESS);
    EXPECT_EQ(Storage.Reports(D), (std::vector<Report>{{Created, u"\\DosDevices\\K:"}}));
    EXPECT_EQ(LeadsTo(u"\\??\\K:"), D->Device);

    struct Case {
        std::u16string Link;
        std::u16string Device;
        NTSTATUS Status;
    };
    for (const Case& C :
         std::vector<Case>{{u"\\DosDevices\\K:", D->Name, STATUS_SUCCESS}, // already its own
                           {u"\\DosDevices\\K:", Other->Name, STATUS_OBJECT_NAME_COLLISION},
                           {u"\\DosDevices\\C:", Other->Name, STATUS_OBJECT_NAME_COLLISION},
                           {u"\\DosDevices\\L:", u"\\Device\\Nobody", STATUS_OBJECT_NAME_NOT_FOUND},
                           {u"\\DosDevices\\C:\\mnt", D->Name, STATUS_INVALID_PARAMETER},
                           {u"\\??\\L:", D->Name, STATUS_INVALID_PARAMETER}}) {
        EXPECT_EQ(Send(IOCTL_MOUNTMGR_CREATE_POINT, CreatePointInput(C.Link, C.Device)), C.Status)
            << Narrow(C.Link) << " for " << Narrow(C.Device);
    }
    EXPECT_EQ(Storage.Reports(D).size(), 1u) << "only the new link is reported";
    EXPECT_TRUE(Storage.Reports(Other).size() == 1u) << "only its volume name";
    // L: was asked for twice, once for an unknown device and once with the wrong prefix. Neither
    // refused request may leave a link behind.
    EXPECT_EQ(LeadsTo(u"\\??\\L:"), nullptr);
}

TEST_F(MountManagerTest, DeletionIsReportedToTheDevice) {
    mounttest::Disk* D = AddDisk(u"\\Device\\TestDisk1", 1);
    ASSERT_EQ(Arrive(D), STATUS_SUCCESS);
    std::u16string Volume = hosted::mountmgr::VolumeNameOf(D->Name);
    Storage.ClearRecords(D);

    Bytes Out;
    // Link and device are both given, and the link narrows the match: the device alone would
    // select its volume name as well. The answer lists the points that were deleted, so the caller
    // learns what is gone.
    ASSERT_EQ(Send(IOCTL_MOUNTMGR_DELETE_POINTS, PointInput(u"\\DosDevices\\D:", D->Name),
                   AnswerRoom, &Out),
              STATUS_SUCCESS);
    std::vector<AnsweredPoint> Points = ReadPoints(Out);
    ASSERT_EQ(Points.size(), 1u);
    EXPECT_EQ(Points[0].Link, u"\\DosDevices\\D:");
    EXPECT_EQ(Points[0].Device, D->Name);
    EXPECT_EQ(Points[0].UniqueId, D->UniqueId);
    // Send trims Out to what the driver reported as written, so this ties the Size field to the
    // real length of the answer. ReadPoints relies on offsets that count from the start of that
    // same buffer.
    EXPECT_EQ(Get<ULONG>(Out, 0), Out.size()) << "Size is the whole answer";
    EXPECT_EQ(Storage.Reports(D), (std::vector<Report>{{Deleted, u"\\DosDevices\\D:"}}));
    EXPECT_EQ(LeadsTo(u"\\??\\D:"), nullptr);
    EXPECT_EQ(LeadsTo(Volume), D->Device) << "the volume name stays";

    // An empty link is left out of the criteria, so every point of the device matches, which by
    // now is just the volume name. The records were not cleared since the last deletion, hence
    // back() for the newest report.
    ASSERT_EQ(Send(IOCTL_MOUNTMGR_DELETE_POINTS, PointInput(u"", D->Name), AnswerRoom, &Out),
              STATUS_SUCCESS);
    EXPECT_EQ(Storage.Reports(D).back(), (Report{Deleted, Volume}));
    EXPECT_TRUE(hosted::mountmgr::MountPoints().empty());
    // Criteria that match nothing give an error and not a successful empty answer.
    EXPECT_EQ(Send(IOCTL_MOUNTMGR_DELETE_POINTS, PointInput(u"", D->Name), AnswerRoom, &Out),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(MountManagerTest, DeviceThatCallsBackFromAReport) {
    // As a file system that unmounts when its letter is deleted, and removes
    // its remaining points while doing so.
    mounttest::Disk* D = AddDisk(u"\\Device\\TestDisk1", 1);
    // The handler runs inside the outer deletion, while the manager is still reporting D:. It
    // captures the name by value and sends a second deletion for the whole device. That has to
    // work from within a report, so the manager cannot hold anything across the report that the
    // nested control would wait for.
    D->OnReport = [this, Name = D->Name](const Report& R) {
        // The condition skips the two creation reports of the arrival. It also ends the recursion:
        // the nested deletion reports the volume name, which does not match, so the handler goes
        // no deeper than one level.
        if (R.Code == Deleted && R.Link == u"\\DosDevices\\D:") {
            Bytes Out;
            EXPECT_EQ(Send(IOCTL_MOUNTMGR_DELETE_POINTS, PointInput(u"", Name), AnswerRoom, &Out),
                      STATUS_SUCCESS);
        }
    };
    ASSERT_EQ(Arrive(D), STATUS_SUCCESS);
    std::u16string Volume = hosted::mountmgr::VolumeNameOf(D->Name);
    Bytes Out;
    ASSERT_EQ(
        Send(IOCTL_MOUNTMGR_DELETE_POINTS, PointInput(u"\\DosDevices\\D:", u""), AnswerRoom, &Out),
        STATUS_SUCCESS);
    std::vector<Report> Reports = Storage.Reports(D);
    // Two creation reports from the arrival plus one deletion report for each link. If D: were
    // still listed while being reported, the nested deletion would match it again and there would
    // be more than four.
    ASSERT_EQ(Reports.size(), 4u);
    EXPECT_EQ(Reports[2], (Report{Deleted, u"\\DosDevices\\D:"}));
    EXPECT_EQ(Reports[3], (Report{Deleted, Volume}));
    EXPECT_TRUE(hosted::mountmgr::MountPoints().empty());
}

TEST_F(MountManagerTest, QueryAnswers) {
    mounttest::Disk* One = AddDisk(u"\\Device\\TestDisk1", 1);
    mounttest::Disk* Two = AddDisk(u"\\Device\\TestDisk2", 2);
    ASSERT_EQ(Arrive(One), STATUS_SUCCESS);
    ASSERT_EQ(Arrive(Two), STATUS_SUCCESS);

    Bytes Out;
    ASSERT_EQ(Send(IOCTL_MOUNTMGR_QUERY_POINTS, PointInput(u"", u""), AnswerRoom, &Out),
              STATUS_SUCCESS);
    // Without criteria every point matches: two disks with a volume name and a letter each make
    // four.
    EXPECT_EQ(ReadPoints(Out).size(), 4u);
    ASSERT_EQ(
        Send(IOCTL_MOUNTMGR_QUERY_POINTS, PointInput(u"", u"", Two->UniqueId), AnswerRoom, &Out),
        STATUS_SUCCESS);
    std::vector<AnsweredPoint> Points = ReadPoints(Out);
    ASSERT_EQ(Points.size(), 2u);
    EXPECT_EQ(Points[1].Link, u"\\DosDevices\\E:");
    // Kept for the loop below. That loop selects the same two points by device name instead of
    // unique id, so the full answer has the same size.
    ULONG Needed = Get<ULONG>(Out, 0);

    // Too small for the answer: only its size, and a deletion deletes nothing.
    for (ULONG Code : {IOCTL_MOUNTMGR_QUERY_POINTS, IOCTL_MOUNTMGR_DELETE_POINTS}) {
        // The room holds the header and a single point, but two points match.
        // STATUS_BUFFER_OVERFLOW is a warning, so the output still reaches the caller, who can
        // read the needed size and the count and send the control again with enough room. For a
        // deletion this check has to come before any point is removed, or the caller would lose
        // points without learning which.
        ASSERT_EQ(Send(Code, PointInput(u"", Two->Name), sizeof(MOUNTMGR_MOUNT_POINTS), &Out),
                  STATUS_BUFFER_OVERFLOW);
        ASSERT_EQ(Out.size(), sizeof(MOUNTMGR_MOUNT_POINTS));
        EXPECT_EQ(Get<ULONG>(Out, 0), Needed);
        EXPECT_EQ(Get<ULONG>(Out, 4), 2u);
    }
    EXPECT_EQ(hosted::mountmgr::MountPoints().size(), 4u);
    // Both reports are the creations from the arrival; a deletion would have added more.
    EXPECT_TRUE(Storage.Reports(Two).size() == 2u) << "nothing was deleted";
    EXPECT_EQ(
        Send(IOCTL_MOUNTMGR_QUERY_POINTS, PointInput(u"\\DosDevices\\Q:", u""), AnswerRoom, &Out),
        STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(MountManagerTest, AutoMountSwitch) {
    Bytes Out;
    ASSERT_EQ(Send(IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT, {}, 4, &Out), STATUS_SUCCESS);
    EXPECT_EQ(Get<ULONG>(Out, 0), (ULONG)Enabled);
    ASSERT_EQ(Send(IOCTL_MOUNTMGR_SET_AUTO_MOUNT, Bytes{0, 0, 0, 0}), STATUS_SUCCESS);
    ASSERT_EQ(Send(IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT, {}, 4, &Out), STATUS_SUCCESS);
    EXPECT_EQ(Get<ULONG>(Out, 0), (ULONG)Disabled);
    EXPECT_FALSE(hosted::mountmgr::AutoMount());

    mounttest::Disk* D = AddDisk(u"\\Device\\TestDisk1", 1);
    ASSERT_EQ(Arrive(D), STATUS_SUCCESS);
    // The switch acts when a volume arrives: this disk came while it was off, so the volume name
    // is all it was given.
    EXPECT_EQ(Storage.Reports(D).size(), 1u) << "a volume name but no letter";
    ASSERT_EQ(Send(IOCTL_MOUNTMGR_SET_AUTO_MOUNT, Bytes{1, 0, 0, 0}), STATUS_SUCCESS);
    EXPECT_TRUE(hosted::mountmgr::AutoMount());
}

TEST_F(MountManagerTest, DirectoryMountPoints) {
    mounttest::Disk* D = AddDisk(u"\\Device\\TestDisk1", 1);
    ASSERT_EQ(Arrive(D), STATUS_SUCCESS);
    std::u16string Volume = hosted::mountmgr::VolumeNameOf(D->Name);
    std::u16string Dir = u"\\DosDevices\\C:\\mnt\\x";
    ULONG Made = IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED;
    ULONG Gone = IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_DELETED;
    // A volume name that no disk here has is refused as not found, so a directory can only be
    // recorded for a volume the manager knows.
    EXPECT_EQ(Send(Made, VolumeMountPointInput(Dir, u"\\??\\Volume{00000000-0000-0000-0000-"
                                                    u"000000000000}")),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(Send(Made, VolumeMountPointInput(Dir, Volume)), STATUS_SUCCESS);
    ASSERT_EQ(hosted::mountmgr::DirectoryMountPoints().size(), 1u);
    EXPECT_EQ(hosted::mountmgr::DirectoryMountPoints()[0].Directory, Dir);
    EXPECT_EQ(hosted::mountmgr::DirectoryMountPoints()[0].TargetVolume, Volume);
    EXPECT_EQ(Send(Gone, VolumeMountPointInput(Dir, Volume)), STATUS_SUCCESS);
    // The first deletion removed the record, so the same request now finds nothing. Creation and
    // deletion take the same input record and differ only in the control code.
    EXPECT_EQ(Send(Gone, VolumeMountPointInput(Dir, Volume)), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(hosted::mountmgr::DirectoryMountPoints().empty());
}

TEST_F(MountManagerTest, DepartedDeviceLosesItsLinks) {
    mounttest::Disk* D = AddDisk(u"\\Device\\TestDisk1", 1);
    ASSERT_EQ(Arrive(D), STATUS_SUCCESS);
    // The name is copied while the disk is still here, because D is not used again once RemoveDisk
    // has taken it.
    std::u16string Volume = hosted::mountmgr::VolumeNameOf(D->Name);
    Storage.RemoveDisk(D);
    // No deletion control was sent: the departure alone must clear both the manager's list and the
    // links in the namespace. A link left behind would lead to a device that is gone.
    EXPECT_TRUE(hosted::mountmgr::MountPoints().empty());
    EXPECT_EQ(LeadsTo(u"\\??\\D:"), nullptr);
    EXPECT_EQ(LeadsTo(Volume), nullptr);
}

TEST_F(MountManagerTest, LyingDeviceIsRefused) {
    // Filled in by hand because the fixture's AddDisk has no parameter for LieAboutNameLength. The
    // arrival must fail as a whole, with no point kept and no link reported to the device.
    mounttest::Disk Shape;
    Shape.Name = u"\\Device\\Liar";
    Shape.UniqueId = {9};
    Shape.LieAboutNameLength = true;
    mounttest::Disk* D = Storage.AddDisk(Shape);
    ASSERT_NE(D, nullptr);
    EXPECT_EQ(Arrive(D), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(Storage.Reports(D).empty());
    EXPECT_TRUE(hosted::mountmgr::MountPoints().empty());
}

TEST_F(MountManagerTest, PointsLeftAtStopAreReported) {
    mounttest::Disk* D = AddDisk(u"\\Device\\TestDisk1", 1);
    ASSERT_EQ(Arrive(D), STATUS_SUCCESS);
    // Stops the manager while the disk is still present and its points exist. In the other tests
    // TearDown unloads the storage driver before the shutdown, so no points are left by then.
    hosted::mountmgr::Stop();
    // The findings have to be read before Start below, which forgets them.
    std::string Found = hosted::verifier::Check();
    EXPECT_NE(Found.find("mount point \\DosDevices\\D: -> \\Device\\TestDisk1 was never deleted"),
              std::string::npos)
        << Found;
    EXPECT_EQ(LeadsTo(u"\\??\\D:"), nullptr) << "the links are removed";
    // A fresh start forgets the findings; teardown checks the rest is clean.
    hosted::mountmgr::Start();
}

TEST_F(MountManagerTest, UserModeNeedsWriteAccessToChangePoints) {
    mounttest::Disk* D = AddDisk(u"\\Device\\TestDisk1", 1);
    ASSERT_EQ(Arrive(D), STATUS_SUCCESS);
    // Opens the manager as the user process: while As lives, the call runs in App, and the handle
    // it returns belongs to App. Such a handle must therefore be used and closed while attached to
    // App again. SYNCHRONIZE is added because FILE_SYNCHRONOUS_IO_NONALERT requires it.
    auto OpenManager = [this](ACCESS_MASK Access, HANDLE* Handle) {
        hosted::ps::Attach As(App);
        UNICODE_STRING Name = RTL_CONSTANT_STRING(MOUNTMGR_DEVICE_NAME);
        OBJECT_ATTRIBUTES Attributes;
        InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK Iosb = {};
        return NtCreateFile(Handle, Access | SYNCHRONIZE, &Attributes, &Iosb, nullptr, 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                            FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    };
    HANDLE Reader = nullptr;
    HANDLE Writer = nullptr;
    // Access is decided at open: an ordinary process may open the manager for reading but not for
    // writing.
    EXPECT_EQ(OpenManager(FILE_READ_DATA | FILE_WRITE_DATA, &Writer), STATUS_ACCESS_DENIED);
    ASSERT_EQ(OpenManager(FILE_READ_DATA, &Reader), STATUS_SUCCESS);
    {
        // The block limits this attachment, so it has ended before the token is changed and
        // OpenManager attaches again.
        hosted::ps::Attach As(App);
        Bytes In = PointInput(u"", D->Name);
        Bytes Out(AnswerRoom);
        IO_STATUS_BLOCK Iosb = {};
        EXPECT_EQ(NtDeviceIoControlFile(Reader, nullptr, nullptr, nullptr, &Iosb,
                                        IOCTL_MOUNTMGR_QUERY_POINTS, In.data(), (ULONG)In.size(),
                                        Out.data(), (ULONG)Out.size()),
                  STATUS_SUCCESS);
        // Out keeps its full AnswerRoom size here, unlike with Send, so the length of the answer
        // is taken from the status block.
        EXPECT_EQ(Iosb.Information, Get<ULONG>(Out, 0));
        Bytes Create = CreatePointInput(u"\\DosDevices\\K:", D->Name);
        // The same handle that could query is refused here, because creating a point is a control
        // that requires write access on the handle.
        EXPECT_EQ(NtDeviceIoControlFile(Reader, nullptr, nullptr, nullptr, &Iosb,
                                        IOCTL_MOUNTMGR_CREATE_POINT, Create.data(),
                                        (ULONG)Create.size(), nullptr, 0),
                  STATUS_ACCESS_DENIED);
        NtClose(Reader);
    }
    EXPECT_EQ(LeadsTo(u"\\??\\K:"), nullptr);

    // Gives App a new token with its own user SID and the built-in administrators group, which BA
    // stands for in SDDL. The manager has to be opened again afterwards, since an open handle
    // keeps the access it was granted.
    hosted::se::SetProcessToken(App, {hosted::se::UserSid(App), [] {
                                          hosted::se::Sid Admins;
                                          hosted::se::SidFromString(u"BA", Admins);
                                          return Admins;
                                      }()});
    ASSERT_EQ(OpenManager(FILE_READ_DATA | FILE_WRITE_DATA, &Writer), STATUS_SUCCESS);
    hosted::ps::Attach As(App);
    Bytes Create = CreatePointInput(u"\\DosDevices\\K:", D->Name);
    IO_STATUS_BLOCK Iosb = {};
    EXPECT_EQ(NtDeviceIoControlFile(Writer, nullptr, nullptr, nullptr, &Iosb,
                                    IOCTL_MOUNTMGR_CREATE_POINT, Create.data(),
                                    (ULONG)Create.size(), nullptr, 0),
              STATUS_SUCCESS);
    NtClose(Writer);
    EXPECT_EQ(LeadsTo(u"\\??\\K:"), D->Device);
}

// One refused request. Name becomes the last part of the test's name, so it must be unique in the
// list and made of letters and digits.
struct MalformedCase {
    const char* Name;
    ULONG Code;
    Bytes Input;
    ULONG OutputLength;
    NTSTATUS Status;
};

// Returns a copy of a well-formed record with one field overwritten by the low Width bytes of
// Value, which relies on little-endian order. Width is at most 4 and the field must lie inside the
// record. For example, ArrivalInput(Disk1) is 37 bytes long with a name length of 34; writing 200
// at offset 0 claims a name far beyond its end.
Bytes Spoiled(Bytes In, size_t Offset, ULONG Value, size_t Width) {
    std::memcpy(In.data() + Offset, &Value, Width);
    return In;
}

// Used for the disk that arrives and for the spoiled records alike, so a record names a device
// that exists and is refused for its bad field, not for an unknown name.
const std::u16string Disk1 = u"\\Device\\TestDisk1";

class MalformedRecords : public MountManagerTest,
                         public ::testing::WithParamInterface<MalformedCase> {};

// The disk arrives first so that there is state to damage: two points and a device that would
// record a report. Every case checks all of it, whichever control it sends, and each runs on its
// own freshly booted kernel.
TEST_P(MalformedRecords, AreRefusedAndChangeNothing) {
    mounttest::Disk* D = AddDisk(Disk1, 1);
    ASSERT_EQ(Arrive(D), STATUS_SUCCESS);
    Storage.ClearRecords(D);
    const MalformedCase& C = GetParam();
    Bytes Out;
    EXPECT_EQ(Send(C.Code, C.Input, C.OutputLength, &Out), C.Status);
    EXPECT_TRUE(Storage.Reports(D).empty());
    EXPECT_EQ(hosted::mountmgr::MountPoints().size(), 2u);
    EXPECT_TRUE(hosted::mountmgr::DirectoryMountPoints().empty());
    EXPECT_TRUE(hosted::mountmgr::AutoMount());
}

// Most cases break one length or offset. In DeleteNameOffsetWraps, offset 0xFFFFFFF0 plus the
// 34-byte name wraps in 32 bits to 0x12, which looks as if it were inside the input, so the bounds
// check must not add in 32 bits. Odd lengths are refused because names are made of two-byte
// characters. DeleteAnswerRoomTooSmall is one byte below the room that gives
// STATUS_BUFFER_OVERFLOW in QueryAnswers. Controls with an unknown function or another transfer
// method get STATUS_INVALID_DEVICE_REQUEST instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedRecords,
    ::testing::Values(
        MalformedCase{"ArrivalTooShort", IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, Bytes{2}, 0,
                      STATUS_INVALID_PARAMETER},
        MalformedCase{"ArrivalNameBeyondInput", IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION,
                      Spoiled(ArrivalInput(Disk1), 0, 200, 2), 0, STATUS_INVALID_PARAMETER},
        MalformedCase{"ArrivalEmptyName", IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION,
                      Spoiled(ArrivalInput(Disk1), 0, 0, 2), 0, STATUS_INVALID_PARAMETER},
        MalformedCase{"ArrivalOddName", IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION,
                      Spoiled(ArrivalInput(Disk1), 0, 5, 2), 0, STATUS_INVALID_PARAMETER},
        MalformedCase{"ArrivalUnknownDevice", IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION,
                      ArrivalInput(u"\\Device\\Nobody"), 0, STATUS_OBJECT_NAME_NOT_FOUND},
        MalformedCase{"CreateTooShort", IOCTL_MOUNTMGR_CREATE_POINT, Bytes(7), 0,
                      STATUS_INVALID_PARAMETER},
        MalformedCase{"CreateLinkBeyondInput", IOCTL_MOUNTMGR_CREATE_POINT,
                      Spoiled(CreatePointInput(u"\\DosDevices\\K:", Disk1), 0, 0xFFF0, 2), 0,
                      STATUS_INVALID_PARAMETER},
        MalformedCase{"CreateOddDeviceLength", IOCTL_MOUNTMGR_CREATE_POINT,
                      Spoiled(CreatePointInput(u"\\DosDevices\\K:", Disk1), 6, 3, 2), 0,
                      STATUS_INVALID_PARAMETER},
        MalformedCase{"CreateNoLink", IOCTL_MOUNTMGR_CREATE_POINT,
                      Spoiled(CreatePointInput(u"\\DosDevices\\K:", Disk1), 2, 0, 2), 0,
                      STATUS_INVALID_PARAMETER},
        MalformedCase{"DeleteTooShort", IOCTL_MOUNTMGR_DELETE_POINTS, Bytes(23), AnswerRoom,
                      STATUS_INVALID_PARAMETER},
        MalformedCase{"DeleteNameOffsetWraps", IOCTL_MOUNTMGR_DELETE_POINTS,
                      Spoiled(PointInput(u"", Disk1),
                              offsetof(MOUNTMGR_MOUNT_POINT, DeviceNameOffset), 0xFFFFFFF0u, 4),
                      AnswerRoom, STATUS_INVALID_PARAMETER},
        MalformedCase{"DeleteUniqueIdBeyondInput", IOCTL_MOUNTMGR_DELETE_POINTS,
                      Spoiled(PointInput(u"", Disk1, Bytes{1, 0x55, 1}),
                              offsetof(MOUNTMGR_MOUNT_POINT, UniqueIdLength), 900, 2),
                      AnswerRoom, STATUS_INVALID_PARAMETER},
        MalformedCase{"DeleteAnswerRoomTooSmall", IOCTL_MOUNTMGR_DELETE_POINTS,
                      PointInput(u"", Disk1), sizeof(MOUNTMGR_MOUNT_POINTS) - 1,
                      STATUS_INVALID_PARAMETER},
        MalformedCase{"DirectoryTooShort", IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED, Bytes(7), 0,
                      STATUS_INVALID_PARAMETER},
        MalformedCase{"DirectoryNameBeyondInput", IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED,
                      Spoiled(VolumeMountPointInput(u"\\DosDevices\\C:\\m", u"\\??\\Volume{x}"), 2,
                              0x7000, 2),
                      0, STATUS_INVALID_PARAMETER},
        MalformedCase{"SetAutoMountTooShort", IOCTL_MOUNTMGR_SET_AUTO_MOUNT, Bytes{0, 0, 0}, 0,
                      STATUS_INVALID_PARAMETER},
        MalformedCase{"SetAutoMountUnknownState", IOCTL_MOUNTMGR_SET_AUTO_MOUNT, Bytes{2, 0, 0, 0},
                      0, STATUS_INVALID_PARAMETER},
        MalformedCase{"QueryAutoMountTooShort",
                      IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT,
                      {},
                      3,
                      STATUS_INVALID_PARAMETER},
        MalformedCase{"UnknownControl",
                      CTL_CODE(MOUNTMGRCONTROLTYPE, 40, METHOD_BUFFERED, 0),
                      {},
                      0,
                      STATUS_INVALID_DEVICE_REQUEST},
        MalformedCase{"NotBuffered",
                      CTL_CODE(MOUNTMGRCONTROLTYPE, 2, METHOD_NEITHER, 0),
                      {},
                      0,
                      STATUS_INVALID_DEVICE_REQUEST}),
    [](const ::testing::TestParamInfo<MalformedCase>& Info) { return Info.param.Name; });

} // namespace

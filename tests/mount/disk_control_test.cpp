// The disk device's answers: the storage and volume controls with their
// records and buffer rules, the property query, the mount manager's
// questions, link reports that rewrite the mount point, ejection, the
// volume metrics, and refusals once the release has begun.
#include "mount_fixture.h"
#include "platform/disk.h"
#include "platform/mountmgr.h"

namespace tarvo_mount_test {
namespace {

// Sends device controls to the disk device of a mounted volume and checks the status, the reported
// byte count, the returned record and the log. SetUp mounts a volume at X and finds its DCB, which
// Ask and Report then address, so a test that mounts another volume in its place must replace both
// Mount and Dcb. TearDown releases the volume unless its release has already begun. Several tests
// set DCB or VCB fields directly to reach a state, so the order of steps inside them matters.
class DiskControlTest : public MountTest {
  protected:
    void SetUp() override {
        MountTest::SetUp();
        Mount = Start(MakeRequest(u"X"));
        ASSERT_TRUE(Mount.Mounted());
        Dcb = DcbOf(Mount);
        // A failed ASSERT here skips the test body, but gtest still runs TearDown, which is why
        // that checks Dcb for null.
        ASSERT_NE(Dcb, nullptr);
    }
    void TearDown() override {
        // The eject test has already started the release, and the flag keeps it from being
        // released a second time.
        if (Dcb != nullptr && !(Dcb->Flags & TARVO_DCB_RELEASING)) {
            EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
        }
        MountTest::TearDown();
    }

    // One buffer carries both the input and the output. The two lengths are passed apart from its
    // real size, so a test can claim fewer bytes than the buffer holds and probe a limit.
    IrpOutcome Ask(ULONG Code, std::vector<UCHAR>& Buffer, ULONG InputLength, ULONG OutputLength) {
        return SendControl(Dcb->DeviceObject, Code, Buffer, InputLength, OutputLength);
    }

    // A MOUNTDEV_NAME record carrying Name, as the mount manager reports a link.
    static std::vector<UCHAR> NameRecord(const std::u16string& Name) {
        // The record is at least as large as the structure, so an empty name still passes the size
        // check and reaches the handler's own test for it. A 14-character name takes 2 + 28 = 30
        // bytes.
        std::vector<UCHAR> Record(
            std::max(sizeof(MOUNTDEV_NAME), sizeof(USHORT) + Name.size() * sizeof(WCHAR)), 0);
        // The length counts bytes, not characters, and no terminator is stored.
        USHORT Length = (USHORT)(Name.size() * sizeof(WCHAR));
        std::memcpy(Record.data(), &Length, sizeof(Length));
        std::memcpy(Record.data() + sizeof(USHORT), Name.data(), Length);
        return Record;
    }
    IrpOutcome Report(ULONG Code, const std::u16string& Name) {
        std::vector<UCHAR> Record = NameRecord(Name);
        return Ask(Code, Record, (ULONG)Record.size(), 0);
    }

    // Copies the record out, so the bytes need no particular alignment. Buffer must hold at least
    // sizeof(Record) bytes, since nothing here checks that.
    template <typename Record> static Record As(const std::vector<UCHAR>& Buffer) {
        Record Value;
        std::memcpy(&Value, Buffer.data(), sizeof(Value));
        return Value;
    }

    StartOutcome Mount;
    PDCB Dcb = nullptr;
};

struct ControlCase {
    const char* Name;
    ULONG Code;
    ULONG OutputLength;
    NTSTATUS Status;
    // The byte count is checked on refusals too. They mostly report 0, but the short device number
    // query, given 11 bytes, reports the 12 it needs.
    ULONG_PTR Information;
    // Left empty in rows that have no record to look at.
    std::function<void(const std::vector<UCHAR>&)> Check;
};

TEST_F(DiskControlTest, StorageAndVolumeControlsAnswerFromTheDcb) {
    const ControlCase Cases[] = {
        {"geometry", IOCTL_DISK_GET_DRIVE_GEOMETRY, 24, STATUS_SUCCESS, 24,
         [](auto& B) {
             // These figures multiply out to 32768 * 2 * 32 * 512 = 0x40000000 bytes, the
             // partition length that the partition and layout rows expect.
             auto G = As<DISK_GEOMETRY>(B);
             EXPECT_EQ(G.Cylinders.QuadPart, 32768);
             EXPECT_EQ((ULONG)G.MediaType, 12u);
             EXPECT_EQ(G.TracksPerCylinder, 2u);
             EXPECT_EQ(G.SectorsPerTrack, 32u);
             EXPECT_EQ(G.BytesPerSector, 512u);
         }},
        {"geometry short", IOCTL_DISK_GET_DRIVE_GEOMETRY, 23, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"partition", IOCTL_DISK_GET_PARTITION_INFO, 32, STATUS_SUCCESS, 32,
         [](auto& B) {
             auto P = As<PARTITION_INFORMATION>(B);
             // This is the size given by the geometry. The length control answers 524288000
             // instead, so the two figures must not be taken for one another.
             EXPECT_EQ(P.PartitionLength.QuadPart, 0x40000000);
             EXPECT_EQ(P.StartingOffset.QuadPart, 0);
         }},
        {"partition ex", IOCTL_DISK_GET_PARTITION_INFO_EX, 144, STATUS_SUCCESS, 144,
         [](auto& B) {
             auto P = As<PARTITION_INFORMATION_EX>(B);
             EXPECT_EQ(P.PartitionStyle, (ULONG)PARTITION_STYLE_MBR);
             EXPECT_EQ(P.PartitionLength.QuadPart, 0x40000000);
         }},
        {"partition ex short",
         IOCTL_DISK_GET_PARTITION_INFO_EX,
         143,
         STATUS_BUFFER_TOO_SMALL,
         0,
         {}},
        {"layout", IOCTL_DISK_GET_DRIVE_LAYOUT, 40, STATUS_SUCCESS, 40,
         [](auto& B) {
             // The 40 bytes are an 8-byte head and one 32-byte partition entry, which agrees with
             // the count of 1.
             auto L = As<DRIVE_LAYOUT_INFORMATION>(B);
             EXPECT_EQ(L.PartitionCount, 1u);
             EXPECT_EQ(L.Signature, 1u);
             EXPECT_EQ(L.PartitionEntry[0].PartitionLength.QuadPart, 0x40000000);
         }},
        {"layout ex", IOCTL_DISK_GET_DRIVE_LAYOUT_EX, 192, STATUS_SUCCESS, 192,
         [](auto& B) {
             // The 192 bytes are 8 for style and count, 40 for the union of MBR and GPT data, and
             // one entry of 144. The union keeps its full size although only the MBR part is used.
             auto L = As<DRIVE_LAYOUT_INFORMATION_EX>(B);
             EXPECT_EQ(L.PartitionStyle, (ULONG)PARTITION_STYLE_MBR);
             EXPECT_EQ(L.PartitionCount, 1u);
             EXPECT_EQ(L.Mbr.Signature, 1u);
             EXPECT_EQ(L.PartitionEntry[0].PartitionLength.QuadPart, 0x40000000);
         }},
        {"length", IOCTL_DISK_GET_LENGTH_INFO, 8, STATUS_SUCCESS, 8,
         [](auto& B) { EXPECT_EQ(As<GET_LENGTH_INFORMATION>(B).Length.QuadPart, 524288000); }},
        {"writable", IOCTL_DISK_IS_WRITABLE, 0, STATUS_SUCCESS, 0, {}},
        {"media types", IOCTL_STORAGE_GET_MEDIA_TYPES_EX, 40, STATUS_SUCCESS, 40,
         [](auto& B) {
             // An 8-byte head and one 32-byte media record make up the 40 bytes.
             auto T = As<GET_MEDIA_TYPES>(B);
             EXPECT_EQ(T.DeviceType, (ULONG)FILE_DEVICE_VIRTUAL_DISK);
             EXPECT_EQ(T.MediaInfoCount, 1u);
             auto& D = T.MediaInfo[0].DeviceSpecific.DiskInfo;
             EXPECT_EQ(D.Cylinders.QuadPart, 32768);
             EXPECT_EQ((ULONG)D.MediaType, 12u); // a fixed disk
             EXPECT_EQ(D.BytesPerSector, 512u);
             EXPECT_EQ(D.NumberMediaSides, 1u);
             EXPECT_EQ(D.MediaCharacteristics, 0x80000008u);
         }},
        {"hotplug", IOCTL_STORAGE_GET_HOTPLUG_INFO, 8, STATUS_SUCCESS, 8,
         [](auto& B) {
             auto H = As<STORAGE_HOTPLUG_INFO>(B);
             EXPECT_EQ(H.Size, 8u);
             EXPECT_TRUE(H.MediaRemovable && H.MediaHotplug && H.DeviceHotplug);
             EXPECT_FALSE(H.WriteCacheEnableOverride);
         }},
        {"device number", IOCTL_STORAGE_GET_DEVICE_NUMBER, 12, STATUS_SUCCESS, 12,
         [](auto& B) {
             auto N = As<STORAGE_DEVICE_NUMBER>(B);
             EXPECT_EQ(N.DeviceType, (ULONG)FILE_DEVICE_DISK_FILE_SYSTEM);
             EXPECT_EQ(N.DeviceNumber, 0u);
             EXPECT_EQ(N.PartitionNumber, 0xFFFFFFFFu);
         }},
        {"device number short",
         IOCTL_STORAGE_GET_DEVICE_NUMBER,
         11,
         STATUS_BUFFER_TOO_SMALL,
         12,
         {}},
        {"extents", IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, 32, STATUS_SUCCESS, 32,
         [](auto& B) { EXPECT_EQ(As<VOLUME_DISK_EXTENTS>(B).NumberOfDiskExtents, 1u); }},
        {"extents short",
         IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS,
         16,
         STATUS_INVALID_PARAMETER,
         0,
         {}},
        {"gpt attributes", IOCTL_VOLUME_GET_GPT_ATTRIBUTES, 8, STATUS_SUCCESS, 8,
         [](auto& B) {
             // A writable volume reports no attributes; the read-only test below gets a bit set
             // from the same control.
             EXPECT_EQ(As<VOLUME_GET_GPT_ATTRIBUTES_INFORMATION>(B).GptAttributes, 0u);
         }},
        {"check verify", IOCTL_DISK_CHECK_VERIFY, 0, STATUS_SUCCESS, 0, {}},
        {"media removal", IOCTL_DISK_MEDIA_REMOVAL, 0, STATUS_SUCCESS, 0, {}},
        {"check verify 2", IOCTL_STORAGE_CHECK_VERIFY2, 0, STATUS_SUCCESS, 0, {}},
        {"storage check verify", IOCTL_STORAGE_CHECK_VERIFY, 0, STATUS_SUCCESS, 0, {}},
        {"storage media removal", IOCTL_STORAGE_MEDIA_REMOVAL, 0, STATUS_SUCCESS, 0, {}},
        {"online", IOCTL_VOLUME_ONLINE, 0, STATUS_SUCCESS, 0, {}},
        {"offline", IOCTL_VOLUME_OFFLINE, 0, STATUS_SUCCESS, 0, {}},
        {"verify", IOCTL_DISK_VERIFY, 0, STATUS_NOT_IMPLEMENTED, 0, {}},
        {"set partition", IOCTL_DISK_SET_PARTITION_INFO, 0, STATUS_NOT_IMPLEMENTED, 0, {}},
        {"stable guid", IOCTL_MOUNTDEV_QUERY_STABLE_GUID, 16, STATUS_NOT_IMPLEMENTED, 0, {}},
        {"physical to logical", IOCTL_VOLUME_PHYSICAL_TO_LOGICAL, 0, STATUS_NOT_IMPLEMENTED, 0, {}},
        {"clustered", IOCTL_VOLUME_IS_CLUSTERED, 0, STATUS_NOT_IMPLEMENTED, 0, {}},
        {"read plex", IOCTL_VOLUME_READ_PLEX, 0, STATUS_NOT_IMPLEMENTED, 0, {}},
        {"critical io", IOCTL_VOLUME_PREPARE_FOR_CRITICAL_IO, 0, STATUS_NOT_IMPLEMENTED, 0, {}},
        {"unknown",
         CTL_CODE(7, 0x333, METHOD_BUFFERED, 0),
         0,
         STATUS_INVALID_DEVICE_REQUEST,
         0,
         {}},
    };
    for (const ControlCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The 0xCC fill shows up any checked field that the handler leaves unwritten, above all
        // those expected to be 0. Rows with an output length of 0 still get 8 bytes of storage,
        // but the length they declare stays 0.
        std::vector<UCHAR> Buffer(std::max<ULONG>(Case.OutputLength, 8), 0xCC);
        IrpOutcome Outcome = Ask(Case.Code, Buffer, 0, Case.OutputLength);
        EXPECT_EQ(Outcome.Status, Case.Status);
        EXPECT_EQ(Outcome.Information, Case.Information);
        // Calling an empty std::function would throw, so rows without a check are passed over.
        if (Case.Check) {
            Case.Check(Buffer);
        }
    }
}

TEST_F(DiskControlTest, ReadOnlyVolumeSaysSo) {
    // The volume at X is released first, and then Mount and Dcb are pointed at the new one, so
    // that Ask and TearDown work on the read-only volume.
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    Mount = Start(MakeRequest(u"R", TARVO_EVENT_READ_ONLY_VOLUME));
    ASSERT_TRUE(Mount.Mounted());
    Dcb = DcbOf(Mount);
    std::vector<UCHAR> Buffer(8);
    EXPECT_EQ(Ask(IOCTL_DISK_IS_WRITABLE, Buffer, 0, 0).Status, STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(Ask(IOCTL_VOLUME_GET_GPT_ATTRIBUTES, Buffer, 0, 8).Status, STATUS_SUCCESS);
    // Only bit 60 is set. The record is a single 64-bit value, so it is read as a plain ULONGLONG.
    EXPECT_EQ(As<ULONGLONG>(Buffer), 0x1000000000000000ull);
}

struct PropertyCase {
    const char* Name;
    ULONG QueryType;
    ULONG PropertyId;
    // The length claimed for the input, which is what the short rows vary: 11 is one below the
    // 12-byte query itself, and 19 and 39 are one below what their queries need.
    ULONG InputLength;
    NTSTATUS Status;
};

TEST_F(DiskControlTest, PropertyQueryAnswersByTypeAndId) {
    const PropertyCase Cases[] = {
        {"input short", 0, 0, 11, STATUS_BUFFER_TOO_SMALL},
        {"exists unique id", 1, 3, 20, STATUS_SUCCESS},
        {"exists unique id short", 1, 3, 19, STATUS_BUFFER_TOO_SMALL},
        {"exists other", 1, 0, 40, STATUS_NOT_IMPLEMENTED},
        {"standard device", 0, 0, 40, STATUS_SUCCESS},
        {"standard device short", 0, 0, 39, STATUS_BUFFER_TOO_SMALL},
        {"standard adapter", 0, 1, 40, STATUS_NOT_IMPLEMENTED},
        {"standard other", 0, 7, 40, STATUS_ACCESS_DENIED},
        {"other type", 2, 0, 40, STATUS_ACCESS_DENIED},
    };
    // The type is judged along with the id: id 0 succeeds under type 0, is not implemented under
    // type 1 and is refused under type 2.
    for (const PropertyCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // At 64 bytes the buffer is larger than the longest claimed input, 40, and the bytes after
        // the query are zero.
        std::vector<UCHAR> Buffer(64, 0);
        STORAGE_PROPERTY_QUERY Query{};
        Query.PropertyId = Case.PropertyId;
        Query.QueryType = Case.QueryType;
        std::memcpy(Buffer.data(), &Query, sizeof(Query));
        // The output length is 0 in every row, so the size limits here are applied to the input,
        // and even a success reports 0 bytes.
        IrpOutcome Outcome = Ask(IOCTL_STORAGE_QUERY_PROPERTY, Buffer, Case.InputLength, 0);
        EXPECT_EQ(Outcome.Status, Case.Status);
        EXPECT_EQ(Outcome.Information, 0u);
    }
}

TEST_F(DiskControlTest, DeviceNameAndUniqueIdAreTheDiskDeviceName) {
    // The size in bytes leaves out a terminator, as the records do.
    std::u16string Name = Mount.DiskDeviceName();
    ULONG NameBytes = (ULONG)(Name.size() * sizeof(WCHAR));
    // Both controls are held to the same answer, since the device name doubles as the unique id,
    // and both records start with a 16-bit length.
    for (ULONG Code : {IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID}) {
        SCOPED_TRACE(Code);
        std::vector<UCHAR> Buffer(4 + NameBytes, 0);
        // Four bytes are enough for the fixed part but not for the name. The length field is
        // filled in all the same, so a caller can work out the size for its next call, 2 +
        // NameBytes.
        IrpOutcome Short = Ask(Code, Buffer, 0, 4);
        EXPECT_EQ(Short.Status, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(Short.Information, 4u);
        EXPECT_EQ(As<USHORT>(Buffer), NameBytes);
        EXPECT_EQ(Ask(Code, Buffer, 0, 3).Status, STATUS_BUFFER_TOO_SMALL);
        // An exact fit has to succeed: the 2-byte length and the name, with nothing after them.
        IrpOutcome Whole = Ask(Code, Buffer, 0, 2 + NameBytes);
        EXPECT_EQ(Whole.Status, STATUS_SUCCESS);
        EXPECT_EQ(Whole.Information, 2 + NameBytes);
        EXPECT_EQ(std::u16string((const char16_t*)(Buffer.data() + 2), Name.size()), Name);
    }
}

TEST_F(DiskControlTest, SuggestedLinkNameIsTheDriveLetter) {
    std::vector<UCHAR> Buffer(64, 0);
    IrpOutcome Outcome = Ask(IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, Buffer, 0, 64);
    EXPECT_EQ(Outcome.Status, STATUS_SUCCESS);
    // The name has 14 characters, 28 bytes, and starts after a 4-byte head, so 32 bytes are
    // reported out of the 64 offered.
    EXPECT_EQ(Outcome.Information, 4u + 28u);
    auto Suggested = As<MOUNTDEV_SUGGESTED_LINK_NAME>(Buffer);
    EXPECT_FALSE(Suggested.UseOnlyIfThereAreNoOtherLinks);
    EXPECT_EQ(Suggested.NameLength, 28u);
    EXPECT_EQ(std::u16string((const char16_t*)(Buffer.data() + 4), 14), u"\\DosDevices\\X:");
    EXPECT_TRUE(Logged(u"Returning suggested name: \\DosDevices\\X:"));

    // Six bytes are the structure's own size, enough for the flag and the length but not for the
    // name. With one byte less the query is refused, yet it still reports the 6 it needs.
    IrpOutcome Overflow = Ask(IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, Buffer, 0, 6);
    EXPECT_EQ(Overflow.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Overflow.Information, 6u);
    EXPECT_TRUE(Logged(u"Could not fit the suggested name in the output buffer."));
    IrpOutcome Short = Ask(IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, Buffer, 0, 5);
    EXPECT_EQ(Short.Status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Short.Information, 6u);

    // Set last, because from here on the same query finds no name to suggest.
    Dcb->ForceDriveLetterAutoAssignment = TRUE;
    EXPECT_EQ(Ask(IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, Buffer, 0, 64).Status,
              STATUS_NOT_FOUND);
    EXPECT_TRUE(Logged(u"Not suggesting a link name because auto-assignment was requested."));
}

TEST_F(DiskControlTest, NoSuggestionForDirectoryOrMissingMountPoints) {
    const std::pair<const char16_t*, const char16_t*> Cases[] = {
        {u"C:\\mnt\\x", u"Not suggesting link name due to non-drive-letter mount point: "
                        u"\\DosDevices\\C:\\mnt\\x"},
        {u"", u"Not suggesting link name because DCB has no mount point set."},
    };
    for (auto [MountPoint, Message] : Cases) {
        // The trace needs narrow text, so the characters are converted one by one, which is enough
        // for these ASCII paths.
        SCOPED_TRACE(
            std::string(MountPoint, MountPoint + std::char_traits<char16_t>::length(MountPoint)));
        // This mount exists beside the one at X. Ask would go to the fixture's volume, so the
        // control is sent to this DCB's device, and the release is done here because TearDown
        // knows only Mount.
        StartOutcome Other = Start(MakeRequest(MountPoint));
        ASSERT_TRUE(Other.Mounted());
        std::vector<UCHAR> Buffer(64, 0);
        EXPECT_EQ(SendControl(DcbOf(Other)->DeviceObject, IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME,
                              Buffer, 0, 64)
                      .Status,
                  STATUS_NOT_FOUND);
        EXPECT_TRUE(Logged(Message));
        EXPECT_EQ(ReleaseVolume(Other), STATUS_SUCCESS);
    }
}

TEST_F(DiskControlTest, LinkReportsTeachVolumeNameAndMoveTheMountPoint) {
    EXPECT_EQ(Report(IOCTL_MOUNTDEV_LINK_CREATED, u"\\??\\Volume{G}").Status, STATUS_SUCCESS);
    EXPECT_EQ(Text(Dcb->VolumeMountName), u"\\??\\Volume{G}");
    // Only the first volume name is kept; a second is just not a drive.
    EXPECT_EQ(Report(IOCTL_MOUNTDEV_LINK_CREATED, u"\\??\\Volume{H}").Status, STATUS_SUCCESS);
    EXPECT_EQ(Text(Dcb->VolumeMountName), u"\\??\\Volume{G}");
    EXPECT_TRUE(Logged(u"Link name is not under DosDevices; ignoring."));

    // The link named is the one the volume already has, so the report marks the mount point as
    // assigned and leaves its text alone.
    EXPECT_EQ(Report(IOCTL_MOUNTDEV_LINK_CREATED, u"\\DosDevices\\X:").Status, STATUS_SUCCESS);
    EXPECT_TRUE(Dcb->MountPointAssigned);
    EXPECT_TRUE(Logged(u"Link name matches the current one."));

    // Cleared so that the TRUE checked below can only come from the report for F:.
    Dcb->MountPointAssigned = FALSE;
    EXPECT_EQ(Report(IOCTL_MOUNTDEV_LINK_CREATED, u"\\DosDevices\\F:").Status, STATUS_SUCCESS);
    EXPECT_TRUE(Dcb->MountPointAssigned);
    EXPECT_EQ(Text(Dcb->MountPoint), u"\\DosDevices\\F:");
    // The mount entry has to follow the new letter as well as the DCB: a lookup by F: must find
    // it.
    MountDescriptor Key{};
    TarvoCopyBoundedText(Key.MountPoint, TARVO_DESCRIPTOR_MOUNT_POINT_CHARS, u"\\DosDevices\\F:");
    EXPECT_NE(TarvoFindMountEntry(Global, &Key, TRUE), nullptr);

    EXPECT_EQ(Report(IOCTL_MOUNTDEV_LINK_CREATED, u"").Status, STATUS_SUCCESS);
    EXPECT_TRUE(Logged(u"Link created with empty name; ignoring."));
    // The mount point this volume ended up with goes with its release; the
    // link under the old letter is the test's own to remove.
    std::u16string OldText = u"\\DosDevices\\X:";
    UNICODE_STRING Old = Counted(OldText);
    IoDeleteSymbolicLink(&Old);
}

TEST_F(DiskControlTest, MalformedLinkReportsAreRefused) {
    for (ULONG Code : {IOCTL_MOUNTDEV_LINK_CREATED, IOCTL_MOUNTDEV_LINK_DELETED}) {
        SCOPED_TRACE(Code);
        // The whole record is 30 bytes, 2 for the length and 28 for the name. An input of 3 cannot
        // hold even the fixed part, and one of 28 is 2 bytes short of what its length field
        // claims.
        std::vector<UCHAR> Record = NameRecord(u"\\DosDevices\\Q:");
        EXPECT_EQ(Ask(Code, Record, 3, 0).Status, STATUS_BUFFER_TOO_SMALL);
        // The length claims more than the input holds.
        EXPECT_EQ(Ask(Code, Record, (ULONG)Record.size() - 2, 0).Status, STATUS_BUFFER_TOO_SMALL);
        std::vector<UCHAR> Empty;
        EXPECT_EQ(Ask(Code, Empty, 0, 0).Status, STATUS_BUFFER_TOO_SMALL);
    }
    // None of the refused reports may have touched the mount point.
    EXPECT_EQ(Text(Dcb->MountPoint), u"\\DosDevices\\X:");
}

TEST_F(DiskControlTest, LinkDeletionWithoutTheMountManagerIsIgnored) {
    // The report is answered with success although nothing is done about it; the log and the mount
    // entry still counted below show that the volume stays mounted.
    EXPECT_EQ(Report(IOCTL_MOUNTDEV_LINK_DELETED, u"\\DosDevices\\X:").Status, STATUS_SUCCESS);
    EXPECT_TRUE(Logged(u"Mount manager is disabled for this device or tarvo initiated deletion; "
                       u"ignoring."));
    EXPECT_EQ(MountEntries(), 1u);
}

TEST_F(DiskControlTest, EjectUnmountsTheVolume) {
    // Declared outside the lambda so that the outcome can be checked after WithClock returns.
    IrpOutcome Outcome;
    WithClock([&] {
        std::vector<UCHAR> Buffer(8);
        Outcome = Ask(IOCTL_STORAGE_EJECT_MEDIA, Buffer, 0, 0);
    });
    // The control finished after its mount started going away.
    EXPECT_EQ(Outcome.Status, STATUS_DEVICE_REMOVED);
    EXPECT_EQ(MountEntries(), 0u);
    EXPECT_FALSE(NameExists(u"\\??\\X:"));
    EXPECT_TRUE(Logged(u"Finished event release."));
    // Later controls meet a device that is going away.
    std::vector<UCHAR> Buffer(24);
    // This status differs from the eject's own because the request arrives after the release began
    // and is turned away at the start.
    EXPECT_EQ(Ask(IOCTL_DISK_GET_DRIVE_GEOMETRY, Buffer, 0, 24).Status, STATUS_NO_SUCH_DEVICE);
}

TEST_F(DiskControlTest, TheHandlerRefusesOtherBlocks) {
    std::vector<UCHAR> Buffer(24);
    // The volume device belongs to the same mount, but its extension is a VCB, and the disk
    // handler accepts only a DCB.
    EXPECT_EQ(
        SendControl(Dcb->Vcb->DeviceObject, IOCTL_DISK_GET_DRIVE_GEOMETRY, Buffer, 0, 24).Status,
        STATUS_INVALID_PARAMETER);
    // The handler is called directly with the global device, so the test supplies an IRP with one
    // stack location and frees it itself. No control code was put in it: the block is what gets it
    // refused.
    PIRP Irp = IoAllocateIrp(1, FALSE);
    EXPECT_EQ(TarvoDiskDeviceControl(Global->DeviceObject, Irp), STATUS_INVALID_PARAMETER);
    IoFreeIrp(Irp);
}

TEST_F(DiskControlTest, VolumeMetricsAreCopiedUnderTheVolumeLock) {
    // The copy runs once with lock debugging off and once with it on, and both must give the same
    // record.
    for (BOOLEAN LockDebug : {FALSE, TRUE}) {
        SCOPED_TRACE((int)LockDebug);
        Dcb->LockDebugEnabled = LockDebug;
        PVCB Vcb = Dcb->Vcb;
        // Seven different values in field order, so that two counters swapped in the output would
        // fail the loop below.
        Vcb->AgingRunsMetric = 1;
        Vcb->GarbagePassesMetric = 2;
        Vcb->ForcedCollectionsMetric = 3;
        Vcb->FcbsAllocatedMetric = 4;
        Vcb->FcbsDeletedMetric = 5;
        Vcb->FcbsReusedMetric = 6;
        Vcb->OversizedRequestsMetric = 7;
        std::vector<UCHAR> Buffer(56, 0);
        // The metrics belong to the volume, so the control goes to the VCB's device and not
        // through Ask. Seven 8-byte counters make 56 bytes, and 55 is refused while reporting the
        // 56 needed.
        IrpOutcome Outcome =
            SendControl(Vcb->DeviceObject, IOCTL_GET_VOLUME_METRICS, Buffer, 0, 56);
        EXPECT_EQ(Outcome.Status, STATUS_SUCCESS);
        EXPECT_EQ(Outcome.Information, 56u);
        for (int Index = 0; Index < 7; ++Index) {
            ULONGLONG Value;
            std::memcpy(&Value, Buffer.data() + 8 * Index, 8);
            EXPECT_EQ(Value, (ULONGLONG)Index + 1);
        }
        IrpOutcome Short = SendControl(Vcb->DeviceObject, IOCTL_GET_VOLUME_METRICS, Buffer, 0, 55);
        EXPECT_EQ(Short.Status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(Short.Information, 56u);
    }
    // Put back before TearDown releases the volume.
    Dcb->LockDebugEnabled = FALSE;
}

} // namespace
} // namespace tarvo_mount_test

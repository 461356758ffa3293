// The system volume C: through the I/O manager: mounted at boot, directories
// made by opens, a mount point set on a directory the way a mounting file
// system does it (ZwOpenFile and ZwFsControlFile), opens that follow it into
// the mounted volume with the rest of their name, the point read back,
// deleted and refused when malformed or set without write access, and the
// leak report for a point left behind.
#include "mountmgr_fixture.h"
#include "platform/reparse.h"

namespace {

// The mount-point data a file system sets for a volume name: the name and a
// backslash as substitute name, an empty print name.
Bytes MountPointBuffer(const std::u16string& Volume) {
    USHORT L = (USHORT)(Volume.size() * 2);
    Bytes B(L + 22u, 0);
    Put<ULONG>(B, 0, IO_REPARSE_TAG_MOUNT_POINT);
    // The data length leaves out the 8-byte header, so it is L + 22 - 8; for L = 26 that is 40.
    Put<USHORT>(B, 4, (USHORT)(L + 14));
    // The substitute name's length takes in the backslash but not the terminator, and the print
    // name starts after that terminator: 28 and 30 for L = 26. The substitute offset at 8 and the
    // print length at 14 stay zero from the fill.
    Put<USHORT>(B, 10, (USHORT)(L + 2));
    Put<USHORT>(B, 12, (USHORT)(L + 4));
    std::memcpy(B.data() + 16, Volume.data(), L);
    Put<WCHAR>(B, 16 + L, u'\\');
    return B;
}

Bytes DeleteBuffer() {
    // The length field at offset 4 stays zero, because a deletion names only the tag and carries
    // no data.
    Bytes B(24, 0);
    Put<ULONG>(B, 0, IO_REPARSE_TAG_MOUNT_POINT);
    return B;
}

class SystemVolumeTest : public MountManagerTest {
  protected:
    // Opens Name as the app (or, with Kernel, as a kernel handle).
    NTSTATUS Open(const std::u16string& Name, HANDLE* Handle, ACCESS_MASK Access = FILE_READ_DATA,
                  ULONG Disposition = FILE_OPEN, ULONG Options = 0,
                  ULONG_PTR* Information = nullptr, bool Kernel = false) {
        UNICODE_STRING Counted = hosted::mountmgr::CountedString(Name);
        OBJECT_ATTRIBUTES Attributes;
        IO_STATUS_BLOCK Iosb = {};
        NTSTATUS Status;
        // ZwOpenFile has no disposition, so Disposition has no effect on the kernel path, which
        // can only open what exists. The handle it gives is closed with ZwClose, not CloseApp.
        if (Kernel) {
            InitializeObjectAttributes(&Attributes, &Counted,
                                       OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
            Status = ZwOpenFile(Handle, Access, &Attributes, &Iosb,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, Options);
        } else {
            // The handle belongs to the process attached here, so whatever uses or closes it later
            // has to attach to App again, as Fsctl and CloseApp do.
            hosted::ps::Attach As(App);
            InitializeObjectAttributes(&Attributes, &Counted, OBJ_CASE_INSENSITIVE, nullptr,
                                       nullptr);
            // A synchronous open is refused without SYNCHRONIZE, so that right is added to
            // whatever the test asks for. The handle being synchronous, a later control on it has
            // finished when the call returns and its status block can be read at once.
            Status = NtCreateFile(Handle, Access | SYNCHRONIZE, &Attributes, &Iosb, nullptr, 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, Disposition,
                                  Options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        }
        // Copied whatever the status was, so it means something only after a successful open.
        if (Information != nullptr) {
            *Information = Iosb.Information;
        }
        return Status;
    }

    // Keeps no handle, so a test can afterwards expect the count of open files to be zero.
    NTSTATUS OpenAndClose(const std::u16string& Name, ULONG Options = 0) {
        HANDLE Handle = nullptr;
        NTSTATUS Status = Open(Name, &Handle, FILE_READ_DATA, FILE_OPEN, Options);
        if (NT_SUCCESS(Status)) {
            hosted::ps::Attach As(App);
            NtClose(Handle);
        }
        return Status;
    }

    // A reparse control on a handle; Out gets what the answer reported.
    NTSTATUS Fsctl(HANDLE Handle, ULONG Code, Bytes In, ULONG OutLength = 0, Bytes* Out = nullptr,
                   bool Kernel = false) {
        Bytes Room(OutLength);
        IO_STATUS_BLOCK Iosb = {};
        NTSTATUS Status;
        if (Kernel) {
            Status = ZwFsControlFile(Handle, nullptr, nullptr, nullptr, &Iosb, Code,
                                     In.empty() ? nullptr : In.data(), (ULONG)In.size(),
                                     Room.empty() ? nullptr : Room.data(), OutLength);
        } else {
            hosted::ps::Attach As(App);
            Status = NtFsControlFile(Handle, nullptr, nullptr, nullptr, &Iosb, Code,
                                     In.empty() ? nullptr : In.data(), (ULONG)In.size(),
                                     Room.empty() ? nullptr : Room.data(), OutLength);
        }
        if (Out != nullptr) {
            // NT_ERROR leaves warnings out: a partial answer with STATUS_BUFFER_OVERFLOW keeps the
            // bytes it reported, while an error gives an empty result. Cutting to Information lets
            // a test compare length and content in one step.
            Room.resize(NT_ERROR(Status) ? 0 : Iosb.Information);
            *Out = Room;
        }
        return Status;
    }

    // For handles from Open without Kernel; they mean nothing outside App.
    void CloseApp(HANDLE Handle) {
        hosted::ps::Attach As(App);
        NtClose(Handle);
    }

    // Sets or deletes a mount point on Directory as a mounting file system
    // does: on a kernel handle opened for the point itself.
    NTSTATUS PointControl(const std::u16string& Directory, ULONG Code, const Bytes& Record) {
        HANDLE Handle = nullptr;
        // Without FILE_OPEN_REPARSE_POINT, opening a directory that already has a point would lead
        // into the mounted volume, and a deletion would never reach the directory on C:. Directory
        // must start with a backslash, since it is joined straight to the drive name.
        NTSTATUS Status =
            Open(u"\\??\\C:" + Directory, &Handle, FILE_WRITE_ATTRIBUTES, FILE_OPEN,
                 FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, true);
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
        Status = Fsctl(Handle, Code, Record, 0, nullptr, true);
        // Closed whether or not the control succeeded, so a refused record leaves no open file
        // behind.
        ZwClose(Handle);
        return Status;
    }
    NTSTATUS SetMountPoint(const std::u16string& Directory, const std::u16string& Volume) {
        return PointControl(Directory, FSCTL_SET_REPARSE_POINT, MountPointBuffer(Volume));
    }
    NTSTATUS DeleteMountPoint(const std::u16string& Directory) {
        return PointControl(Directory, FSCTL_DELETE_REPARSE_POINT, DeleteBuffer());
    }

    // A test disk that arrived, so that it has a volume name.
    std::u16string ArrivedVolume(mounttest::Disk** Out) {
        // The device name is fixed, so a test can have only one such disk at a time.
        mounttest::Disk* D = AddDisk(u"\\Device\\TestDisk1", 1);
        EXPECT_EQ(Arrive(D), STATUS_SUCCESS);
        *Out = D;
        // Asked only after the arrival, which is when the mount manager gives the disk its volume
        // name.
        return hosted::mountmgr::VolumeNameOf(D->Name);
    }

    // Takes the disk's names out of the mount manager again, choosing them by device name.
    void ForgetVolume(mounttest::Disk* D) {
        Bytes Out;
        EXPECT_EQ(Send(IOCTL_MOUNTMGR_DELETE_POINTS, PointInput(u"", D->Name), 1056, &Out),
                  STATUS_SUCCESS);
    }
};

TEST_F(SystemVolumeTest, MountedAtBoot) {
    PVOID Disk = LeadsTo(u"\\??\\C:");
    ASSERT_NE(Disk, nullptr);
    auto* Device = static_cast<PDEVICE_OBJECT>(Disk);
    // Looked at before the first open in this test: the I/O manager mounts an unmounted disk when
    // it is opened, and the flag would then say nothing about the state after boot.
    ASSERT_NE(Device->Vpb, nullptr);
    EXPECT_TRUE(Device->Vpb->Flags & VPB_MOUNTED);
    EXPECT_EQ(OpenAndClose(u"\\??\\C:\\", FILE_DIRECTORY_FILE), STATUS_SUCCESS);
    EXPECT_EQ(hosted::sysvol::OpenFiles(), 0u);
}

TEST_F(SystemVolumeTest, DirectoriesAreMadeByOpens) {
    HANDLE Handle = nullptr;
    ULONG_PTR Information = 0;
    ASSERT_EQ(Open(u"\\??\\C:\\mnt", &Handle, FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE,
                   &Information),
              STATUS_SUCCESS);
    EXPECT_EQ(Information, (ULONG_PTR)FILE_CREATED);
    CloseApp(Handle);
    EXPECT_TRUE(hosted::sysvol::IsDirectory(u"\\mnt"));
    // Names compare without regard to case, so MNT collides with the mnt just made.
    EXPECT_EQ(
        Open(u"\\??\\C:\\MNT", &Handle, FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE),
        STATUS_OBJECT_NAME_COLLISION);
    // An open makes at most the last component. Here \mnt\a is missing too, so even FILE_OPEN_IF
    // fails on the path.
    EXPECT_EQ(Open(u"\\??\\C:\\mnt\\a\\b", &Handle, FILE_LIST_DIRECTORY, FILE_OPEN_IF,
                   FILE_DIRECTORY_FILE),
              STATUS_OBJECT_PATH_NOT_FOUND);
    // Unlike an open, CreateDirectory makes the missing parents as well.
    EXPECT_EQ(hosted::sysvol::CreateDirectory(u"\\mnt\\a\\b"), STATUS_SUCCESS);
    EXPECT_EQ(OpenAndClose(u"\\??\\C:\\mnt\\a\\b", FILE_DIRECTORY_FILE), STATUS_SUCCESS);
    EXPECT_EQ(hosted::sysvol::OpenFiles(), 0u);
}

TEST_F(SystemVolumeTest, MountPointLeadsOpensIntoTheVolume) {
    mounttest::Disk* D = nullptr;
    std::u16string Volume = ArrivedVolume(&D);
    ASSERT_FALSE(Volume.empty());
    ASSERT_EQ(hosted::sysvol::CreateDirectory(u"\\mnt\\x"), STATUS_SUCCESS);
    ASSERT_EQ(SetMountPoint(u"\\mnt\\x", Volume), STATUS_SUCCESS);
    // The record is kept byte for byte, terminators included.
    EXPECT_EQ(hosted::sysvol::ReparseData(u"\\mnt\\x"), MountPointBuffer(Volume));

    struct Case {
        std::u16string Opened;
        std::u16string Reached; // the name the mounted volume sees
    };
    // For \mnt\x\sub\file.txt the walk on C: stops at x, and \sub\file.txt is what the volume
    // gets. With nothing after x, the backslash that ends the substitute name is left as the root;
    // a trailing backslash in the opened name does not double it.
    for (const Case& C : std::vector<Case>{{u"\\??\\C:\\mnt\\x\\sub\\file.txt", u"\\sub\\file.txt"},
                                           {u"\\??\\C:\\MNT\\X\\file", u"\\file"},
                                           {u"\\??\\C:\\mnt\\x", u"\\"},
                                           {u"\\??\\C:\\mnt\\x\\", u"\\"}}) {
        // Cleared for each case, so that the comparison below also proves that one open reached
        // the disk, not several.
        Storage.ClearRecords(D);
        ASSERT_EQ(OpenAndClose(C.Opened), STATUS_SUCCESS) << Narrow(C.Opened);
        EXPECT_EQ(Storage.Opens(D), (std::vector<std::u16string>{C.Reached})) << Narrow(C.Opened);
    }

    // Asking for the point itself opens the directory on C:, and reads it.
    Storage.ClearRecords(D);
    HANDLE Handle = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\mnt\\x", &Handle, FILE_READ_ATTRIBUTES, FILE_OPEN,
                   FILE_OPEN_REPARSE_POINT),
              STATUS_SUCCESS);
    // No create reached the mounted volume, so the handle is on the directory itself.
    EXPECT_TRUE(Storage.Opens(D).empty());
    Bytes Read;
    EXPECT_EQ(Fsctl(Handle, FSCTL_GET_REPARSE_POINT, {}, 512, &Read), STATUS_SUCCESS);
    EXPECT_EQ(Read, MountPointBuffer(Volume));
    // Four bytes cannot hold even the 8-byte header, so this is an error and not a partial answer.
    EXPECT_EQ(Fsctl(Handle, FSCTL_GET_REPARSE_POINT, {}, 4, &Read), STATUS_BUFFER_TOO_SMALL);
    CloseApp(Handle);

    ASSERT_EQ(DeleteMountPoint(u"\\mnt\\x"), STATUS_SUCCESS);
    EXPECT_FALSE(hosted::sysvol::ReparseData(u"\\mnt\\x").has_value());
    // The directory is plain and empty again. Its path resolves and only the last component is
    // missing, hence a name error and not a path error.
    EXPECT_EQ(OpenAndClose(u"\\??\\C:\\mnt\\x\\sub"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(Storage.Opens(D).empty());
    ForgetVolume(D);
    EXPECT_EQ(hosted::sysvol::OpenFiles(), 0u);
}

TEST_F(SystemVolumeTest, MountPointOfAVolumeThatLeft) {
    mounttest::Disk* D = nullptr;
    std::u16string Volume = ArrivedVolume(&D);
    ASSERT_EQ(hosted::sysvol::CreateDirectory(u"\\mnt"), STATUS_SUCCESS);
    ASSERT_EQ(SetMountPoint(u"\\mnt", Volume), STATUS_SUCCESS);
    Storage.RemoveDisk(D);
    // The point is still on the directory, but the volume name in it no longer leads to a device.
    EXPECT_EQ(OpenAndClose(u"\\??\\C:\\mnt\\file"), STATUS_OBJECT_PATH_NOT_FOUND);
    // Deleting opens the point itself and never follows it, so it works without the volume.
    EXPECT_EQ(DeleteMountPoint(u"\\mnt"), STATUS_SUCCESS);
}

TEST_F(SystemVolumeTest, SettingNeedsWriteAccess) {
    ASSERT_EQ(hosted::sysvol::CreateDirectory(u"\\mnt"), STATUS_SUCCESS);
    HANDLE Handle = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\mnt", &Handle, FILE_READ_ATTRIBUTES | FILE_READ_DATA, FILE_OPEN,
                   FILE_OPEN_REPARSE_POINT),
              STATUS_SUCCESS);
    // The record is well formed and the directory could take it, which leaves the handle's access
    // as the only ground for refusal. The control code itself demands no access, so the file
    // system has to check it.
    EXPECT_EQ(Fsctl(Handle, FSCTL_SET_REPARSE_POINT, MountPointBuffer(u"\\??\\Volume{1}")),
              STATUS_ACCESS_DENIED);
    CloseApp(Handle);
    EXPECT_FALSE(hosted::sysvol::ReparseData(u"\\mnt").has_value());
}

TEST_F(SystemVolumeTest, MalformedRecordsThroughTheDevice) {
    ASSERT_EQ(hosted::sysvol::CreateDirectory(u"\\mnt"), STATUS_SUCCESS);
    HANDLE Handle = nullptr;
    ASSERT_EQ(
        Open(u"\\??\\C:\\mnt", &Handle, FILE_WRITE_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT),
        STATUS_SUCCESS);
    Bytes Good = MountPointBuffer(u"\\??\\Volume{1}");
    // The length field still says 40, but only 46 - 8 = 38 bytes of data follow the header.
    Bytes Short(Good.begin(), Good.end() - 2);
    Bytes OtherTag = Good;
    Put<ULONG>(OtherTag, 0, IO_REPARSE_TAG_SYMLINK);
    EXPECT_EQ(Fsctl(Handle, FSCTL_SET_REPARSE_POINT, Short), STATUS_IO_REPARSE_DATA_INVALID);
    EXPECT_EQ(Fsctl(Handle, FSCTL_SET_REPARSE_POINT, OtherTag), STATUS_IO_REPARSE_TAG_INVALID);
    EXPECT_EQ(Fsctl(Handle, FSCTL_SET_REPARSE_POINT, {}), STATUS_IO_REPARSE_DATA_INVALID);
    // This record would be valid for a point. The status shows that none of the refused sets above
    // stored anything.
    EXPECT_EQ(Fsctl(Handle, FSCTL_DELETE_REPARSE_POINT, DeleteBuffer()),
              STATUS_NOT_A_REPARSE_POINT);
    EXPECT_EQ(Fsctl(Handle, FSCTL_GET_REPARSE_POINT, {}, 64), STATUS_NOT_A_REPARSE_POINT);
    EXPECT_EQ(Fsctl(Handle, CTL_CODE(9, 0x7FF, METHOD_BUFFERED, 0), {}),
              STATUS_INVALID_DEVICE_REQUEST);
    CloseApp(Handle);
    EXPECT_FALSE(hosted::sysvol::ReparseData(u"\\mnt").has_value());
}

TEST_F(SystemVolumeTest, MountPointLeftAtStopIsReported) {
    ASSERT_EQ(hosted::sysvol::CreateDirectory(u"\\mnt"), STATUS_SUCCESS);
    // The volume need not exist: the target is stored, not looked up.
    ASSERT_EQ(SetMountPoint(u"\\mnt", u"\\??\\Volume{1}"), STATUS_SUCCESS);
    // The check comes after the stop, since a point counts as left behind only once the system has
    // stopped with it still set.
    hosted::mountmgr::Stop();
    std::string Found = hosted::verifier::Check();
    EXPECT_NE(
        Found.find("system volume: mount point \\mnt\\ -> \\??\\Volume{1}\\ was never deleted"),
        std::string::npos)
        << Found;
    hosted::mountmgr::Start();
    EXPECT_TRUE(hosted::sysvol::Tree().empty()) << "a fresh start has a fresh tree";
}

} // namespace

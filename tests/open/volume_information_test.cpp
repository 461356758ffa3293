// The I/O manager's part of volume information: the classes that can be
// queried and set, the minimum buffer of each, the device class answered
// without the file system, the label set's own length check and its right,
// and the file system's answer copied back.
#include <cstring>
#include <vector>

#include "info_fs.h"
#include "open_fixture.h"
#include "platform/information.h"

namespace {

// Both helpers hold a hosted::ps::Attach on App until they return, so only the system call itself
// runs attached; the test bodies read the testfs state outside it.
class VolumeInformationTest : public OpenTest {
  protected:
    // The status block belongs to the caller, so a test can check Information as well as the
    // returned status; Set keeps its own and gives back the status alone.
    NTSTATUS Query(HANDLE Handle, void* Buffer, ULONG Length, FS_INFORMATION_CLASS Class,
                   IO_STATUS_BLOCK* Iosb) {
        hosted::ps::Attach As(App);
        return NtQueryVolumeInformationFile(Handle, Iosb, Buffer, Length, Class);
    }
    NTSTATUS Set(HANDLE Handle, const void* Buffer, ULONG Length, FS_INFORMATION_CLASS Class) {
        hosted::ps::Attach As(App);
        IO_STATUS_BLOCK Iosb = {};
        return NtSetVolumeInformationFile(Handle, &Iosb, const_cast<void*>(Buffer), Length, Class);
    }
};

// Each minimum is tested as a pair, the length that passes and one byte less. The minimum is the
// whole record with its padding: a volume record has 18 bytes before the label, 20 with its one
// declared character, and rounds up to 24 for its 8-byte alignment.
TEST_F(VolumeInformationTest, EachQueryClassHasItsMinimumLength) {
    struct Case {
        FS_INFORMATION_CLASS Class;
        // The length claimed in the call; the buffer behind it is 64 bytes in each case, which
        // covers the largest value in the table.
        ULONG Length;
        NTSTATUS Expected;
    } cases[] = {
        {FileFsVolumeInformation, 24, STATUS_SUCCESS},
        {FileFsVolumeInformation, 23, STATUS_INFO_LENGTH_MISMATCH},
        {FileFsSizeInformation, 24, STATUS_SUCCESS},
        {FileFsSizeInformation, 23, STATUS_INFO_LENGTH_MISMATCH},
        {FileFsAttributeInformation, 16, STATUS_SUCCESS},
        {FileFsAttributeInformation, 15, STATUS_INFO_LENGTH_MISMATCH},
        {FileFsFullSizeInformation, 32, STATUS_SUCCESS},
        {FileFsFullSizeInformation, 31, STATUS_INFO_LENGTH_MISMATCH},
        {FileFsSectorSizeInformation, 28, STATUS_SUCCESS},
        {FileFsSectorSizeInformation, 27, STATUS_INFO_LENGTH_MISMATCH},
        {FileFsDeviceInformation, 7, STATUS_INFO_LENGTH_MISMATCH},
        {FileFsLabelInformation, 64, STATUS_INVALID_INFO_CLASS}, // can only be set
        {(FS_INFORMATION_CLASS)0, 64, STATUS_INVALID_INFO_CLASS},
        {FileFsMaximumInformation, 64, STATUS_INVALID_INFO_CLASS},
    };
    HANDLE handle = OpenOrFail(OpenArgs{});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << c.Class << ", " << c.Length << " bytes");
        // Without this the requests of earlier cases would still be counted, and the check for
        // exactly one request would fail from the second success on.
        testfs::ResetInfo();
        std::vector<UCHAR> buffer(64, 0xCC);
        IO_STATUS_BLOCK iosb = {};
        EXPECT_EQ(Query(handle, buffer.data(), c.Length, c.Class, &iosb), c.Expected);
        std::vector<testfs::InfoSeen> seen = testfs::InfoRequests();
        // A success must have reached the file system once, with class and length unchanged; a
        // refusal must have been made before any request was sent.
        if (NT_SUCCESS(c.Expected)) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].Class, (ULONG)c.Class);
            EXPECT_EQ(seen[0].Length, c.Length);
        } else {
            EXPECT_TRUE(seen.empty());
        }
    }
    EXPECT_EQ(Close(handle), STATUS_SUCCESS);
}

TEST_F(VolumeInformationTest, TheFileSystemsAnswerIsCopiedBack) {
    // A volume record with a five-character label.
    std::vector<UCHAR> answer(18 + 10, 0);
    auto* volume = reinterpret_cast<PFILE_FS_VOLUME_INFORMATION>(answer.data());
    volume->VolumeSerialNumber = 0x12345678;
    volume->VolumeLabelLength = 10;
    // VolumeLabel starts at 18: 8 bytes of creation time, 4 of serial number, 4 of label length, 1
    // flag and 1 of padding. VolumeLabelLength counts bytes, so five 2-byte characters make 10 and
    // the whole answer is 28 bytes.
    memcpy(answer.data() + 18, u"LABEL", 10);
    testfs::TheInfoState().VolumeAnswer = answer;
    HANDLE handle = OpenOrFail(OpenArgs{});
    // The 0xCC fill makes an overrun visible: with a 28-byte answer, buffer[28] must still hold
    // it.
    std::vector<UCHAR> buffer(64, 0xCC);
    IO_STATUS_BLOCK iosb = {};
    EXPECT_EQ(Query(handle, buffer.data(), (ULONG)buffer.size(), FileFsVolumeInformation, &iosb),
              STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, answer.size());
    EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + answer.size()), answer);
    EXPECT_EQ(buffer[answer.size()], 0xCC) << "nothing past the answer";
    // Too short for the label: what fits, STATUS_BUFFER_OVERFLOW.
    buffer.assign(64, 0xCC);
    // 24 passes the minimum length, so this gets as far as the copy. Of the 28 bytes, the 18
    // before the label and 6 of the label fit, which is three of its five characters; Information
    // reports the 24 bytes copied, not the 28 there were.
    EXPECT_EQ(Query(handle, buffer.data(), 24, FileFsVolumeInformation, &iosb),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(iosb.Information, 24u);
    EXPECT_EQ(buffer[24], 0xCC);
    EXPECT_EQ(Close(handle), STATUS_SUCCESS);
}

TEST_F(VolumeInformationTest, TheDeviceClassIsAnsweredByTheIoManager) {
    HANDLE handle = OpenOrFail(OpenArgs{});
    // The starting type differs from FILE_DEVICE_UNKNOWN, so a success that left the record
    // unfilled would be noticed.
    FILE_FS_DEVICE_INFORMATION device = {0xFFFF, 0xFFFF};
    IO_STATUS_BLOCK iosb = {};
    EXPECT_EQ(Query(handle, &device, sizeof(device), FileFsDeviceInformation, &iosb),
              STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, sizeof(device));
    EXPECT_EQ(device.DeviceType, (DEVICE_TYPE)FILE_DEVICE_UNKNOWN);
    // Compared with the device object's own field, not a constant, so the test still holds if the
    // test device is created with other characteristics.
    EXPECT_EQ(device.Characteristics, testfs::TheState().Device->Characteristics);
    EXPECT_TRUE(testfs::InfoRequests().empty()) << "the file system was asked";
    EXPECT_EQ(Close(handle), STATUS_SUCCESS);
}

// The label follows a 4-byte length, so a set is accepted only when 4 + Claimed fits in Length: 4
// + 10 is 14 and passes, 4 + 12 is 16 and does not. The sum must not be taken in 32 bits, where 4
// + 0xFFFFFFFE wraps to 2 and would seem to fit in 14.
TEST_F(VolumeInformationTest, ALabelSetIsCheckedBeforeTheFileSystemSeesIt) {
    struct Case {
        const char* What;
        FS_INFORMATION_CLASS Class;
        ULONG Claimed; // VolumeLabelLength
        ULONG Length;  // of the buffer passed
        // The case without the right repeats the first one except for this field, so the refusal
        // can only come from the access of the handle.
        ACCESS_MASK Access;
        NTSTATUS Expected;
    } cases[] = {
        {"a label", FileFsLabelInformation, 10, 14, FILE_WRITE_DATA, STATUS_SUCCESS},
        {"an empty label", FileFsLabelInformation, 0, 8, FILE_WRITE_DATA, STATUS_SUCCESS},
        {"a label past its buffer", FileFsLabelInformation, 12, 14, FILE_WRITE_DATA,
         STATUS_INVALID_PARAMETER},
        {"a label length that wraps", FileFsLabelInformation, 0xFFFFFFFE, 14, FILE_WRITE_DATA,
         STATUS_INVALID_PARAMETER},
        {"too short for the record", FileFsLabelInformation, 0, 7, FILE_WRITE_DATA,
         STATUS_INFO_LENGTH_MISMATCH},
        {"without the right", FileFsLabelInformation, 10, 14, FILE_READ_DATA, STATUS_ACCESS_DENIED},
        {"a class that cannot be set", FileFsSizeInformation, 10, 24, FILE_WRITE_DATA,
         STATUS_INVALID_INFO_CLASS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        testfs::ResetInfo();
        OpenArgs args;
        args.Access = c.Access;
        // Access is fixed when a handle is opened, so each case needs a handle of its own.
        HANDLE handle = OpenOrFail(args);
        std::vector<UCHAR> buffer(32, 0);
        auto* label = reinterpret_cast<PFILE_FS_LABEL_INFORMATION>(buffer.data());
        label->VolumeLabelLength = c.Claimed;
        // The text is the same 10 bytes in each case, whatever length is claimed for it.
        memcpy(label->VolumeLabel, u"TARVO", 10);
        EXPECT_EQ(Set(handle, buffer.data(), c.Length, c.Class), c.Expected);
        std::vector<testfs::InfoSeen> seen = testfs::InfoRequests();
        if (NT_SUCCESS(c.Expected)) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].Major, IRP_MJ_SET_VOLUME_INFORMATION);
            EXPECT_EQ(seen[0].Class, (ULONG)c.Class);
            // The file system sees the caller's bytes up to Length, not up to the claimed label:
            // the empty label arrives as 8 bytes, 4 of length and 4 of text that the length does
            // not count.
            EXPECT_EQ(seen[0].Buffer,
                      std::vector<UCHAR>(buffer.begin(), buffer.begin() + c.Length));
        } else {
            EXPECT_TRUE(seen.empty());
        }
        EXPECT_EQ(Close(handle), STATUS_SUCCESS);
    }
}

TEST_F(VolumeInformationTest, KernelCallersSetALabelWithoutTheRight) {
    std::u16string text = u"\\Device\\TestFs\\k";
    UNICODE_STRING name = Counted(text);
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle does not depend on the current process, so this test makes its calls without
    // attaching to App.
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb;
    HANDLE handle = nullptr;
    // Opened with FILE_READ_DATA alone, the access with which an application's set is refused in
    // the test above.
    ASSERT_EQ(IoCreateFile(&handle, FILE_READ_DATA, &attributes, &iosb, nullptr, 0, FILE_SHARE_READ,
                           FILE_OPEN, 0, nullptr, 0, CreateFileTypeNone, nullptr, 0),
              STATUS_SUCCESS);
    std::vector<UCHAR> buffer(16, 0);
    auto* label = reinterpret_cast<PFILE_FS_LABEL_INFORMATION>(buffer.data());
    label->VolumeLabelLength = 4;
    // The Zw call makes the previous mode kernel, which skips the access check. The label fits
    // exactly: 4 + 4 is 8.
    EXPECT_EQ(ZwSetVolumeInformationFile(handle, &iosb, buffer.data(), 8, FileFsLabelInformation),
              STATUS_SUCCESS);
    label->VolumeLabelLength = 6;
    // The length check holds for kernel callers too: 4 + 6 is 10, past the 8 bytes passed.
    EXPECT_EQ(ZwSetVolumeInformationFile(handle, &iosb, buffer.data(), 8, FileFsLabelInformation),
              STATUS_INVALID_PARAMETER);
    std::vector<testfs::InfoSeen> seen = testfs::InfoRequests();
    // Two sets were made, but only the first may have got through to the file system.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].RequestorMode, KernelMode);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

} // namespace

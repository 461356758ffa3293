// Volume information on real mounts: the driver's own answers before the
// service first waits and the device class always, the service's answers
// afterwards (memfs through the library, or the scripted service for what
// the record carries and for answers that do not fit), labels kept by the
// driver and shown over the service's, and the bad input of both sides:
// buffers below what a class needs, label lengths beyond their buffer,
// stale handles. Every test ends with the verifier check.
#include "volume_security_fixture.h"

namespace tarvo_information_test {
namespace {

using tarvo::testing::ScriptedAnswer;
using tarvo_readwrite_test::Pattern;
using tarvo_readwrite_test::Transfer;

// Copies the bytes out, so the offset needs no alignment. The length of B is not checked: At plus
// four must lie inside it.
ULONG U32(const std::vector<UCHAR>& B, size_t At) {
    ULONG V;
    std::memcpy(&V, B.data() + At, sizeof(V));
    return V;
}
LONGLONG I64(const std::vector<UCHAR>& B, size_t At) {
    LONGLONG V;
    std::memcpy(&V, B.data() + At, sizeof(V));
    return V;
}
// Bytes counts bytes, not characters, so 26 gives 13 characters. An odd last byte is dropped,
// since the copy takes T.size() * 2 bytes.
std::u16string Text(const std::vector<UCHAR>& B, size_t At, size_t Bytes) {
    std::u16string T(Bytes / 2, u'\0');
    std::memcpy(T.data(), B.data() + At, T.size() * 2);
    return T;
}

class VolumeInformationTest : public VolumeSecurityTest {
  protected:
    // A scripted mount whose one worker has waited, with the volume's
    // first-wait mark cleared again: the driver answers as it does before
    // any service thread has waited. Nothing is delivered meanwhile, so the
    // worker's wait stays the only one.
    void MountBeforeFirstWait() {
        // The mount has to come first: its worker's wait sets the mark, so a mark cleared any
        // earlier would be set again.
        MountScripted({}, 0, true, 1);
        InterlockedExchange8((volatile CHAR*)&Vcb->HasEventWait, FALSE);
    }
};

// Length is what the request claims, which is smaller than the real buffer in most rows.
// Information is the expected byte count and also the offset from which the buffer must be
// untouched.
struct FixedCase {
    FS_INFORMATION_CLASS Class;
    ULONG Length;
    NTSTATUS Status;
    ULONG_PTR Information;
};

TEST_F(VolumeInformationTest, BeforeTheServiceWaitsTheDriverAnswersTheCommonClassesItself) {
    MountBeforeFirstWait();
    HANDLE H = OpenVolume(FILE_GENERIC_READ);
    PFILE_OBJECT FileObject = FileObjectOf(H);
    // The pairs sit on either side of each class's limits. A volume answer needs 24 bytes before
    // anything is returned: 23 gives nothing, 30 gives the 24 fixed bytes with an overflow status,
    // and 48 holds the label, which ends at 18 + 26 = 44. Attributes do the same at 16 and 22
    // bytes. The last two classes are refused even with ample room.
    const FixedCase Cases[] = {
        {FileFsVolumeInformation, 23, STATUS_BUFFER_OVERFLOW, 0},
        {FileFsVolumeInformation, 30, STATUS_BUFFER_OVERFLOW, 24},
        {FileFsVolumeInformation, 48, STATUS_SUCCESS, 48},
        {FileFsSizeInformation, 23, STATUS_BUFFER_OVERFLOW, 0},
        {FileFsSizeInformation, 24, STATUS_SUCCESS, 24},
        {FileFsAttributeInformation, 15, STATUS_BUFFER_OVERFLOW, 0},
        {FileFsAttributeInformation, 21, STATUS_BUFFER_OVERFLOW, 16},
        {FileFsAttributeInformation, 22, STATUS_SUCCESS, 22},
        {FileFsFullSizeInformation, 31, STATUS_BUFFER_OVERFLOW, 0},
        {FileFsFullSizeInformation, 32, STATUS_SUCCESS, 32},
        {FileFsSectorSizeInformation, 64, STATUS_INVALID_PARAMETER, 0},
        {FileFsVolumeFlagsInformation, 64, STATUS_INVALID_PARAMETER, 0},
    };
    for (const FixedCase& C : Cases) {
        SCOPED_TRACE(testing::Message() << "class " << C.Class << ", " << C.Length << " bytes");
        // The buffer stays at 64 bytes whatever length is claimed, so a write past the claimed
        // length lands in the 0xCC fill and shows up instead of corrupting memory.
        std::vector<UCHAR> B(64, 0xCC);
        Answer A = QueryVolumeByHand(FileObject, B, C.Length, C.Class);
        EXPECT_EQ(A.Status, C.Status);
        EXPECT_EQ(A.Information, C.Information);
        // The check starts at Information, not at Length, so the unused tail of the caller's own
        // buffer counts too: with 30 bytes asked and 24 returned, bytes 24 to 29 must still be
        // 0xCC.
        EXPECT_TRUE(std::all_of(B.begin() + C.Information, B.end(), [](UCHAR X) {
            return X == 0xCC;
        })) << "nothing is written past the answer";
        // Without an answer there are no fields to read. This also keeps the two refused classes
        // out of the default branch below, which is then left to the full size class.
        if (C.Information == 0) {
            continue;
        }
        switch (C.Class) {
        case FileFsVolumeInformation:
            // The serial number is at offset 8, the label length in bytes at 12, and the label
            // itself at 18, after the one-byte SupportsObjects field and its padding.
            EXPECT_EQ(U32(B, 8), 0x19831116u);
            EXPECT_EQ(U32(B, 12), 26u) << "the whole label's length, even when it is left out";
            if (C.Status == STATUS_SUCCESS) {
                EXPECT_EQ(Text(B, 18, 26), u"VANTORQUILLON");
            } else {
                // Bytes 18 to 23 belong to the 24 returned, room for three characters. They must
                // read as zero, not as 0xCC and not as the start of the label.
                EXPECT_TRUE(std::all_of(B.begin() + 18, B.begin() + 24, [](UCHAR X) {
                    return X == 0;
                })) << "no label characters in a cut answer";
            }
            break;
        case FileFsSizeInformation:
            // Counts are in allocation units of one 512-byte sector: 0x200000 units make 1 GiB in
            // total and 0x100000 make 512 MiB free.
            EXPECT_EQ(I64(B, 0), 0x200000);
            EXPECT_EQ(I64(B, 8), 0x100000);
            EXPECT_EQ(U32(B, 16), 1u);
            EXPECT_EQ(U32(B, 20), 512u);
            break;
        case FileFsAttributeInformation:
            EXPECT_EQ(U32(B, 0), 0x400003u);
            EXPECT_EQ(U32(B, 4), 256u);
            // The name length is the full 8 bytes in the cut answer too, although its 16 bytes
            // have room for only 4 after offset 12. The name is therefore compared only when the
            // answer is whole.
            EXPECT_EQ(U32(B, 8), 8u);
            if (C.Status == STATUS_SUCCESS) {
                EXPECT_EQ(Text(B, 12, 8), u"NTFS");
            }
            break;
        default:
            // Full size has two free counts, the caller's at 8 and the volume's at 16, and both
            // must agree. The sector size moves to offset 28 because of the extra field.
            EXPECT_EQ(I64(B, 0), 0x200000);
            EXPECT_EQ(I64(B, 8), 0x100000);
            EXPECT_EQ(I64(B, 16), 0x100000);
            EXPECT_EQ(U32(B, 28), 512u);
            break;
        }
    }
    // An application asking goes the same way.
    std::vector<UCHAR> B(64, 0);
    Answer A = QueryVolume(H, B, FileFsAttributeInformation);
    EXPECT_EQ(A.Status, STATUS_SUCCESS);
    EXPECT_EQ(Text(B, 12, 8), u"NTFS");
    // No query record reached the service, which shows that the driver made up every answer above
    // by itself.
    EXPECT_TRUE(ReceivedRecords(IRP_MJ_QUERY_VOLUME_INFORMATION).empty());
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(VolumeInformationTest, TheDeviceClassIsTheDriversAnswerBeforeAndAfterTheFirstWait) {
    MountBeforeFirstWait();
    HANDLE H = OpenVolume(FILE_GENERIC_READ);
    for (bool Waited : {false, true}) {
        SCOPED_TRACE(Waited ? "after the first wait" : "before the first wait");
        // Writing the mark directly switches between the two states on one mount and one handle,
        // so nothing else differs between the passes.
        InterlockedExchange8((volatile CHAR*)&Vcb->HasEventWait, Waited);
        std::vector<UCHAR> B(16, 0xCC);
        Answer Whole = QueryVolumeByHand(FileObjectOf(H), B, 8, FileFsDeviceInformation);
        EXPECT_EQ(Whole.Status, STATUS_SUCCESS);
        EXPECT_EQ(Whole.Information, 8u);
        EXPECT_EQ(U32(B, 0), Dcb->DeviceType);
        EXPECT_EQ(U32(B, 4), Dcb->DeviceCharacteristics);
        std::vector<UCHAR> Short(16, 0xCC);
        Answer Cut = QueryVolumeByHand(FileObjectOf(H), Short, 4, FileFsDeviceInformation);
        EXPECT_EQ(Cut.Status, STATUS_BUFFER_TOO_SMALL);
        // Here Information does not count bytes written. It names the 8 bytes required while the
        // buffer stays untouched, unlike the short answers of the other classes, which report 0 or
        // the part returned.
        EXPECT_EQ(Cut.Information, 8u) << "the size the class needs";
        EXPECT_TRUE(std::all_of(Short.begin(), Short.end(), [](UCHAR X) { return X == 0xCC; }));
    }
    EXPECT_TRUE(ReceivedRecords(IRP_MJ_QUERY_VOLUME_INFORMATION).empty());
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(VolumeInformationTest, AfterTheFirstWaitMemfsTellsItsSizeFreeSpaceAndName) {
    Fs.SetVolumeSize(1 << 20);
    MountMemfs();
    HANDLE V = OpenVolume(FILE_GENERIC_READ);
    std::vector<UCHAR> Size(24, 0);
    ASSERT_EQ(QueryVolume(V, Size, FileFsSizeInformation).Status, STATUS_SUCCESS);
    // Sizes are reported in allocation units. Multiplying sectors per unit by bytes per sector
    // gives the unit in bytes, so the checks below hold whatever unit memfs picks.
    ULONG Unit = U32(Size, 16) * U32(Size, 20);
    ASSERT_NE(Unit, 0u);
    EXPECT_EQ(I64(Size, 0) * Unit, 1 << 20);
    EXPECT_EQ(I64(Size, 8) * Unit, 1 << 20);

    HANDLE F = OpenReadWrite(u"\\data");
    EXPECT_EQ(Write(F, Pattern(64 * 1024), 0).Status, STATUS_SUCCESS);
    std::vector<UCHAR> Full(32, 0);
    ASSERT_EQ(QueryVolume(F, Full, FileFsFullSizeInformation).Status, STATUS_SUCCESS);
    EXPECT_EQ(I64(Full, 0) * Unit, 1 << 20);
    // The write takes 65536 of 1048576 bytes, which leaves 983040 free. The query goes through the
    // file's handle this time, and still describes the whole volume.
    EXPECT_EQ(I64(Full, 8) * Unit, (1 << 20) - 64 * 1024) << "free space after a write";
    EXPECT_EQ(I64(Full, 16), I64(Full, 8));

    std::vector<UCHAR> Attributes(64, 0);
    Answer A = QueryVolume(V, Attributes, FileFsAttributeInformation);
    EXPECT_EQ(A.Status, STATUS_SUCCESS);
    // 12 bytes of fields come before the name, and MEMFS is five characters of two bytes each.
    EXPECT_EQ(A.Information, 12u + 10u);
    EXPECT_EQ(Text(Attributes, 12, U32(Attributes, 8)), u"MEMFS");
    EXPECT_NE(U32(Attributes, 0) & FILE_PERSISTENT_ACLS, 0u);
    EXPECT_EQ(U32(Attributes, 0) & FILE_READ_ONLY_VOLUME, 0u);

    std::vector<UCHAR> Label(64, 0);
    A = QueryVolume(V, Label, FileFsVolumeInformation);
    EXPECT_EQ(A.Status, STATUS_SUCCESS);
    EXPECT_EQ(LabelOf(Label, A.Information), u"MEMFS");
    // Size, full size, attributes and label make four queries, each reaching memfs exactly once. A
    // count below four would mean that the driver had answered one itself.
    EXPECT_EQ(Fs.Stats().VolumeQueries, 4u);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

TEST_F(VolumeInformationTest, WritesFailWithDiskFullOnceMemfsVolumeIsFullAndADeleteGivesRoomBack) {
    Fs.SetVolumeSize(64 * 1024);
    MountMemfs();
    HANDLE A = OpenReadWrite(u"\\a");
    HANDLE B = OpenReadWrite(u"\\b");
    EXPECT_EQ(Write(A, Pattern(48 * 1024), 0).Status, STATUS_SUCCESS);
    // 48 KiB are taken, so 32 KiB more would need 80 of 64. The write is refused whole, not
    // shortened to the 16 KiB left, and the next write shows that those are still available.
    Transfer Full = Write(B, Pattern(32 * 1024), 0);
    EXPECT_EQ(Full.Status, STATUS_DISK_FULL);
    EXPECT_EQ(Full.Information, 0u);
    EXPECT_EQ(Fs.Contents(u"\\b").size(), 0u) << "a refused write stores nothing";
    EXPECT_EQ(Write(B, Pattern(16 * 1024), 0).Status, STATUS_SUCCESS) << "what still fits";
    // One byte at offset 2^62 would make the file 2^62 + 1 bytes long. That still fits a signed
    // 64-bit size, so the refusal has to come from the volume's limit.
    EXPECT_EQ(Write(B, Pattern(1), 1ll << 62).Status, STATUS_DISK_FULL) << "far past the end";
    // Overwriting what a file holds takes no more room.
    EXPECT_EQ(Write(A, Pattern(48 * 1024, 2), 0).Status, STATUS_SUCCESS);
    // 48 KiB in the first file and 16 KiB in the second. The two refused writes and the overwrite
    // must have added nothing.
    EXPECT_EQ(Fs.UsedBytes(), 64u * 1024);

    // Deleting the first file gives its room back.
    EXPECT_EQ(CloseFile(A), STATUS_SUCCESS);
    tarvo_files_test::OpenArgs Delete;
    Delete.Access = DELETE;
    // Delete-on-close needs the DELETE access asked for above. The file goes away when its last
    // handle closes, which is why the first handle is closed beforehand.
    Delete.Options = FILE_DELETE_ON_CLOSE | FILE_NON_DIRECTORY_FILE;
    tarvo_files_test::AppOpen Doomed = OpenFile(u"\\a", Delete);
    ASSERT_EQ(Doomed.Status, STATUS_SUCCESS);
    EXPECT_EQ(CloseFile(Doomed.Handle), STATUS_SUCCESS);
    // The removal is waited for, not taken as done when CloseFile returns. The used bytes and the
    // next write both depend on the room being free.
    ASSERT_TRUE(WaitFor([&] { return Fs.Find(u"\\a") == nullptr; }));
    EXPECT_EQ(Fs.UsedBytes(), 16u * 1024);
    // The second file grows from 16 to 48 KiB, which would not have fitted before the delete. That
    // leaves 64 - 48 = 16 KiB free, the figure queried below.
    EXPECT_EQ(Write(B, Pattern(32 * 1024), 16 * 1024).Status, STATUS_SUCCESS);
    std::vector<UCHAR> Size(24, 0);
    ASSERT_EQ(QueryVolume(B, Size, FileFsSizeInformation).Status, STATUS_SUCCESS);
    EXPECT_EQ(I64(Size, 8) * U32(Size, 16) * U32(Size, 20), 16 * 1024);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

TEST_F(VolumeInformationTest, AReadOnlyMountAddsTheReadOnlyAttributeAndRefusesLabels) {
    MountMemfs(2, {"read-only-volume"});
    HANDLE V = OpenVolume(FILE_GENERIC_READ);
    std::vector<UCHAR> Attributes(64, 0);
    ASSERT_EQ(QueryVolume(V, Attributes, FileFsAttributeInformation).Status, STATUS_SUCCESS);
    EXPECT_NE(U32(Attributes, 0) & FILE_READ_ONLY_VOLUME, 0u);
    EXPECT_NE(U32(Attributes, 0) & FILE_PERSISTENT_ACLS, 0u) << "the service's own bits stay";

    std::vector<UCHAR> Label = LabelRecord(u"NEW");
    // The handle was opened for reading only, so the request is built by hand and handed to the
    // driver directly. The status is then the driver's own refusal of the mount, not one about the
    // handle's access.
    Answer Set = SendByHand(IRP_MJ_SET_VOLUME_INFORMATION, FileObjectOf(V), Label.data(),
                            [&](PIRP, PIO_STACK_LOCATION IrpSp) {
                                IrpSp->Parameters.SetVolume.Length = (ULONG)Label.size();
                                IrpSp->Parameters.SetVolume.FsInformationClass =
                                    FileFsLabelInformation;
                            });
    EXPECT_EQ(Set.Status, STATUS_MEDIA_WRITE_PROTECTED);
    // The refusal must come before the label is stored, or later volume queries would show a label
    // that the caller was told had failed.
    EXPECT_EQ(Dcb->VolumeLabel, nullptr);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

TEST_F(VolumeInformationTest, TheRecordCarriesClassLengthAndTheHandlesContext) {
    MountScripted();
    Scripted.Answer(IRP_MJ_CREATE,
                    tarvo_files_test::OpenAnswer(STATUS_SUCCESS, FILE_OPENED, 0, 0x77));
    HANDLE F = OpenFile(u"\\f").Handle;
    HANDLE V = OpenVolume(FILE_GENERIC_READ);
    FILE_FS_SIZE_INFORMATION Size{};
    Size.TotalAllocationUnits.QuadPart = 1000;
    Size.AvailableAllocationUnits.QuadPart = 10;
    Size.SectorsPerAllocationUnit = 8;
    Size.BytesPerSector = 512;
    std::vector<UCHAR> Bytes(sizeof(Size));
    std::memcpy(Bytes.data(), &Size, sizeof(Size));
    ScriptedAnswer Reply = ScriptedAnswer::WithData(Bytes);
    // This differs from the 0x77 given at create, so a driver that took the context from a volume
    // reply would be caught below.
    Reply.Context = 0x99;
    Scripted.Answer(IRP_MJ_QUERY_VOLUME_INFORMATION, Reply);

    // 40 bytes are more than the 24 the class needs, so the record's BufferLength can be told
    // apart from the class size. The returned Information, in turn, must follow the reply's 24
    // bytes.
    std::vector<UCHAR> B(40, 0xCC);
    Answer A = QueryVolume(F, B, FileFsSizeInformation);
    EXPECT_EQ(A.Status, STATUS_SUCCESS);
    EXPECT_EQ(A.Information, 24u);
    EXPECT_EQ(I64(B, 0), 1000);
    EXPECT_EQ(CcbOf(F)->UserContext, 0x77u) << "a volume reply does not change the context";
    A = QueryVolume(V, B, FileFsSizeInformation);
    EXPECT_EQ(A.Status, STATUS_SUCCESS);

    auto Records = ReceivedRecords(IRP_MJ_QUERY_VOLUME_INFORMATION);
    ASSERT_EQ(Records.size(), 2u);
    for (size_t I = 0; I < Records.size(); ++I) {
        // The record is exactly the fixed size, so a volume query sends no variable part after its
        // payload.
        EXPECT_EQ(Records[I].size(), TARVO_REQUEST_FIXED_SIZE);
        QUERY_VOLUME_REQUEST_PAYLOAD P;
        std::memcpy(&P, Records[I].data() + TARVO_REQUEST_HEADER_SIZE, sizeof(P));
        EXPECT_EQ(P.FsInformationClass, (ULONG)FileFsSizeInformation);
        EXPECT_EQ(P.BufferLength, 40u);
    }
    // Records are in sending order: the file's query first, then the volume's.
    EXPECT_EQ(HeaderOf(Records[0]).Context, 0x77u);
    EXPECT_EQ(HeaderOf(Records[1]).Context, 0u) << "the volume's own open has no context";

    // An answer longer than the caller's buffer is refused, not copied.
    Scripted.Answer(IRP_MJ_QUERY_VOLUME_INFORMATION, ScriptedAnswer::WithData(Pattern(48)));
    std::vector<UCHAR> Small(24, 0xCC);
    EXPECT_EQ(QueryVolume(V, Small, FileFsSizeInformation).Status, STATUS_INSUFFICIENT_RESOURCES);

    // A handle whose CCB belongs to another mount of the volume is refused
    // before anything is sent.
    PCCB Ccb = CcbOf(F);
    // The real id is put back right after the query, so that the handle's close and the unmount
    // see a CCB of the current mount again.
    ULONG MountId = Ccb->MountId;
    Ccb->MountId = MountId + 1;
    EXPECT_EQ(QueryVolume(F, B, FileFsSizeInformation).Status, STATUS_INVALID_PARAMETER);
    Ccb->MountId = MountId;
    // Two answered queries and the oversized one make three. The query with the wrong mount id
    // would have been the fourth.
    EXPECT_EQ(ReceivedRecords(IRP_MJ_QUERY_VOLUME_INFORMATION).size(), 3u);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(VolumeInformationTest, ALabelSetIsKeptByTheDriverAndShownOverTheServicesLabel) {
    MountMemfs();
    HANDLE V = OpenVolume();
    EXPECT_EQ(SetLabel(V, u"ARCHIVE-VOLUME"), STATUS_SUCCESS);
    EXPECT_EQ(Fs.Stats().VolumeQueries, 0u) << "a label set never reaches the service";

    std::vector<UCHAR> B(64, 0);
    Answer A = QueryVolume(V, B, FileFsVolumeInformation);
    EXPECT_EQ(A.Status, STATUS_SUCCESS);
    // The label is 14 characters, so 28 bytes follow the 18 bytes of fields before it.
    EXPECT_EQ(A.Information, 18u + 28u);
    EXPECT_EQ(LabelOf(B, A.Information), u"ARCHIVE-VOLUME");

    // Cut to the caller's buffer, at whole characters, and said to be cut:
    // 31 bytes hold 12 bytes of it.
    std::vector<UCHAR> Cut(31, 0xCC);
    A = QueryVolume(V, Cut, FileFsVolumeInformation);
    EXPECT_EQ(A.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(A.Information, 30u);
    // The length field gives the part returned, 31 - 18 = 13 rounded down to 12. The driver's
    // answer before the first wait does otherwise and states the whole label's length.
    EXPECT_EQ(U32(Cut, 12), 12u);
    EXPECT_EQ(LabelOf(Cut, A.Information), u"ARCHIV");

    // A label that fits where the service's own did not: the answer is whole.
    EXPECT_EQ(SetLabel(V, u"AB"), STATUS_SUCCESS);
    // With 24 bytes the service's own answer would be cut. The status must be worked out anew for
    // the replacing label: 18 + 4 = 22 bytes fit, so an overflow taken over from the service would
    // be wrong.
    std::vector<UCHAR> Fits(24, 0xCC);
    A = QueryVolume(V, Fits, FileFsVolumeInformation);
    EXPECT_EQ(A.Status, STATUS_SUCCESS) << "memfs's MEMFS takes 28 bytes, AB 22";
    EXPECT_EQ(LabelOf(Fits, A.Information), u"AB");

    // Replaced by the next set, and an empty label is a label too.
    EXPECT_EQ(SetLabel(V, u"B"), STATUS_SUCCESS);
    A = QueryVolume(V, B, FileFsVolumeInformation);
    EXPECT_EQ(LabelOf(B, A.Information), u"B");
    EXPECT_EQ(SetLabel(V, u""), STATUS_SUCCESS);
    // An empty label must not fall back to MEMFS, so a label set to nothing has to stay distinct
    // from one never set. The answer ends where the label would begin.
    A = QueryVolume(V, B, FileFsVolumeInformation);
    EXPECT_EQ(A.Information, 18u);
    EXPECT_EQ(U32(B, 12), 0u);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

TEST_F(VolumeInformationTest, ShortBuffersNeverGetMoreThanTheyHold) {
    MountMemfs();
    HANDLE V = OpenVolume();
    EXPECT_EQ(SetLabel(V, u"LONG-LABEL"), STATUS_SUCCESS);
    // Below the I/O manager's minimum, as only a kernel caller can send:
    // the label is cut to what fits, and a buffer too short for the fields
    // before the label gets nothing.
    struct Case {
        ULONG Length;
        NTSTATUS Status;
        ULONG_PTR Information;
    } Cases[] = {
        {20, STATUS_BUFFER_OVERFLOW, 20},
        {17, STATUS_BUFFER_OVERFLOW, 0},
        {4, STATUS_BUFFER_OVERFLOW, 0},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::Message() << C.Length << " bytes");
        std::vector<UCHAR> B(64, 0xCC);
        Answer A = QueryVolumeByHand(FileObjectOf(V), B, C.Length, FileFsVolumeInformation);
        EXPECT_EQ(A.Status, C.Status);
        EXPECT_EQ(A.Information, C.Information);
        EXPECT_TRUE(std::all_of(B.begin() + C.Length, B.end(), [](UCHAR X) { return X == 0xCC; }))
            << "nothing is written past the caller's buffer";
        if (C.Information != 0) {
            EXPECT_EQ(LabelOf(B, A.Information), u"L");
        }
    }
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

TEST_F(VolumeInformationTest, LabelSetsThatBreakTheirLimitsAreRefusedAndKeepTheLabel) {
    MountMemfs();
    HANDLE V = OpenVolume();
    ASSERT_EQ(SetLabel(V, u"KEPT"), STATUS_SUCCESS);
    struct Case {
        const char* What;
        FS_INFORMATION_CLASS Class;
        ULONG Length;            // SetVolume.Length
        ULONG VolumeLabelLength; // as the caller wrote it
    } Cases[] = {
        {"another class", FileFsControlInformation, 48, 4},
        {"shorter than the record", FileFsLabelInformation, 7, 2},
        {"a label past its buffer", FileFsLabelInformation, 12, 10},
        {"a label length near 2^32", FileFsLabelInformation, 12, 0xFFFFFFFEu},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        // The filler makes a wrongly accepted label differ from KEPT, so the query after each case
        // would show it.
        std::vector<UCHAR> Record(64, 'x');
        std::memcpy(Record.data(), &C.VolumeLabelLength, sizeof(ULONG));
        Answer A = SendByHand(IRP_MJ_SET_VOLUME_INFORMATION, FileObjectOf(V), Record.data(),
                              [&](PIRP, PIO_STACK_LOCATION IrpSp) {
                                  IrpSp->Parameters.SetVolume.Length = C.Length;
                                  IrpSp->Parameters.SetVolume.FsInformationClass = C.Class;
                              });
        EXPECT_EQ(A.Status, STATUS_INVALID_PARAMETER);
        std::vector<UCHAR> B(64, 0);
        Answer Q = QueryVolume(V, B, FileFsVolumeInformation);
        EXPECT_EQ(LabelOf(B, Q.Information), u"KEPT");
    }
    // An application's label that runs past its buffer is refused before
    // the driver sees it.
    std::vector<UCHAR> Record = LabelRecord(u"AB");
    // The record holds two characters, but its length field now claims 100 bytes.
    ULONG Overlong = 100;
    std::memcpy(Record.data(), &Overlong, sizeof(Overlong));
    {
        hosted::ps::Attach As(App);
        IO_STATUS_BLOCK Iosb{};
        EXPECT_EQ(NtSetVolumeInformationFile(V, &Iosb, Record.data(), (ULONG)Record.size(),
                                             FileFsLabelInformation),
                  STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_information_test

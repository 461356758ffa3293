// The road of a set-information request on a real mount with the scripted
// service answering: what the service receives for each class (the FCB's
// name, the caller's record, a rename's target name as the caller gave it
// or as the system opened it), what the driver does alone (the position),
// what it refuses before anything is sent (a rename name longer than its
// buffer), and how the service's answer changes the driver's own state (the
// delete marks, the FCB's name). Every test ends with the verifier check.
#include <cstring>

#include "files/files_mount_fixture.h"
#include "ops/ops.h"
#include "platform/information.h"
#include "support/rename_record.h"
#include "tarvo/file_system.h"

namespace tarvo_files_test {
namespace {

// A set-information record as the service received it.
struct ReceivedSet {
    // The copies are made with memcpy because the record is a plain byte vector with no promise of
    // alignment.
    EVENT_REQUEST Header{};
    SET_INFORMATION_REQUEST_PAYLOAD Fields{};
    // The FCB's name as sent, without its NUL. It stays empty if the record is too short for the
    // length it states.
    std::u16string Name;
    // The bytes at BufferOffset. It stays empty if they would run past the end of the record.
    std::vector<UCHAR> Block;
    // The whole record's length, kept so that tests can check that nothing extra was sent.
    size_t Size = 0;
};

// Takes a received record apart. Name and block are copied only when their stated bounds fit the
// record, so a bad length shows up as an empty field that fails the comparison. The fixed part is
// read without a check, so the caller must pass a complete record.
ReceivedSet DecodeSet(const std::vector<UCHAR>& Bytes) {
    ReceivedSet R;
    R.Size = Bytes.size();
    std::memcpy(&R.Header, Bytes.data(), sizeof(R.Header));
    std::memcpy(&R.Fields, Bytes.data() + TARVO_REQUEST_HEADER_SIZE, sizeof(R.Fields));
    // The 2 bytes are the NUL that follows the name; FileNameLength counts bytes and leaves it
    // out.
    if (TARVO_SET_INFORMATION_NAME_OFFSET + R.Fields.FileNameLength + 2 <= Bytes.size()) {
        R.Name.resize(R.Fields.FileNameLength / 2);
        std::memcpy(R.Name.data(), Bytes.data() + TARVO_SET_INFORMATION_NAME_OFFSET,
                    R.Fields.FileNameLength);
    }
    // Widened before adding, so that a large offset and length cannot wrap around in 32 bits and
    // appear to fit.
    if ((size_t)R.Fields.BufferOffset + R.Fields.BufferLength <= Bytes.size()) {
        R.Block.assign(Bytes.begin() + R.Fields.BufferOffset,
                       Bytes.begin() + R.Fields.BufferOffset + R.Fields.BufferLength);
    }
    return R;
}

// The target name of a rename block.
std::u16string RenameTarget(const ReceivedSet& R) {
    ULONG Length;
    // The length sits at byte 4 of the block and counts bytes, hence the halving to characters.
    // The block must hold at least its header.
    std::memcpy(&Length, R.Block.data() + 4, sizeof(Length));
    std::u16string Name(Length / 2, u'\0');
    std::memcpy(Name.data(), R.Block.data() + TARVO_SET_RENAME_BLOCK_HEADER, Length);
    return Name;
}

// Gives the characters only, with no NUL, which is the form in which a rename's answer carries the
// new name.
std::vector<UCHAR> Utf16Bytes(std::u16string_view Text) {
    std::vector<UCHAR> Bytes(Text.size() * 2);
    std::memcpy(Bytes.data(), Text.data(), Bytes.size());
    return Bytes;
}

// Length counts bytes without the terminator, so the copy is bounded by it and not by the NUL.
std::u16string NameOf(PFCB Fcb) {
    return std::u16string(Fcb->FileName.Buffer, Fcb->FileName.Length / 2);
}

using tarvo::testing::RenameRecord;

// Opens files against scripted answers, sets information as the application, and decodes what the
// service was sent. An answer must be scripted before the call that needs it, since open and set
// both wait for their reply.
class SetInformationRoadTest : public FilesMountTest {
  protected:
    // DELETE is among the rights because renames and the delete mark require it. Options can be
    // replaced, as the position test needs a handle without synchronous I/O.
    HANDLE OpenScripted(const std::u16string& Path = u"\\dir\\f", ULONG Flags = 0,
                        ULONG Options = FILE_SYNCHRONOUS_IO_NONALERT) {
        Scripted.Answer(IRP_MJ_CREATE, OpenAnswer(STATUS_SUCCESS, FILE_OPENED, Flags, 0x77));
        OpenArgs Args;
        Args.Options = Options;
        Args.Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;
        AppOpen Open = OpenFile(Path, Args);
        EXPECT_EQ(Open.Status, STATUS_SUCCESS);
        return Open.Handle;
    }
    IO_STATUS_BLOCK Set(HANDLE Handle, const void* Record, ULONG Length,
                        FILE_INFORMATION_CLASS Class, NTSTATUS* Status) {
        // Handles belong to a process, so the call runs attached to the application that opened
        // the file.
        hosted::ps::Attach As(App);
        IO_STATUS_BLOCK IoStatus{};
        *Status = NtSetInformationFile(Handle, &IoStatus, const_cast<void*>(Record), Length, Class);
        return IoStatus;
    }
    std::vector<ReceivedSet> ReceivedSets() {
        std::vector<ReceivedSet> Sets;
        for (auto& Bytes : Scripted.Received()) {
            // Byte 16 of the header holds the major function. The size is checked first so that a
            // shorter message is skipped, not read past its end.
            if (Bytes.size() >= sizeof(EVENT_REQUEST) && Bytes[16] == IRP_MJ_SET_INFORMATION) {
                Sets.push_back(DecodeSet(Bytes));
            }
        }
        return Sets;
    }
};

// Sends three classes over one handle and checks each record's layout. The contexts chain: the
// first record carries the 0x77 of the open, and the later ones carry the 0x99 that the answer
// before them gave.
TEST_F(SetInformationRoadTest, EachClassTravelsWithTheFcbNameAndACopyOfTheCallersRecord) {
    MountScripted();
    HANDLE H = OpenScripted();
    FILE_END_OF_FILE_INFORMATION EndOfFile{};
    EndOfFile.EndOfFile.QuadPart = 12345;
    FILE_ALLOCATION_INFORMATION Allocation{};
    Allocation.AllocationSize.QuadPart = 1 << 20;
    FILE_BASIC_INFORMATION Basic{};
    Basic.LastWriteTime.QuadPart = 0x1122334455667788;
    Basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN;
    struct Case {
        FILE_INFORMATION_CLASS Class;
        const void* Record;
        ULONG Length;
    } Cases[] = {
        {FileEndOfFileInformation, &EndOfFile, sizeof(EndOfFile)},
        {FileAllocationInformation, &Allocation, sizeof(Allocation)},
        {FileBasicInformation, &Basic, sizeof(Basic)},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Class);
        ScriptedAnswer A = ScriptedAnswer::WithStatus(STATUS_SUCCESS);
        A.Context = 0x99;
        // Unlike any of the record lengths, which are 8, 8 and 40, so a 7 in the caller's status
        // can have come only from the reply.
        A.BufferLength = 7;
        Scripted.Answer(IRP_MJ_SET_INFORMATION, A);
        NTSTATUS Status;
        IO_STATUS_BLOCK IoStatus = Set(H, C.Record, C.Length, C.Class, &Status);
        EXPECT_EQ(Status, STATUS_SUCCESS);
        EXPECT_EQ(IoStatus.Information, 7u) << "the reply's BufferLength";
        EXPECT_EQ(CcbOf(H)->UserContext, 0x99u);
        ReceivedSet R = ReceivedSets().back();
        EXPECT_EQ(R.Fields.FileInformationClass, (ULONG)C.Class);
        EXPECT_EQ(R.Fields.BufferLength, C.Length);
        EXPECT_EQ(R.Fields.FileNameLength, 12u);
        // The name \dir\f has 6 characters, 12 bytes, so the caller's record begins at byte 58 +
        // 12 = 70, behind the name and its NUL.
        EXPECT_EQ(R.Fields.BufferOffset, 58u + 12u);
        EXPECT_EQ(R.Name, u"\\dir\\f");
        // For the 8-byte end-of-file record this makes 176 + 12 + 8 = 196 bytes.
        EXPECT_EQ(R.Size, 176u + 12u + C.Length);
        ASSERT_EQ(R.Block.size(), C.Length);
        EXPECT_EQ(std::memcmp(R.Block.data(), C.Record, C.Length), 0);
    }
    EXPECT_EQ(ReceivedSets().front().Header.Context, 0x77u);
    EXPECT_EQ(ReceivedSets().back().Header.Context, 0x99u) << "the context the last answer gave";
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// The new position must appear in the file object although no answer is scripted and no record is
// sent.
TEST_F(SetInformationRoadTest, ThePositionIsSetByTheDriverAloneAndNeverSent) {
    MountScripted();
    // Without synchronous I/O the I/O manager hands the position down.
    HANDLE H = OpenScripted(u"\\dir\\f", 0, 0);
    FILE_POSITION_INFORMATION Position{};
    Position.CurrentByteOffset.QuadPart = 4096;
    NTSTATUS Status;
    Set(H, &Position, sizeof(Position), FilePositionInformation, &Status);
    EXPECT_EQ(Status, STATUS_SUCCESS);
    EXPECT_EQ(FileObjectOf(H)->CurrentByteOffset.QuadPart, 4096);
    EXPECT_TRUE(ReceivedSets().empty());
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// Renames one open file three times. The FCB has to take the name in the service's answer: for the
// bare name g only g is sent, yet the FCB becomes \dir\g. Each row starts from the name the row
// before left behind.
TEST_F(SetInformationRoadTest, ARenameSendsTheTargetAndTakesTheNameTheServiceAnswers) {
    MountScripted();
    HANDLE H = OpenScripted();
    PFCB Fcb = FcbOf(H);

    struct Case {
        const char* What;
        std::u16string Given; // as the application names the target
        bool Replace;
        std::u16string Sent;     // the target name the service receives
        std::u16string Answered; // the new name the service answers
    } Cases[] = {
        {"a bare name", u"g", true, u"g", u"\\dir\\g"},
        {"a full name: the system opens its directory", u"\\??\\M:\\other\\h", false, u"\\other\\h",
         u"\\other\\h"},
        {"a change of case only", u"\\??\\M:\\OTHER\\H", false, u"\\OTHER\\H", u"\\OTHER\\H"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        // The target directory's open answers first when the system opens it.
        Scripted.Answer(IRP_MJ_CREATE, OpenAnswer(STATUS_SUCCESS, FILE_DOES_NOT_EXIST, 1, 0x55));
        // The answer's data is the new name itself. Its length in bytes comes back to the
        // application as Information, 12 for \dir\g.
        Scripted.Answer(IRP_MJ_SET_INFORMATION, ScriptedAnswer::WithData(Utf16Bytes(C.Answered)));
        std::vector<UCHAR> Record = RenameRecord(C.Given, C.Replace);
        NTSTATUS Status;
        IO_STATUS_BLOCK IoStatus =
            Set(H, Record.data(), (ULONG)Record.size(), FileRenameInformation, &Status);
        EXPECT_EQ(Status, STATUS_SUCCESS);
        EXPECT_EQ(IoStatus.Information, C.Answered.size() * 2);
        ReceivedSet R = ReceivedSets().back();
        EXPECT_EQ(R.Fields.FileInformationClass, (ULONG)FileRenameInformation);
        // Byte 0 of the block is the replace flag, passed on as the caller set it.
        EXPECT_EQ(R.Block[0], C.Replace ? 1 : 0);
        EXPECT_EQ(RenameTarget(R), C.Sent);
        // The comparison is case-sensitive, so the last row proves that a name differing only in
        // case is stored too.
        EXPECT_EQ(NameOf(Fcb), C.Answered);
        EXPECT_EQ(Fcb->FileName.Buffer[Fcb->FileName.Length / 2], 0) << "NUL-terminated";
    }
    // The next request carries the new name.
    Scripted.Answer(IRP_MJ_SET_INFORMATION, ScriptedAnswer::WithStatus(STATUS_SUCCESS));
    FILE_END_OF_FILE_INFORMATION EndOfFile{};
    NTSTATUS Status;
    Set(H, &EndOfFile, sizeof(EndOfFile), FileEndOfFileInformation, &Status);
    EXPECT_EQ(ReceivedSets().back().Name, u"\\OTHER\\H");
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// In three of the four rows the service reports success but its name cannot be used, and the
// caller gets an error. The same handle serves all rows, so the old name must survive each of
// them.
TEST_F(SetInformationRoadTest, ARenameTheServiceRefusesOrAnswersBadlyKeepsTheOldName) {
    MountScripted();
    HANDLE H = OpenScripted();
    PFCB Fcb = FcbOf(H);
    std::vector<UCHAR> Odd = Utf16Bytes(u"\\x");
    // The name takes 4 bytes, and one more makes 5, which is no whole number of UTF-16 characters.
    Odd.push_back(0);
    struct Case {
        const char* What;
        ScriptedAnswer Answer;
        NTSTATUS Status;
    } Cases[] = {
        {"refused", ScriptedAnswer::WithStatus(STATUS_OBJECT_NAME_COLLISION),
         STATUS_OBJECT_NAME_COLLISION},
        {"no name", ScriptedAnswer::WithStatus(STATUS_SUCCESS), STATUS_INVALID_PARAMETER},
        {"an odd length", ScriptedAnswer::WithData(Odd), STATUS_INVALID_PARAMETER},
        {"longer than a name can be", ScriptedAnswer::WithData(std::vector<UCHAR>(70000, 'a')),
         STATUS_INVALID_PARAMETER},
    };
    // The 70000 bytes of the last row exceed what the 16-bit Length of a UNICODE_STRING can state.
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        Scripted.Answer(IRP_MJ_SET_INFORMATION, C.Answer);
        std::vector<UCHAR> Record = RenameRecord(u"g", false);
        NTSTATUS Status;
        Set(H, Record.data(), (ULONG)Record.size(), FileRenameInformation, &Status);
        EXPECT_EQ(Status, C.Status);
        EXPECT_EQ(NameOf(Fcb), u"\\dir\\f");
    }
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// The steps build on each other: the mark set by the first must outlast the refusal in the second
// and goes in the third. The third asks for deletion and still ends unmarked, because the answer's
// Result decides and not the application's request.
TEST_F(SetInformationRoadTest, TheDeleteMarkFollowsTheServicesVerdict) {
    MountScripted();
    HANDLE H = OpenScripted();
    PFCB Fcb = FcbOf(H);
    PCCB Ccb = CcbOf(H);
    PFILE_OBJECT File = FileObjectOf(H);
    struct Step {
        const char* What;
        BOOLEAN Asked;
        ScriptedAnswer Answer;
        NTSTATUS Status;
        bool Marked;
    } Steps[] = {
        {"accepted", TRUE,
         [] {
             auto A = ScriptedAnswer::WithStatus(STATUS_SUCCESS);
             // The verdict that the file is to be deleted; success alone does not set the mark, as
             // the third step shows.
             A.Result = 1;
             return A;
         }(),
         STATUS_SUCCESS, true},
        {"a refusal changes nothing", FALSE, ScriptedAnswer::WithStatus(STATUS_ACCESS_DENIED),
         STATUS_ACCESS_DENIED, true},
        {"taken back: the answer's verdict is 0", TRUE, ScriptedAnswer::WithStatus(STATUS_SUCCESS),
         STATUS_SUCCESS, false},
    };
    for (const Step& S : Steps) {
        SCOPED_TRACE(S.What);
        Scripted.Answer(IRP_MJ_SET_INFORMATION, S.Answer);
        FILE_DISPOSITION_INFORMATION Disposition{S.Asked};
        NTSTATUS Status;
        Set(H, &Disposition, sizeof(Disposition), FileDispositionInformation, &Status);
        EXPECT_EQ(Status, S.Status);
        // The mark lives in three places, the file object, the FCB and the CCB, and they must
        // agree after each step.
        EXPECT_EQ(File->DeletePending != FALSE, S.Marked);
        EXPECT_EQ((ReadAcquire(&Fcb->Flags) & TARVO_FLAG_DELETE_ON_CLOSE) != 0, S.Marked);
        EXPECT_EQ((ReadAcquire(&Ccb->Flags) & TARVO_FLAG_DELETE_ON_CLOSE) != 0, S.Marked);
    }
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// Requests built by hand, as a kernel caller or the memory manager sends
// them straight to the volume.
class SetInformationIrpTest : public SetInformationRoadTest {
  protected:
    // Lives on the stack of SendSet, which therefore must not return before the completion routine
    // has run.
    struct Sent : tarvo::testing::IrpOutcome {
        PIRP Irp = nullptr;
    };
    // Sends the request on the handle's file object and waits for it.
    NTSTATUS SendSet(HANDLE Handle, FILE_INFORMATION_CLASS Class, void* Record, ULONG Length,
                     PFILE_OBJECT Target = nullptr, ULONG Flags = 0) {
        Sent S;
        S.Irp = IoAllocateIrp(Volume->StackSize, FALSE);
        S.Irp->Flags = Flags;
        // The driver works on the caller's own record here, with no copy by the I/O manager in
        // between, so a false length inside it arrives as written.
        S.Irp->AssociatedIrp.SystemBuffer = Record;
        PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(S.Irp);
        IrpSp->MajorFunction = IRP_MJ_SET_INFORMATION;
        IrpSp->DeviceObject = Volume;
        IrpSp->FileObject = FileObjectOf(Handle);
        IrpSp->Parameters.SetFile.Length = Length;
        IrpSp->Parameters.SetFile.FileInformationClass = Class;
        // For a rename or link this is the file object of the opened target; null means that the
        // name is taken from the record.
        IrpSp->Parameters.SetFile.FileObject = Target;
        IoSetCompletionRoutine(S.Irp, tarvo::testing::RecordIrpOutcome,
                               static_cast<tarvo::testing::IrpOutcome*>(&S), TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(S.Irp);
        TarvoTopLevelDispatch(Volume, S.Irp);
        // The IRP, the record and S are all in use until this wait ends, so freeing comes after
        // it.
        EXPECT_TRUE(S.WaitDone());
        IoFreeIrp(S.Irp);
        std::lock_guard Guard(S.Lock);
        return S.Status;
    }
};

TEST_F(SetInformationIrpTest, ARenameNameLongerThanItsBufferIsRefusedBeforeAnythingIsSent) {
    MountScripted();
    HANDLE H = OpenScripted();
    // With 4 bytes of room, 6 is the first whole-character length that is too long. The largest
    // value would wrap around if it were added to an offset in 32 bits and might then seem to fit.
    for (ULONG Claimed : {6u, 8u, 1000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(Claimed);
        std::vector<UCHAR> Record = RenameRecord(u"g", false, nullptr, Claimed);
        // The buffer holds "g" and a NUL: 4 bytes of name room.
        EXPECT_EQ(SendSet(H, FileRenameInformation, Record.data(), (ULONG)Record.size()),
                  STATUS_INVALID_PARAMETER);
        // Links use the same record layout and must be held to the same bound.
        EXPECT_EQ(SendSet(H, FileLinkInformation, Record.data(), (ULONG)Record.size()),
                  STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(ReceivedSets().empty());
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(SetInformationIrpTest, ATargetWithARelatedFileSendsBothNamesJoined) {
    MountScripted();
    HANDLE H = OpenScripted();
    std::u16string RelatedName = u"\\abc";
    std::u16string TargetName = u"xyz";
    FILE_OBJECT Related{};
    Related.FileName.Buffer = RelatedName.data();
    // Four characters without the NUL are 8 bytes. The strings are only pointed to, so they have
    // to outlive the request.
    Related.FileName.Length = Related.FileName.MaximumLength = 8;
    FILE_OBJECT Target{};
    Target.FileName.Buffer = TargetName.data();
    Target.FileName.Length = Target.FileName.MaximumLength = 6;
    Target.RelatedFileObject = &Related;
    // With a target file object given, the name in the record must not be used; a name found
    // nowhere else makes a mix-up visible.
    std::vector<UCHAR> Record = RenameRecord(u"ignored name", true);
    // No name is returned here and the link still succeeds, whereas a rename answered this way
    // fails: a link leaves the FCB's name alone.
    Scripted.Answer(IRP_MJ_SET_INFORMATION, ScriptedAnswer::WithStatus(STATUS_SUCCESS));
    EXPECT_EQ(SendSet(H, FileLinkInformation, Record.data(), (ULONG)Record.size(), &Target),
              STATUS_SUCCESS);
    ReceivedSet R = ReceivedSets().back();
    EXPECT_EQ(RenameTarget(R), u"\\abc\\xyz");
    ULONG Length;
    std::memcpy(&Length, R.Block.data() + 4, 4);
    // The 8 bytes of \abc, 2 for the added separator and 6 for xyz.
    EXPECT_EQ(Length, 16u);
    // The space of the caller's record is still counted in full, with the joined name's 6 + 8 + 2
    // bytes on top.
    EXPECT_EQ(R.Size, 176u + 12u + Record.size() + 6u + 8u + 2u);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// The memory manager makes a file longer for a mapping while it holds the
// file's main resource: the request still reaches the service, and its
// completion must not wait for the resource its own caller holds.
class PagingEndOfFileTest : public SetInformationIrpTest {
  protected:
    // Holds the file's main resource exclusively across the whole request. If the completion tried
    // to take it from another thread, the wait inside SendSet would not succeed while this thread
    // holds on.
    void SetWhileHoldingTheFile() {
        HANDLE H = OpenScripted();
        PFCB Fcb = FcbOf(H);
        FILE_END_OF_FILE_INFORMATION EndOfFile{};
        EndOfFile.EndOfFile.QuadPart = 65536;
        Scripted.Answer(IRP_MJ_SET_INFORMATION, ScriptedAnswer::WithStatus(STATUS_SUCCESS));
        // An executive resource may be held only with normal kernel APCs disabled, so the region
        // is entered before the acquire and left after the release.
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(Fcb->Header.Resource, TRUE);
        // The paging flags tell the driver that this comes from the memory manager and not from an
        // ordinary caller.
        NTSTATUS Status = SendSet(H, FileEndOfFileInformation, &EndOfFile, sizeof(EndOfFile),
                                  nullptr, IRP_PAGING_IO | IRP_SYNCHRONOUS_PAGING_IO);
        // Released before the checks and the unmount, which may need the resource themselves.
        ExReleaseResourceLite(Fcb->Header.Resource);
        KeLeaveCriticalRegion();
        EXPECT_EQ(Status, STATUS_SUCCESS);
        ReceivedSet R = ReceivedSets().back();
        EXPECT_EQ(R.Fields.FileInformationClass, (ULONG)FileEndOfFileInformation);
        EXPECT_EQ(R.Name, u"\\dir\\f");
        EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
    }
};

TEST_F(PagingEndOfFileTest, OnAMountThatLocksIt) {
    MountScripted();
    SetWhileHoldingTheFile();
}

TEST_F(PagingEndOfFileTest, OnAMountThatLetsItRunUnlocked) {
    // The same request must end the same way under this mount option, so both tests share one
    // body.
    MountScripted({"paging-set-info-unlocked"});
    SetWhileHoldingTheFile();
}

TEST(SameParentDirectoryTest, ComparesTheDirectoryPartsCaseSensitively) {
    struct Case {
        const char16_t* First;
        const char16_t* Second;
        bool Same;
    } Cases[] = {
        {u"\\a", u"\\b", true},
        {u"\\d\\a", u"\\d\\b", true},
        {u"\\d\\a", u"\\e\\b", false},
        {u"\\d\\a", u"\\D\\a", false},
        {u"\\d\\a", u"\\a", false},
        {u"\\d\\a\\", u"\\d\\b", true},
        {u"", u"", true},
        {u"a", u"b", true},
        {u"\\dd\\a", u"\\de\\a", false},
    };
    for (const Case& C : Cases) {
        UNICODE_STRING A, B;
        RtlInitUnicodeString(&A, C.First);
        RtlInitUnicodeString(&B, C.Second);
        EXPECT_EQ(TarvoSameParentDirectory(&A, &B) != FALSE, C.Same)
            << tarvo::Utf8(C.First) << " / " << tarvo::Utf8(C.Second);
    }
}

} // namespace
} // namespace tarvo_files_test

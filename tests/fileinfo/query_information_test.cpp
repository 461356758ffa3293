// File-information queries on a real mount with the scripted service
// answering: the name and position classes the driver answers alone (every
// buffer size around their fixed part, truncation, the negative position),
// the record the service receives for the other classes, what the
// application gets for each kind of answer (one that fills the buffer
// exactly, one byte too long, a failure), the position the all-information
// class always takes from the file object, the special files and the
// stream class of a mount without streams. Every test ends with the
// verifier check.
#include "fileinfo_fixture.h"

namespace tarvo_fileinfo_test {
namespace {

using tarvo::testing::ScriptedAnswer;
using tarvo_files_test::OpenAnswer;

// Tests the driver's side of a query by playing the service: a test scripts the answer, sends the
// query, then checks what the caller got and which records the service saw. QueryFile goes the way
// of an application through the I/O manager, while SendQuery hands a request to the driver on a
// file object, for lengths and flags no application can send. Answers must be scripted before the
// request that uses them. An empty ReceivedQueries proves that the driver answered alone, and each
// test ends by unmounting with success.
class QueryInformationTest : public FileInfoTest {
  protected:
    // A file of the scripted service opened with context 0x77 under Name.
    HANDLE OpenScripted(const std::u16string& Name = u"\\abcdef",
                        ULONG Options = FILE_SYNCHRONOUS_IO_NONALERT) {
        // The answer has to be in place before the open, which needs it to complete. The context
        // 0x77 is what later records of this handle are expected to carry.
        Scripted.Answer(IRP_MJ_CREATE, OpenAnswer(STATUS_SUCCESS, FILE_OPENED, 0, 0x77));
        tarvo_files_test::OpenArgs Args;
        Args.Options = Options;
        Args.Access = FILE_GENERIC_READ;
        tarvo_files_test::AppOpen Open = OpenFile(Name, Args);
        // A fatal assertion cannot be used in a function that returns a value, so a failed open is
        // only recorded here and the test goes on.
        EXPECT_EQ(Open.Status, STATUS_SUCCESS);
        return Open.Handle;
    }
};

// One query by name. Information counts the 4-byte length field as well as the characters: 10
// bytes are 4 + 3 * 2.
struct NameCase {
    const char* What;
    FILE_INFORMATION_CLASS Class;
    const char16_t* Name;
    ULONG Length;
    NTSTATUS Status;
    ULONG_PTR Information;
    ULONG CharsCopied; // of the name, from byte 4
};

// A cut keeps whole characters: 11 bytes leave 7 for the name, so 3 characters fit and 10 bytes
// are reported; 17 leave 13, so 6 characters and 16 bytes. The network class gives no part of the
// name, only its 8-byte fixed structure. The root needs 4 + 2 = 6 bytes but reports 8, as the
// count does not go below the fixed structure.
TEST_F(QueryInformationTest, TheNameClassesAreAnsweredFromTheFcbAndCutAsEachClassAllows) {
    MountScripted();
    // "\abcdef" is 7 characters, 14 bytes.
    const NameCase Cases[] = {
        {"whole name", FileNameInformation, u"\\abcdef", 64, STATUS_SUCCESS, 18, 7},
        {"normalized, whole", FileNormalizedNameInformation, u"\\abcdef", 18, STATUS_SUCCESS, 18,
         7},
        {"cut at 10 bytes", FileNameInformation, u"\\abcdef", 10, STATUS_BUFFER_OVERFLOW, 10, 3},
        {"odd buffer: whole characters", FileNameInformation, u"\\abcdef", 11,
         STATUS_BUFFER_OVERFLOW, 10, 3},
        {"normalized, cut", FileNormalizedNameInformation, u"\\abcdef", 17, STATUS_BUFFER_OVERFLOW,
         16, 6},
        {"network: whole", FileNetworkPhysicalNameInformation, u"\\abcdef", 18, STATUS_SUCCESS, 18,
         7},
        {"network: never cut", FileNetworkPhysicalNameInformation, u"\\abcdef", 10,
         STATUS_BUFFER_OVERFLOW, 8, 0},
        {"the root in 8 bytes", FileNameInformation, u"\\", 8, STATUS_SUCCESS, 8, 1},
    };
    for (const NameCase& C : Cases) {
        SCOPED_TRACE(C.What);
        HANDLE H = OpenScripted(C.Name);
        Query Q = QueryFile(H, C.Class, C.Length);
        EXPECT_EQ(Q.Status, C.Status);
        EXPECT_EQ(Q.Information, C.Information);
        std::u16string Name(C.Name);
        // The length must be right in the cut cases too, since a caller sizes its next buffer from
        // it.
        EXPECT_EQ(Q.At<ULONG>(0), Name.size() * 2) << "FileNameLength is the whole name's";
        // With CharsCopied at 0 both sides are empty, so that case rests on the status, the count
        // and the length.
        EXPECT_EQ(Q.Text(4, C.CharsCopied * 2), Name.substr(0, C.CharsCopied));
        CloseFile(H);
    }
    EXPECT_TRUE(ReceivedQueries().empty()) << "the name classes never reach the service";
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// The count and the buffer contents are not listed because they are the same for each case: zero,
// and untouched.
struct ShortBufferCase {
    const char* What;
    FILE_INFORMATION_CLASS Class;
    ULONG Length;
    NTSTATUS Status;
};

// Each class has its own error for a short buffer, and the cases sit just below the limits: 7
// bytes where 8 are needed, 103 where the all-information class needs 104. At 80 bytes the buffer
// ends exactly where the position field would begin.
TEST_F(QueryInformationTest, BuffersShorterThanALocalClassNeedsGetTheClassesOwnStatus) {
    MountScripted();
    HANDLE H = OpenScripted(u"\\abcdef", 0);
    PFILE_OBJECT File = FileObjectOf(H);
    // Below what the I/O manager lets through: only a kernel caller can
    // send these.
    const ShortBufferCase Cases[] = {
        {"name", FileNameInformation, 7, STATUS_BUFFER_TOO_SMALL},
        {"normalized name", FileNormalizedNameInformation, 0, STATUS_BUFFER_TOO_SMALL},
        {"network name", FileNetworkPhysicalNameInformation, 7, STATUS_BUFFER_OVERFLOW},
        {"position", FilePositionInformation, 7, STATUS_INFO_LENGTH_MISMATCH},
        {"all information", FileAllInformation, sizeof(FILE_ALL_INFORMATION) - 1,
         STATUS_INFO_LENGTH_MISMATCH},
        {"all information, no room for the position", FileAllInformation, 80,
         STATUS_INFO_LENGTH_MISMATCH},
    };
    for (const ShortBufferCase& C : Cases) {
        SCOPED_TRACE(C.What);
        KernelQuery& Q = SendQuery(File, C.Class, C.Length);
        ASSERT_TRUE(Q.WaitDone());
        EXPECT_EQ(Q.Status, C.Status);
        EXPECT_EQ(Q.Information, 0u);
        // The byte 0xEE is what the buffer held before the query was sent, so a single changed
        // byte shows that the driver wrote into it.
        EXPECT_TRUE(std::all_of(Q.Buffer.begin(), Q.Buffer.end(), [](UCHAR B) {
            return B == 0xEE;
        })) << "nothing is written into a buffer too short";
    }
    EXPECT_TRUE(ReceivedQueries().empty());
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(QueryInformationTest, ThePositionOfAHandleWithoutSynchronousIoComesFromTheFileObject) {
    MountScripted();
    // The I/O manager answers the position of a synchronous handle itself;
    // this one's reaches the driver.
    HANDLE H = OpenScripted(u"\\abcdef", 0);
    PFILE_OBJECT File = FileObjectOf(H);
    // The value needs more than 32 bits: a copy cut to a ULONG would come back as 0x23456789.
    File->CurrentByteOffset.QuadPart = 0x123456789;
    Query Q = QueryFile(H, FilePositionInformation, 8);
    EXPECT_EQ(Q.Status, STATUS_SUCCESS);
    EXPECT_EQ(Q.Information, 8u);
    EXPECT_EQ(Q.At<LONGLONG>(0), 0x123456789);

    // A negative offset is no position a caller could use, so the query must fail and report no
    // bytes.
    File->CurrentByteOffset.QuadPart = -1;
    KernelQuery& Negative = SendQuery(File, FilePositionInformation, 8);
    ASSERT_TRUE(Negative.WaitDone());
    EXPECT_EQ(Negative.Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Negative.Information, 0u);
    // The offset is put back so that the negative value does not stay in the file object for the
    // close and unmount.
    File->CurrentByteOffset.QuadPart = 0;
    EXPECT_TRUE(ReceivedQueries().empty());
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(QueryInformationTest, AServiceClassTravelsInAFixedRecordAndItsAnswerIsCopiedBack) {
    MountScripted();
    HANDLE H = OpenScripted();
    std::vector<UCHAR> Basic = tarvo_readwrite_test::Pattern(sizeof(FILE_BASIC_INFORMATION));
    ScriptedAnswer A = ScriptedAnswer::WithData(Basic);
    // Differs from the 0x77 given at the open, so the check on the CCB can tell a context taken
    // from this reply from the old one.
    A.Context = 0x99;
    Scripted.Answer(IRP_MJ_QUERY_INFORMATION, A);

    // The buffer is larger than the 40-byte record, so that Information can be seen to follow the
    // answer's length and not the buffer's.
    Query Q = QueryFile(H, FileBasicInformation, 64);
    EXPECT_EQ(Q.Status, STATUS_SUCCESS);
    EXPECT_EQ(Q.Information, sizeof(FILE_BASIC_INFORMATION));
    EXPECT_TRUE(std::equal(Basic.begin(), Basic.end(), Q.Buffer.begin()));
    EXPECT_EQ(CcbOf(H)->UserContext, 0x99u) << "the reply's context is the handle's from now on";

    auto Records = ReceivedQueries();
    ASSERT_EQ(Records.size(), 1u);
    EXPECT_EQ(Records[0].size(), TARVO_REQUEST_FIXED_SIZE);
    // The record left before the reply arrived, so it still carries the context from the open.
    EXPECT_EQ(HeaderOf(Records[0]).Context, 0x77u);
    QUERY_INFORMATION_REQUEST_PAYLOAD P = QueryPayload(Records[0]);
    EXPECT_EQ(P.FileInformationClass, (ULONG)FileBasicInformation);
    // The service is told the caller's real buffer length, 64, and not the size of the class's
    // structure. It needs this to know how much it may answer.
    EXPECT_EQ(P.BufferLength, 64u);
    EXPECT_EQ(P.FileNameLength, 0u);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// Information is compared only in the cases whose status is a success.
struct AnswerCase {
    const char* What;
    ScriptedAnswer Answer;
    NTSTATUS Status;
    ULONG_PTR Information;
};

// The limit is the 24 bytes the caller offered: an answer of 24 passes and one of 25 fails as a
// whole instead of being cut.
TEST_F(QueryInformationTest, AnAnswerLongerThanTheCallersBufferFailsTheQueryAndWritesNothing) {
    MountScripted();
    HANDLE H = OpenScripted();
    constexpr ULONG Length = sizeof(FILE_STANDARD_INFORMATION);
    const AnswerCase Cases[] = {
        {"exactly the buffer", ScriptedAnswer::WithData(tarvo_readwrite_test::Pattern(Length)),
         STATUS_SUCCESS, Length},
        {"one byte more", ScriptedAnswer::WithData(tarvo_readwrite_test::Pattern(Length + 1)),
         STATUS_INSUFFICIENT_RESOURCES, 0},
        {"a page more", ScriptedAnswer::WithData(tarvo_readwrite_test::Pattern(4096)),
         STATUS_INSUFFICIENT_RESOURCES, 0},
        {"a failure", ScriptedAnswer::WithStatus(STATUS_ACCESS_DENIED), STATUS_ACCESS_DENIED, 0},
        {"nothing", ScriptedAnswer::WithStatus(STATUS_SUCCESS), STATUS_SUCCESS, 0},
    };
    // The cases share one handle, so the later ones also show that a refused answer leaves it
    // usable.
    for (const AnswerCase& C : Cases) {
        SCOPED_TRACE(C.What);
        Scripted.Answer(IRP_MJ_QUERY_INFORMATION, C.Answer);
        Query Q = QueryFile(H, FileStandardInformation, Length);
        EXPECT_EQ(Q.Status, C.Status);
        if (NT_SUCCESS(C.Status)) {
            EXPECT_EQ(Q.Information, C.Information);
            // In the case without data the range is empty and the comparison holds by itself.
            EXPECT_TRUE(std::equal(C.Answer.Data.begin(), C.Answer.Data.end(), Q.Buffer.begin()));
        }
    }
    // The refused answers count too: the driver finds out that an answer is too long only after
    // the service has sent it.
    EXPECT_EQ(ReceivedQueries().size(), std::size(Cases));
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(QueryInformationTest, AllInformationCarriesTheNameAndAlwaysReportsTheFileObjectsPosition) {
    MountScripted();
    HANDLE H = OpenScripted(u"\\dir\\file.txt", 0);
    // The service's answer will hold 0x11 in each byte, so 4242 can only come from the file
    // object.
    FileObjectOf(H)->CurrentByteOffset.QuadPart = 4242;
    std::u16string Name = u"\\dir\\file.txt";
    // 104 + 32 = 136 bytes, which fit in the 200 the caller offers, so the answer is accepted
    // whole.
    std::vector<UCHAR> All(sizeof(FILE_ALL_INFORMATION) + 32, 0x11);
    Scripted.Answer(IRP_MJ_QUERY_INFORMATION, ScriptedAnswer::WithData(All));

    Query Q = QueryFile(H, FileAllInformation, 200);
    EXPECT_EQ(Q.Status, STATUS_SUCCESS);
    EXPECT_EQ(Q.Information, All.size());
    EXPECT_EQ(Q.At<LONGLONG>(offsetof(FILE_ALL_INFORMATION, PositionInformation)), 4242)
        << "whatever the service put there";
    // The byte right after the position keeps the service's value: the driver replaces those eight
    // bytes and does not run past them.
    EXPECT_EQ(Q.At<UCHAR>(offsetof(FILE_ALL_INFORMATION, PositionInformation) + 8), 0x11);

    auto Records = ReceivedQueries();
    ASSERT_EQ(Records.size(), 1u);
    QUERY_INFORMATION_REQUEST_PAYLOAD P = QueryPayload(Records[0]);
    EXPECT_EQ(P.FileInformationClass, (ULONG)FileAllInformation);
    EXPECT_EQ(P.BufferLength, 200u);
    EXPECT_EQ(P.FileNameLength, Name.size() * 2);
    // This class sends the name behind the fixed part, here 13 characters or 26 bytes, since the
    // service has to put it into its answer. The basic-information record travels without one.
    EXPECT_EQ(Records[0].size(), TARVO_REQUEST_FIXED_SIZE + Name.size() * 2);
    std::u16string Sent(Name.size(), u'\0');
    std::memcpy(Sent.data(), Records[0].data() + 52, Name.size() * 2);
    EXPECT_EQ(Sent, Name);

    // A failed answer is not patched: the caller gets no data at all.
    Scripted.Answer(IRP_MJ_QUERY_INFORMATION, ScriptedAnswer::WithStatus(STATUS_ACCESS_DENIED));
    Query Failed = QueryFile(H, FileAllInformation, 200);
    EXPECT_EQ(Failed.Status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(QueryInformationTest, TheSpecialFilesAndStreamsOfAMountWithoutThemNeverReachTheService) {
    MountScripted();
    tarvo_files_test::OpenArgs Special;
    Special.Access = FILE_GENERIC_READ;
    // No create answer is scripted for these opens, unlike in OpenScripted, and the size query
    // succeeds with zero bytes, so a caller must look at Information before it reads the record.
    for (const char16_t* Name : {u"\\__quillon_keepalive", u"\\quillon_notification"}) {
        SCOPED_TRACE(tarvo::Utf8(Name));
        tarvo_files_test::AppOpen Open = OpenFile(Name, Special);
        ASSERT_EQ(Open.Status, STATUS_SUCCESS);
        Query Q = QueryFile(Open.Handle, FileStandardInformation, 24);
        EXPECT_EQ(Q.Status, STATUS_SUCCESS);
        EXPECT_EQ(Q.Information, 0u);
        Query Named = QueryFile(Open.Handle, FileNameInformation, 64);
        EXPECT_EQ(Named.Status, STATUS_SUCCESS) << "the name is the driver's to tell";
        // The length is taken from the answer itself, so a wrong FileNameLength fails the
        // comparison as well.
        EXPECT_EQ(Named.Text(4, Named.At<ULONG>(0)), std::u16string(Name));
        CloseFile(Open.Handle);
    }
    HANDLE H = OpenScripted();
    Query Streams = QueryFile(H, FileStreamInformation, 64);
    // An ordinary file this time: the refusal comes from the mount's options and not from the kind
    // of file.
    EXPECT_EQ(Streams.Status, STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(ReceivedQueries().empty());
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(QueryInformationTest, OnAMountWithStreamsTheStreamClassGoesToTheService) {
    // The same query as on the mount without streams; this option alone changes where it goes.
    MountScripted({"stream-names"});
    HANDLE H = OpenScripted();
    // Success without data is enough, because the test is about the route of the query and not
    // about a stream list.
    Scripted.Answer(IRP_MJ_QUERY_INFORMATION, ScriptedAnswer::WithStatus(STATUS_SUCCESS));
    Query Streams = QueryFile(H, FileStreamInformation, 64);
    EXPECT_EQ(Streams.Status, STATUS_SUCCESS);
    auto Records = ReceivedQueries();
    ASSERT_EQ(Records.size(), 1u);
    EXPECT_EQ(QueryPayload(Records[0]).FileInformationClass, (ULONG)FileStreamInformation);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(QueryInformationTest, TheMemoryManagersPagingQueryOfTheSizeIsAnsweredByTheService) {
    MountScripted();
    HANDLE H = OpenScripted();
    // Zeroed first, so that the flags and padding copied into the answer have known values.
    FILE_STANDARD_INFORMATION Standard{};
    Standard.EndOfFile.QuadPart = 5000;
    Standard.AllocationSize.QuadPart = 8192;
    Standard.NumberOfLinks = 1;
    std::vector<UCHAR> Bytes(sizeof(Standard));
    std::memcpy(Bytes.data(), &Standard, sizeof(Standard));
    Scripted.Answer(IRP_MJ_QUERY_INFORMATION, ScriptedAnswer::WithData(Bytes));
    // Sent on the file object with the paging flags, as the memory manager does when it wants the
    // size of a file.
    KernelQuery& Q = SendQuery(FileObjectOf(H), FileStandardInformation, sizeof(Standard),
                               IRP_PAGING_IO | IRP_SYNCHRONOUS_PAGING_IO);
    ASSERT_TRUE(Q.WaitDone());
    EXPECT_EQ(Q.Status, STATUS_SUCCESS);
    EXPECT_EQ(Q.Information, sizeof(Standard));
    FILE_STANDARD_INFORMATION Got;
    std::memcpy(&Got, Q.Buffer.data(), sizeof(Got));
    EXPECT_EQ(Got.EndOfFile.QuadPart, 5000);
    // One record shows that the size was fetched from the service and not made up by the driver
    // from what it holds itself.
    EXPECT_EQ(ReceivedQueries().size(), 1u);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(QueryInformationTest, AQueryWithoutAHandleOfThisVolumeIsRefused) {
    MountScripted();
    // The driver must check for a missing file object before it looks for the CCB behind it.
    KernelQuery& NoFile = SendQuery(nullptr, FileBasicInformation, 40);
    ASSERT_TRUE(NoFile.WaitDone());
    EXPECT_EQ(NoFile.Status, STATUS_INVALID_PARAMETER);

    // A zeroed file object was never opened here and leads to no CCB. It lives on the stack, so
    // the query has to be complete before the test returns.
    FILE_OBJECT Stranger{};
    KernelQuery& NoCcb = SendQuery(&Stranger, FileBasicInformation, 40);
    ASSERT_TRUE(NoCcb.WaitDone());
    EXPECT_EQ(NoCcb.Status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(ReceivedQueries().empty());
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_fileinfo_test

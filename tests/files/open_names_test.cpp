// Open names: the full name from the file object's name and the related
// FCB's name (separators, trailing and doubled backslashes, streams with and
// without the volume's stream support, names relative to the volume itself,
// names too long to count), the parent of a full name, and the restoration
// of the letter case of a name's tail from a kernel caller's extra create
// parameter.
#include "files_fixture.h"
#include "hosted/ecp.h"

namespace tarvo_files_test {
namespace {

// Calls the driver's name routines directly on file objects built on the stack; the letter-case
// test alone needs an IRP around them. The tests mostly walk a table of cases, building fresh
// strings for each row. Name points FileName at the test's own characters without copying them, so
// a string has to outlive the call that reads it. Full, parent and related names come back as pool
// buffers, which the tests free with TARVO_POOL_TAG. The related-name test also borrows a real FCB
// from the fixture and gives it back at the end.
class NamesTest : public FilesTest {
  protected:
    // A file object named F (the test keeps the text alive).
    void Name(PFILE_OBJECT FileObject, std::u16string& F) {
        // An empty string becomes a null Buffer with zero Length, the form of a file object opened
        // without a name of its own.
        FileObject->FileName.Buffer = F.empty() ? nullptr : F.data();
        // Lengths are in bytes and leave out the NUL: 13 characters give 26.
        FileObject->FileName.Length = (USHORT)(F.size() * sizeof(WCHAR));
        FileObject->FileName.MaximumLength = FileObject->FileName.Length;
    }
};

struct ComposeCase {
    const char* What;
    std::u16string File;
    // No value means that a null pointer is passed, which is not the same as a related name with
    // empty text.
    std::optional<std::u16string> Related;
    BOOLEAN Streams;
    NTSTATUS Status;
    // Compared only when the call succeeds; rows that expect a refusal leave it empty.
    std::u16string Full;
};

// A separator is put between the two names unless the related name already ends in one or the file
// name starts a stream. One trailing backslash is dropped, except when it is the whole name.
// Backslashes and dots inside a name pass through unchanged.
TEST_F(NamesTest, FullNameFromTheFileAndRelatedNames) {
    // Each half fits a USHORT byte count alone, but joined they make 20001 + 1 + 20000 = 40002
    // characters, or 80004 bytes, which does not. The row that just fits has 32766 characters:
    // 65532 bytes, and 65534 with the NUL.
    const std::u16string Long(20000, u'x');
    const ComposeCase Cases[] = {
        {"relative", u"b.txt", u"\\dir", FALSE, STATUS_SUCCESS, u"\\dir\\b.txt"},
        {"stream of a directory", u":s", u"\\dir", TRUE, STATUS_SUCCESS, u"\\dir:s"},
        {"stream of the root", u":s", u"\\", TRUE, STATUS_SUCCESS, u":s"},
        {"trailing backslash", u"\\x\\", std::nullopt, FALSE, STATUS_SUCCESS, u"\\x"},
        {"relative, trailing backslash", u"b\\", u"\\dir", FALSE, STATUS_SUCCESS, u"\\dir\\b"},
        {"root", u"\\", std::nullopt, FALSE, STATUS_SUCCESS, u"\\"},
        {"relative to the root", u"b", u"\\", FALSE, STATUS_SUCCESS, u"\\b"},
        {"the related file itself", u"", u"\\dir", FALSE, STATUS_SUCCESS, u"\\dir"},
        {"absolute relative name", u"\\a", u"\\dir", FALSE, STATUS_INVALID_PARAMETER, u""},
        {"stream without streams", u"\\dir\\a:b", std::nullopt, FALSE, STATUS_INVALID_PARAMETER,
         u""},
        {"stream with streams", u"\\dir\\a:b", std::nullopt, TRUE, STATUS_SUCCESS, u"\\dir\\a:b"},
        {"relative stream without streams", u":s", u"\\dir", FALSE, STATUS_INVALID_PARAMETER, u""},
        {"doubled inside", u"\\a\\\\b", std::nullopt, FALSE, STATUS_SUCCESS, u"\\a\\\\b"},
        {"dot dot", u"\\a\\..\\b", std::nullopt, FALSE, STATUS_SUCCESS, u"\\a\\..\\b"},
        {"odd characters", u"\\a b\\\u00fc\u20ac\t*?<>|\"", std::nullopt, FALSE, STATUS_SUCCESS,
         u"\\a b\\\u00fc\u20ac\t*?<>|\""},
        {"too long to count", Long, u"\\" + Long, FALSE, STATUS_OBJECT_NAME_INVALID, u""},
        {"just long enough", std::u16string(32766 - 5, u'y'), u"\\dir", FALSE, STATUS_SUCCESS,
         u"\\dir\\" + std::u16string(32766 - 5, u'y')},
    };
    for (const ComposeCase& C : Cases) {
        SCOPED_TRACE(C.What);
        FILE_OBJECT FileObject{};
        // The rows are const, while a UNICODE_STRING needs a writable buffer, so each round works
        // on copies that live until its checks are done.
        std::u16string F = C.File;
        Name(&FileObject, F);
        std::u16string RelatedText = C.Related.value_or(u"");
        UNICODE_STRING Related{};
        if (C.Related) {
            Related.Buffer = RelatedText.data();
            Related.Length = Related.MaximumLength = (USHORT)(RelatedText.size() * sizeof(WCHAR));
        }
        PWCHAR Full = nullptr;
        USHORT Length = 0;
        NTSTATUS Status = TarvoComposeFullName(&FileObject, C.Related ? &Related : nullptr,
                                               C.Streams, &Full, &Length);
        EXPECT_EQ(Status, C.Status);
        if (NT_SUCCESS(Status)) {
            ASSERT_NE(Full, nullptr);
            // Length counts bytes without the NUL, so it is divided before use: \dir\b.txt comes
            // back as 20 and is read as 10 characters.
            EXPECT_EQ(std::u16string(Full, Length / sizeof(WCHAR)), C.Full);
            EXPECT_EQ(Full[Length / sizeof(WCHAR)], 0) << "the NUL follows the name";
            ExFreePoolWithTag(Full, TARVO_POOL_TAG);
        } else {
            // After a refusal the caller holds no buffer and has nothing to free.
            EXPECT_EQ(Full, nullptr);
        }
    }
}

// One backslash is removed, and only when the first two characters are both backslashes. A pair
// further in stays, whether it stands in the middle or at the end.
TEST_F(NamesTest, OnlyALeadingDoubleBackslashCollapses) {
    const std::pair<std::u16string, std::u16string> Cases[] = {{u"\\\\x", u"\\x"},
                                                               {u"\\\\", u"\\"},
                                                               {u"\\", u"\\"},
                                                               {u"\\x\\\\y", u"\\x\\\\y"},
                                                               {u"x\\\\", u"x\\\\"}};
    // Binding by value copies the row, which gives the routine characters it may change.
    for (auto [Given, Expected] : Cases) {
        FILE_OBJECT FileObject{};
        Name(&FileObject, Given);
        TarvoCollapseLeadingBackslash(&FileObject);
        EXPECT_EQ(Text(&FileObject.FileName), Expected);
    }
}

TEST_F(NamesTest, ParentDirectory) {
    const std::tuple<std::u16string, NTSTATUS, std::u16string> Cases[] = {
        {u"\\a\\b", STATUS_SUCCESS, u"\\a"},     {u"\\a", STATUS_SUCCESS, u"\\"},
        {u"\\a\\b\\", STATUS_SUCCESS, u"\\a\\"}, {u"\\ab\\cd\\ef", STATUS_SUCCESS, u"\\ab\\cd"},
        {u"a", STATUS_SUCCESS, u"\\"},           {u"\\", STATUS_ACCESS_DENIED, u""},
        {u"", STATUS_INVALID_PARAMETER, u""},
    };
    for (auto [Full, Status, Parent] : Cases) {
        SCOPED_TRACE(std::string(Full.begin(), Full.end()));
        UNICODE_STRING Name;
        Name.Buffer = Full.data();
        // In the empty row Buffer still points at a NUL and only Length is zero, so the refusal
        // has to come from the length.
        Name.Length = Name.MaximumLength = (USHORT)(Full.size() * sizeof(WCHAR));
        PWCHAR Buffer = nullptr;
        USHORT Length = 0;
        EXPECT_EQ(TarvoGetParentDirectoryName(&Name, &Buffer, &Length), Status);
        if (NT_SUCCESS(Status)) {
            EXPECT_EQ(std::u16string(Buffer, Length / sizeof(WCHAR)), Parent);
            EXPECT_EQ(Buffer[Length / sizeof(WCHAR)], 0);
            ExFreePoolWithTag(Buffer, TARVO_POOL_TAG);
        }
    }
}

TEST_F(NamesTest, RelatedNameComesFromTheRelatedFcbOrTheVolumeRoot) {
    PFCB Fcb = Get(u"\\Dir");
    ASSERT_NE(Fcb, nullptr);
    CCB Ccb{};
    // This CCB does not come from TarvoAllocateCCB, so its type tag is filled in by hand.
    Ccb.Identifier.Type = TARVO_TAG_CCB;
    Ccb.Fcb = Fcb;
    FILE_OBJECT Related{};
    // FsContext stays null here, so the name can be reached only through the CCB and the FCB it
    // points to.
    Related.FsContext2 = &Ccb;
    FILE_OBJECT FileObject{};
    FileObject.RelatedFileObject = &Related;
    std::u16string F = u"b";
    Name(&FileObject, F);

    UNICODE_STRING Copy;
    ASSERT_EQ(TarvoCopyRelatedName(Vcb, &FileObject, &Copy), STATUS_SUCCESS);
    EXPECT_EQ(Text(&Copy), u"\\Dir");
    ExFreePoolWithTag(Copy.Buffer, TARVO_POOL_TAG);

    // Out of pool for the copy.
    hosted::fault::FailAllocationsOfSize(Fcb->FileName.MaximumLength);
    // The fault is aimed at the size of the FCB name's buffer, which is what the copy allocates.
    EXPECT_EQ(TarvoCopyRelatedName(Vcb, &FileObject, &Copy), STATUS_INSUFFICIENT_RESOURCES);
    // Copy still held the pointer freed above, so a null here shows that the routine clears the
    // output itself when it fails.
    EXPECT_EQ(Copy.Buffer, nullptr);
    hosted::fault::Reset();

    // Relative to an open of the volume itself: from the root.
    FILE_OBJECT Volume{};
    // An open of the volume is told by FsContext pointing at the VCB's volume header; it has no
    // CCB in this test.
    Volume.FsContext = &Vcb->VolumeFileHeader;
    FileObject.RelatedFileObject = &Volume;
    ASSERT_EQ(TarvoCopyRelatedName(Vcb, &FileObject, &Copy), STATUS_SUCCESS);
    EXPECT_EQ(Text(&Copy), u"\\");
    ExFreePoolWithTag(Copy.Buffer, TARVO_POOL_TAG);

    // No related file object, or one that is not ours: no related name.
    FILE_OBJECT Stranger{};
    FileObject.RelatedFileObject = &Stranger;
    ASSERT_EQ(TarvoCopyRelatedName(Vcb, &FileObject, &Copy), STATUS_SUCCESS);
    // Success with a null Buffer is the answer for no related name, so callers have to look at
    // both the status and the buffer.
    EXPECT_EQ(Copy.Buffer, nullptr);
    FileObject.RelatedFileObject = nullptr;
    ASSERT_EQ(TarvoCopyRelatedName(Vcb, &FileObject, &Copy), STATUS_SUCCESS);
    EXPECT_EQ(Copy.Buffer, nullptr);
    EXPECT_EQ(Free(Fcb), STATUS_SUCCESS);
}

// The extra create parameter that carries the caller's spelling, as a
// kernel component attaches it.
struct NameCaseEcp {
    // In bytes, counted from the end of the name: 16 covers the eight characters of File.TXT.
    USHORT RestoreLength;
    USHORT Flags;
    // Puts Name at offset 16 (2 + 2 + 12), so the row with a 16-byte parameter ends just before
    // it.
    ULONG Reserved[3];
    UNICODE_STRING Name;
};

struct CaseRestoreCase {
    const char* What;
    std::u16string Spelled;
    USHORT Restore;
    USHORT Flags;
    bool FromUser;
    // The size allocated for the parameter, which also limits how much of the value is copied into
    // it.
    ULONG ContextSize;
    std::u16string Expected;
};

TEST_F(NamesTest, CaseOfTheTailRestoredOnlyFromAKernelParameterThatMatches) {
    static const GUID Type = {
        0x73D5118A, 0x88BA, 0x439F, {0x92, 0xF4, 0x46, 0xD3, 0x89, 0x52, 0xD2, 0x50}};
    const CaseRestoreCase Cases[] = {
        {"restored", u"\\Mnt\\Dir\\File.TXT", 16, 1, false, sizeof(NameCaseEcp),
         u"\\dir\\File.TXT"},
        {"tail differs", u"\\Mnt\\Dir\\Other.TXT", 18, 1, false, sizeof(NameCaseEcp),
         u"\\dir\\file.txt"},
        {"from user mode", u"\\Mnt\\Dir\\File.TXT", 16, 1, true, sizeof(NameCaseEcp),
         u"\\dir\\file.txt"},
        {"not asked", u"\\Mnt\\Dir\\File.TXT", 16, 0, false, sizeof(NameCaseEcp),
         u"\\dir\\file.txt"},
        {"nothing to restore", u"\\Mnt\\Dir\\File.TXT", 0, 1, false, sizeof(NameCaseEcp),
         u"\\dir\\file.txt"},
        {"longer than the spelling", u"File.TXT", 18, 1, false, sizeof(NameCaseEcp),
         u"\\dir\\file.txt"},
        {"longer than the name", u"\\Mnt\\X\\Y\\DIR\\FILE.TXT", 30, 1, false, sizeof(NameCaseEcp),
         u"\\dir\\file.txt"},
        {"too short a parameter", u"\\Mnt\\Dir\\File.TXT", 16, 1, false, 16, u"\\dir\\file.txt"},
    };
    for (const CaseRestoreCase& C : Cases) {
        SCOPED_TRACE(C.What);
        PECP_LIST List = nullptr;
        ASSERT_EQ(FsRtlAllocateExtraCreateParameterList(0, &List), STATUS_SUCCESS);
        PVOID Context = nullptr;
        ASSERT_EQ(FsRtlAllocateExtraCreateParameter(&Type, C.ContextSize, 0, nullptr,
                                                    TARVO_POOL_TAG, &Context),
                  STATUS_SUCCESS);
        // The parameter carries only a pointer to these characters, so they have to stay alive
        // until the name has been processed.
        std::u16string Spelled = C.Spelled;
        NameCaseEcp Value{};
        Value.RestoreLength = C.Restore;
        Value.Flags = C.Flags;
        Value.Name.Buffer = Spelled.data();
        Value.Name.Length = Value.Name.MaximumLength = (USHORT)(Spelled.size() * sizeof(WCHAR));
        std::memcpy(Context, &Value, std::min<size_t>(C.ContextSize, sizeof(Value)));
        if (C.FromUser) {
            // This row otherwise equals the first one, so the origin of the parameter alone
            // decides the result.
            hosted::fsrtl::MarkEcpFromUserMode(Context);
        }
        ASSERT_EQ(FsRtlInsertExtraCreateParameter(List, Context), STATUS_SUCCESS);

        PIRP Irp = IoAllocateIrp(Mount.VolumeDevice->StackSize, FALSE);
        ASSERT_NE(Irp, nullptr);
        PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(Irp);
        IrpSp->MajorFunction = IRP_MJ_CREATE;
        FILE_OBJECT FileObject{};
        std::u16string F = u"\\dir\\file.txt";
        Name(&FileObject, F);
        IrpSp->FileObject = &FileObject;
        // Makes the location just filled the current one, which is where a driver looks for its
        // parameters.
        IoSetNextIrpStackLocation(Irp);
        ASSERT_EQ(FsRtlSetEcpListIntoIrp(Irp, List), STATUS_SUCCESS);
        TarvoPreserveFileNameCase(nullptr, Irp);
        EXPECT_EQ(Text(&FileObject.FileName), C.Expected);
        IoFreeIrp(Irp);
        // Freeing the list also frees the parameter inserted into it, so Context is not freed
        // separately.
        FsRtlFreeExtraCreateParameterList(List);
    }
}

} // namespace
} // namespace tarvo_files_test

// The open request as the service reads it: the header (no context yet,
// the CCB's and the FCB's flags), the access state's fields, the security
// descriptor a new file would get, the two string records (empty ones too),
// the parameters (a FILE_OPEN_IF sent as FILE_OPEN on a read-only volume),
// the name (the FCB's, or the one given for a target-directory open) and the
// total length; without an access state only the parameters and the name.
#include "files_fixture.h"
#include "hosted/security.h"

namespace tarvo_files_test {
namespace {

// Builds create requests straight from a hand-made IRP and reads the resulting bytes back, without
// a service on the other end. SetUp prepares an FCB, a CCB and an IRP whose stack location points
// at the fixture's own security context and access state. A test changes those members and then
// calls Build, which returns a copy of the record, so the changes take effect without touching the
// IRP. PayloadOf, StringAt and NameIn decode that copy; the offsets they follow count from the end
// of the request header, not from the start of the record.
class RequestTest : public FilesTest {
  protected:
    void SetUp() override {
        FilesTest::SetUp();
        Fcb = Get(u"\\dir\\file");
        ASSERT_NE(Fcb, nullptr);
        // The CCB is allocated while the FCB's resource is held, and the resource is released
        // before any check can leave SetUp.
        TarvoAcquireFcbResource(Fcb, TRUE, "test");
        Ccb = TarvoAllocateCCB(Dcb, Fcb);
        TarvoReleaseFcbResource(Fcb);
        ASSERT_NE(Ccb, nullptr);
        Irp = IoAllocateIrp(Mount.VolumeDevice->StackSize, FALSE);
        ASSERT_NE(Irp, nullptr);
        PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(Irp);
        IrpSp->MajorFunction = IRP_MJ_CREATE;
        IrpSp->DeviceObject = Mount.VolumeDevice;
        IrpSp->FileObject = &FileObject;
        IrpSp->Parameters.Create.SecurityContext = &SecurityContext;
        // The disposition sits in the top eight bits and the options in the lower 24: FILE_OPEN_IF
        // (3) with FILE_NON_DIRECTORY_FILE (0x40) gives 0x03000040.
        IrpSp->Parameters.Create.Options = (FILE_OPEN_IF << 24) | FILE_NON_DIRECTORY_FILE;
        IrpSp->Parameters.Create.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        IrpSp->Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_DELETE;
        IoSetNextIrpStackLocation(Irp);
        SecurityContext.AccessState = &AccessState;
        SecurityContext.DesiredAccess = FILE_READ_DATA | SYNCHRONIZE;
        // GenerateAudit stays FALSE between flags that are set, so a mix-up with its neighbours
        // would show.
        AccessState.SecurityEvaluated = TRUE;
        AccessState.GenerateOnClose = TRUE;
        AccessState.AuditPrivileges = TRUE;
        AccessState.Flags = TOKEN_HAS_TRAVERSE_PRIVILEGE;
        // The three masks differ from one another, so a field filled from the wrong one is
        // noticed.
        AccessState.RemainingDesiredAccess = FILE_READ_DATA;
        AccessState.PreviouslyGrantedAccess = SYNCHRONIZE;
        AccessState.OriginalDesiredAccess = FILE_READ_DATA | SYNCHRONIZE;
        // Captured here and released in TearDown, through the AccessState member itself.
        SeCaptureSubjectContext(&AccessState.SubjectSecurityContext);
    }
    // TearDown runs even when an ASSERT has cut SetUp short, hence the null checks on what it
    // frees.
    void TearDown() override {
        SeReleaseSubjectContext(&AccessState.SubjectSecurityContext);
        if (Descriptor != nullptr) {
            hosted::se::FreeDescriptor(Descriptor);
        }
        if (Irp != nullptr) {
            IoFreeIrp(Irp);
        }
        // The CCB refers to the FCB and so goes first.
        if (Ccb != nullptr) {
            TarvoFreeCCB(Ccb);
        }
        if (Fcb != nullptr) {
            Free(Fcb);
        }
        FilesTest::TearDown();
    }

    // Name borrows the characters of Text, which must therefore outlive every Build that reads it.
    static void SetName(UNICODE_STRING& Name, std::u16string& Text) {
        Name.Buffer = Text.data();
        Name.Length = Name.MaximumLength = (USHORT)(Text.size() * sizeof(WCHAR));
    }
    // The request's bytes, and the record freed.
    std::vector<UCHAR> Build(PCUNICODE_STRING NameToSend = nullptr) {
        // Passing no name makes the request carry the FCB's own.
        PEVENT_REQUEST Record = nullptr;
        EXPECT_EQ(TarvoBuildCreateRequest(Dcb, Irp, Fcb, Ccb, NameToSend, &Record), STATUS_SUCCESS);
        if (Record == nullptr) {
            return {};
        }
        // Length covers the whole record, header included. The bytes are copied out before the
        // record is freed, so tests can decode them at leisure.
        std::vector<UCHAR> Bytes((PUCHAR)Record, (PUCHAR)Record + Record->Length);
        TarvoFreeEventRequest(Record);
        return Bytes;
    }
    static CREATE_REQUEST_PAYLOAD PayloadOf(const std::vector<UCHAR>& Bytes) {
        CREATE_REQUEST_PAYLOAD Payload;
        // Copied rather than cast, which avoids relying on the alignment of the vector's bytes.
        std::memcpy(&Payload, Bytes.data() + TARVO_REQUEST_HEADER_SIZE, sizeof(Payload));
        return Payload;
    }
    // The string record at a payload offset: its length, size and text.
    static std::tuple<USHORT, USHORT, std::u16string> StringAt(const std::vector<UCHAR>& Bytes,
                                                               ULONG Offset) {
        // A record holds a two-byte text length, a two-byte record size, the text and a NUL. The
        // size covers all of that, rounded up to a multiple of eight.
        const UCHAR* At = Bytes.data() + TARVO_REQUEST_HEADER_SIZE + Offset;
        USHORT Length, Size;
        std::memcpy(&Length, At, 2);
        std::memcpy(&Size, At + 2, 2);
        std::u16string Text(Length / 2, u'\0');
        std::memcpy(Text.data(), At + 4, Length);
        WCHAR Nul;
        std::memcpy(&Nul, At + 4 + Length, 2);
        EXPECT_EQ(Nul, 0);
        return {Length, Size, Text};
    }
    static std::u16string NameIn(const std::vector<UCHAR>& Bytes) {
        CREATE_REQUEST_PAYLOAD P = PayloadOf(Bytes);
        std::u16string Text(P.FileNameLength / 2, u'\0');
        std::memcpy(Text.data(), Bytes.data() + TARVO_REQUEST_HEADER_SIZE + P.FileNameOffset,
                    P.FileNameLength);
        // FileNameLength leaves out the NUL, hence the extra 2. With empty object names and
        // \dir\file this is 40 + 152 + 18 + 2 = 212 bytes.
        EXPECT_EQ(TARVO_REQUEST_HEADER_SIZE + P.FileNameOffset + P.FileNameLength + 2, Bytes.size())
            << "the name and its NUL end the record";
        return Text;
    }

    PFCB Fcb = nullptr;
    PCCB Ccb = nullptr;
    PIRP Irp = nullptr;
    // The IRP keeps pointers to this member and the next two, so they belong to the fixture and
    // not to SetUp's locals.
    FILE_OBJECT FileObject{};
    IO_SECURITY_CONTEXT SecurityContext{};
    ACCESS_STATE AccessState{};
    // Set by the tests that send a descriptor; TearDown frees it.
    PSECURITY_DESCRIPTOR Descriptor = nullptr;
};

TEST_F(RequestTest, CarriesTheAccessStateTheParametersAndTheName) {
    std::u16string ObjectName = u"\\Device\\Volume\\dir\\file";
    std::u16string TypeName = u"File";
    SetName(AccessState.ObjectName, ObjectName);
    SetName(AccessState.ObjectTypeName, TypeName);
    // One flag goes on the CCB and another on the FCB, so the header check below passes only if
    // the two sets are combined.
    InterlockedOr(&Ccb->Flags, TARVO_FLAG_RETRY_OPEN);
    InterlockedOr(&Fcb->Flags, TARVO_FLAG_DIRECTORY);

    std::vector<UCHAR> Bytes = Build();
    ASSERT_FALSE(Bytes.empty());
    EVENT_REQUEST Header;
    std::memcpy(&Header, Bytes.data(), sizeof(Header));
    EXPECT_EQ(Header.MajorFunction, IRP_MJ_CREATE);
    EXPECT_EQ(Header.MountId, Dcb->MountId);
    EXPECT_EQ(Header.Context, 0u);
    EXPECT_EQ(Header.FileFlags, TARVO_FLAG_RETRY_OPEN | TARVO_FLAG_DIRECTORY);

    CREATE_REQUEST_PAYLOAD P = PayloadOf(Bytes);
    EXPECT_EQ(P.SecurityEvaluated, 1);
    EXPECT_EQ(P.GenerateAudit, 0);
    EXPECT_EQ(P.GenerateOnClose, 1);
    EXPECT_EQ(P.AuditPrivileges, 1);
    EXPECT_EQ(P.AccessStateFlags, (ULONG)TOKEN_HAS_TRAVERSE_PRIVILEGE);
    EXPECT_EQ(P.RemainingDesiredAccess, (ULONG)FILE_READ_DATA);
    EXPECT_EQ(P.PreviouslyGrantedAccess, (ULONG)SYNCHRONIZE);
    EXPECT_EQ(P.OriginalDesiredAccess, (ULONG)(FILE_READ_DATA | SYNCHRONIZE));
    // Zero means that there is no descriptor; a real offset can't be zero, since the fixed part of
    // the payload lies there.
    EXPECT_EQ(P.SecurityDescriptorOffset, 0u);
    EXPECT_EQ(P.DesiredAccess, (ULONG)(FILE_READ_DATA | SYNCHRONIZE));
    EXPECT_EQ(P.FileAttributes, (ULONG)FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(P.CreateOptions, (ULONG)((FILE_OPEN_IF << 24) | FILE_NON_DIRECTORY_FILE));
    EXPECT_EQ(P.ShareAccess, (ULONG)(FILE_SHARE_READ | FILE_SHARE_DELETE));
    for (UCHAR Zero : P.Zero) {
        EXPECT_EQ(Zero, 0);
    }
    // The records follow the fixed part directly without a descriptor.
    EXPECT_EQ(P.ObjectNameOffset, 136u);
    auto [NameLength, NameSize, NameText] = StringAt(Bytes, P.ObjectNameOffset);
    EXPECT_EQ(NameLength, ObjectName.size() * 2);
    EXPECT_EQ(NameSize, TarvoStringRecordSize(NameLength));
    EXPECT_EQ(NameText, ObjectName);
    // The records lie back to back, each starting where the size of the one before ends.
    EXPECT_EQ(P.ObjectTypeNameOffset, P.ObjectNameOffset + NameSize);
    auto [TypeLength, TypeSize, TypeText] = StringAt(Bytes, P.ObjectTypeNameOffset);
    EXPECT_EQ(TypeText, TypeName);
    // The text File takes 4 + 8 + 2 = 14 bytes, rounded up to 16.
    EXPECT_EQ(TypeSize, 16u);
    EXPECT_EQ(P.FileNameOffset, P.ObjectTypeNameOffset + TypeSize);
    EXPECT_EQ(P.FileNameLength, Fcb->FileName.Length);
    EXPECT_EQ(NameIn(Bytes), u"\\dir\\file");
    // 176 is the 40-byte header plus the 136-byte fixed part of the payload.
    EXPECT_EQ(Bytes.size(), 176u + NameSize + TypeSize + P.FileNameLength + 2);

    // The open is on record in the FCB's history.
    EXPECT_EQ(ReadAcquire(&Fcb->DesiredAccessHistory), (LONG)(FILE_READ_DATA | SYNCHRONIZE));
    EXPECT_EQ(ReadAcquire(&Fcb->ShareAccessHistory), (LONG)(FILE_SHARE_READ | FILE_SHARE_DELETE));
    // The history has one bit per major function. IRP_MJ_CREATE is 0, so its bit is 1, and the
    // equality also shows that nothing else was recorded on this FCB.
    EXPECT_EQ(ReadAcquire(&Fcb->MajorFunctionHistory), 1 << IRP_MJ_CREATE);
}

// An empty string still needs its two counts and a NUL, 4 + 2 = 6 bytes, rounded up to 8. The
// records therefore start at 136 and 144, and the name follows at 152.
TEST_F(RequestTest, EmptyNamesStillTakeTwoEightByteRecords) {
    std::vector<UCHAR> Bytes = Build();
    CREATE_REQUEST_PAYLOAD P = PayloadOf(Bytes);
    EXPECT_EQ(P.ObjectNameOffset, 136u);
    EXPECT_EQ(P.ObjectTypeNameOffset, 144u);
    EXPECT_EQ(P.FileNameOffset, 152u);
    for (ULONG Offset : {136u, 144u}) {
        auto [Length, Size, Text] = StringAt(Bytes, Offset);
        EXPECT_EQ(Length, 0);
        EXPECT_EQ(Size, 8);
    }
    EXPECT_EQ(Bytes.size(), 176u + 16 + Fcb->FileName.Length + 2);
}

TEST_F(RequestTest, WithoutAnAccessStateOnlyTheParametersAndTheName) {
    // Only the pointer is cleared; the access state itself stays for TearDown to release.
    SecurityContext.AccessState = nullptr;
    std::vector<UCHAR> Bytes = Build();
    CREATE_REQUEST_PAYLOAD P = PayloadOf(Bytes);
    EXPECT_EQ(P.SecurityEvaluated, 0);
    EXPECT_EQ(P.OriginalDesiredAccess, 0u);
    // Zero offsets tell the reader that the strings are absent, which differs from the empty
    // records sent when there is an access state.
    EXPECT_EQ(P.ObjectNameOffset, 0u);
    EXPECT_EQ(P.ObjectTypeNameOffset, 0u);
    // The desired access comes from the security context, so it survives without an access state.
    EXPECT_EQ(P.DesiredAccess, (ULONG)(FILE_READ_DATA | SYNCHRONIZE));
    // The name starts at 152 all the same: the room of two empty records, 136 + 16, stays in front
    // of it.
    EXPECT_EQ(P.FileNameOffset, 152u);
    EXPECT_EQ(NameIn(Bytes), u"\\dir\\file");
}

// With a descriptor present, the string records move back by its length plus padding, so code that
// reads them has to follow the offsets and not assume 136.
TEST_F(RequestTest, TheDescriptorOfTheNewFileComesFirst) {
    std::u16string Sddl = u"O:BAG:SYD:(A;;FA;;;WD)";
    UNICODE_STRING Text;
    SetName(Text, Sddl);
    ULONG Length = 0;
    ASSERT_EQ(hosted::se::DescriptorFromString(&Text, &Descriptor, &Length), STATUS_SUCCESS);
    AccessState.SecurityDescriptor = Descriptor;
    std::vector<UCHAR> Bytes = Build();
    CREATE_REQUEST_PAYLOAD P = PayloadOf(Bytes);
    EXPECT_EQ(P.SecurityDescriptorOffset, 136u);
    PSECURITY_DESCRIPTOR Sent =
        (PSECURITY_DESCRIPTOR)(Bytes.data() + TARVO_REQUEST_HEADER_SIZE + 136);
    ULONG SentLength = RtlLengthSecurityDescriptor(Sent);
    // Checks that the bytes sent form a self-relative descriptor which lies within its own length
    // and has a DACL.
    EXPECT_TRUE(RtlValidRelativeSecurityDescriptor(Sent, SentLength, DACL_SECURITY_INFORMATION));
    EXPECT_EQ(P.ObjectNameOffset, 136u + TarvoSecurityDescriptorRoom(SentLength));
    // The descriptor's room is padded so that the next record starts on an eight-byte boundary.
    EXPECT_EQ(P.ObjectNameOffset % 8, 0u);
    EXPECT_EQ(NameIn(Bytes), u"\\dir\\file");
}

TEST_F(RequestTest, ATargetDirectoryOpenSendsTheNameItWasGiven) {
    std::u16string Target = u"\\dir\\file\\new";
    UNICODE_STRING Name;
    SetName(Name, Target);
    // The FCB is still named \dir\file, so the longer name can only come from the argument. NameIn
    // also checks that the record was sized for it.
    EXPECT_EQ(NameIn(Build(&Name)), Target);
}

// Only FILE_OPEN_IF is rewritten, since it could otherwise create a file; a plain FILE_CREATE goes
// out unchanged. The options in the lower bits are kept, so 0x03000001 is sent as 0x01000001.
TEST_F(RequestTest, OpenIfIsSentAsOpenOnAReadOnlyVolume) {
    const std::tuple<ULONG, ULONG> Cases[] = {
        {FILE_OPEN_IF, FILE_OPEN}, {FILE_OPEN, FILE_OPEN}, {FILE_CREATE, FILE_CREATE}};
    Mount.VolumeDevice->Characteristics |= FILE_READ_ONLY_DEVICE;
    for (auto [Asked, Sent] : Cases) {
        IoGetCurrentIrpStackLocation(Irp)->Parameters.Create.Options =
            (Asked << 24) | FILE_DIRECTORY_FILE;
        EXPECT_EQ(PayloadOf(Build()).CreateOptions, (Sent << 24) | FILE_DIRECTORY_FILE);
    }
    // With the flag cleared the same request goes out as asked, which shows that the device's
    // characteristics are read anew for each build.
    Mount.VolumeDevice->Characteristics &= ~FILE_READ_ONLY_DEVICE;
    IoGetCurrentIrpStackLocation(Irp)->Parameters.Create.Options =
        (FILE_OPEN_IF << 24) | FILE_DIRECTORY_FILE;
    EXPECT_EQ(PayloadOf(Build()).CreateOptions, (FILE_OPEN_IF << 24) | FILE_DIRECTORY_FILE);
}

TEST_F(RequestTest, NoRecordWithoutPoolAndNothingLeftBehind) {
    std::u16string Sddl = u"D:(A;;FA;;;WD)";
    UNICODE_STRING Text;
    SetName(Text, Sddl);
    ULONG Length = 0;
    // The descriptor is made before the fault is armed, so the failure falls on the building of
    // the request.
    ASSERT_EQ(hosted::se::DescriptorFromString(&Text, &Descriptor, &Length), STATUS_SUCCESS);
    AccessState.SecurityDescriptor = Descriptor;
    hosted::fault::FailAllocationsWithTag(TARVO_POOL_TAG);
    PEVENT_REQUEST Record = nullptr;
    // Called directly because Build expects success.
    EXPECT_EQ(TarvoBuildCreateRequest(Dcb, Irp, Fcb, Ccb, nullptr, &Record),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Record, nullptr);
    hosted::fault::Reset();
}

} // namespace
} // namespace tarvo_files_test

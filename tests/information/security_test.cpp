// Security descriptors on real mounts: memfs keeping one per file through
// the library's callbacks, what the set record carries, the checks the
// driver makes of the service's answer before anything reaches the
// caller (truncated, self-referencing, parts outside the answer, parts
// missing), descriptors of applications that break their bounds, the
// largest record, the common checks of both dispatches and the read-only
// refusal of sets. Every test ends with the verifier check.
#include <atomic>
#include <thread>

#include "hosted/debugger.h"
#include "volume_security_fixture.h"

namespace tarvo_information_test {
namespace {

using tarvo::testing::ScriptedAnswer;
using Bytes = std::vector<UCHAR>;

// The SACL is left out because asking for it needs the separate ACCESS_SYSTEM_SECURITY right,
// which the handles opened in this suite do not request.
constexpr ULONG OwnerGroupDacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// Builds a self-relative descriptor with the given owner, S-1-5-18 as group and a DACL of one
// entry for S-1-1-0. Mask is what that entry grants: passing 0 gives a DACL that differs from one
// granting real access, so a set that names only the owner would give itself away if the DACL came
// along with it.
Bytes Descriptor(const char* Owner = "S-1-5-32-544", ULONG Mask = FILE_ALL_ACCESS) {
    tarvo::AccessEntry Everyone{true, Mask, "S-1-1-0", 0};
    return *tarvo::BuildSecurityDescriptor(Owner, "S-1-5-18", std::span(&Everyone, 1));
}

// Overwrites one 32-bit part offset of the descriptor in place. Field comes from offsetof on
// SECURITY_DESCRIPTOR_RELATIVE, and offsets count from the descriptor's first byte. The vector
// keeps its size, so D must already hold the whole header.
void SetOffset(Bytes& D, size_t Field, ULONG Offset) {
    std::memcpy(D.data() + Field, &Offset, sizeof(Offset));
}

// Adds a file open to the volume fixture for tests where a script plays the service. Each test
// mounts first, opens through OpenScripted, scripts the answer to the security request, and then
// looks at both the caller's result and the records the service received.
class SecurityTest : public VolumeSecurityTest {
  protected:
    // The create's answer has to be scripted before OpenFile, because the open waits for it.
    // Context is the value that answer hands the driver; the first request on the handle must
    // carry it back. READ_CONTROL serves the queries, WRITE_DAC the DACL sets and WRITE_OWNER the
    // owner and group sets.
    HANDLE OpenScripted(ULONGLONG Context = 0x77) {
        Scripted.Answer(IRP_MJ_CREATE,
                        tarvo_files_test::OpenAnswer(STATUS_SUCCESS, FILE_OPENED, 0, Context));
        tarvo_files_test::OpenArgs Args;
        Args.Access = FILE_GENERIC_READ | READ_CONTROL | WRITE_DAC | WRITE_OWNER;
        tarvo_files_test::AppOpen Open = OpenFile(u"\\f", Args);
        // EXPECT rather than ASSERT, since a fatal assertion cannot leave a function that returns
        // a value. A failed open is therefore recorded and the test goes on with whatever handle
        // came back.
        EXPECT_EQ(Open.Status, STATUS_SUCCESS);
        return Open.Handle;
    }
};

TEST_F(SecurityTest, MemfsKeepsEachFilesDescriptorAndASetReplacesOnlyTheNamedParts) {
    MountMemfs();
    HANDLE H = OpenForSecurity(u"\\f");
    Bytes B(512, 0);
    Answer A = QuerySecurity(H, OwnerGroupDacl, B);
    ASSERT_EQ(A.Status, STATUS_SUCCESS);
    // The 512 bytes are only room. Information is the answer's true length, and the vector must be
    // cut to it before it is validated or compared as a descriptor.
    B.resize(A.Information);
    EXPECT_TRUE(tarvo::ValidSecurityDescriptor(B));
    EXPECT_EQ(tarvo::SecurityOwner(B), "S-1-5-32-544") << "memfs's default owner";

    // A caller's buffer too small for it: the size it needs, nothing else.
    Bytes Small(20, 0xCC);
    Answer Short = QuerySecurity(H, OwnerGroupDacl, Small);
    EXPECT_EQ(Short.Status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Short.Information, B.size());
    // The 0xCC fill makes a partial copy visible: one changed byte among the 20 would mean that
    // the start of the descriptor was written although the call failed.
    EXPECT_TRUE(std::all_of(Small.begin(), Small.end(), [](UCHAR X) { return X == 0xCC; }));

    // A new owner; the DACL stays what it was.
    EXPECT_EQ(SetSecurity(H, OWNER_SECURITY_INFORMATION, Descriptor("S-1-5-18", 0)),
              STATUS_SUCCESS);
    Bytes After(512, 0);
    A = QuerySecurity(H, OwnerGroupDacl, After);
    ASSERT_EQ(A.Status, STATUS_SUCCESS);
    After.resize(A.Information);
    EXPECT_EQ(tarvo::SecurityOwner(After), "S-1-5-18");
    // Compares only the DACL part taken out of each descriptor, since the two as wholes differ in
    // their owner.
    EXPECT_EQ(*tarvo::SelectSecurityParts(After, DACL_SECURITY_INFORMATION),
              *tarvo::SelectSecurityParts(B, DACL_SECURITY_INFORMATION));

    // Only the owner asked for: the answer holds nothing else.
    Bytes OwnerOnly(512, 0);
    A = QuerySecurity(H, OWNER_SECURITY_INFORMATION, OwnerOnly);
    ASSERT_EQ(A.Status, STATUS_SUCCESS);
    OwnerOnly.resize(A.Information);
    // After holds owner, group and DACL, so selecting the owner from it gives exactly the
    // descriptor that a query for the owner alone must return, header included.
    EXPECT_EQ(OwnerOnly, *tarvo::SelectSecurityParts(After, OWNER_SECURITY_INFORMATION));
    // One set was made through this handle, and the four queries around it must not add to the
    // count.
    EXPECT_EQ(Fs.Stats().SecuritySets, 1u);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

// One row of the query test: what the service replies, how much room the caller gives, and what
// the caller must see. The rows run in order on a single handle.
struct QueryCase {
    const char* What;
    ScriptedAnswer Reply;
    ULONG Asked;
    size_t BufferSize;
    NTSTATUS Status;  // what the application gets
    ULONG_PTR Needed; // the length it is told
    bool Copied;      // the answer reached its buffer
};

// Runs each reply through a real query on the same handle. The driver has to judge the reply as a
// whole first: a malformed descriptor becomes STATUS_INVALID_PARAMETER, one that is too long
// becomes a length without data, and in both cases the caller's buffer stays as it was.
TEST_F(SecurityTest, TheServicesAnswerIsCheckedBeforeAnythingReachesTheCaller) {
    MountScripted();
    HANDLE H = OpenScripted();
    const Bytes Good = Descriptor();
    const ULONG Size = (ULONG)Good.size();
    const size_t OwnerField = offsetof(SECURITY_DESCRIPTOR_RELATIVE, Owner);
    const size_t DaclField = offsetof(SECURITY_DESCRIPTOR_RELATIVE, Dacl);

    // Cuts the last four bytes while the header keeps its old offsets, so the header now describes
    // more than the answer holds.
    Bytes Truncated(Good.begin(), Good.end() - 4);
    Bytes SelfReferencing = Good;
    // The header is 20 bytes long and its Owner field lies at byte 4, so this offset makes the
    // field point at itself.
    SetOffset(SelfReferencing, OwnerField, 4); // the owner inside the header
    Bytes OutsideItself = Good;
    // The DACL would start 16 bytes beyond the last byte of the answer, so reading it would leave
    // the reply.
    SetOffset(OutsideItself, DaclField, Size + 16);
    Bytes Absolute = Good;
    Absolute[2] = 0; // SE_SELF_RELATIVE cleared
    // The control word is little-endian at bytes 2 and 3, and SE_SELF_RELATIVE is 0x8000, the top
    // bit of byte 3, which the mask 0x7F removes. Zeroing byte 2 takes away the low flags too,
    // SE_DACL_PRESENT (0x0004) among them.
    Absolute[3] &= 0x7F;
    // C++ has no empty arrays, so one element is declared and the span below takes none of it.
    tarvo::AccessEntry None[1] = {};
    Bytes NoOwner = *tarvo::BuildSecurityDescriptor("", "S-1-5-18", std::span(None, 0));

    // A hundred zero bytes are no valid descriptor, yet the matching row expects the length 100
    // and STATUS_BUFFER_TOO_SMALL. With this status only the length counts, and the content is not
    // held against the service.
    ScriptedAnswer Overflow = ScriptedAnswer::WithData(Bytes(100, 0), STATUS_BUFFER_OVERFLOW);
    ScriptedAnswer Denied = ScriptedAnswer::WithStatus(STATUS_ACCESS_DENIED);
    // The valid answer must stay the first row: the checks on Records[0] after the loop expect its
    // 512-byte buffer and the context from the open.
    const QueryCase Cases[] = {
        {"a valid answer", ScriptedAnswer::WithData(Good), OwnerGroupDacl, 512, STATUS_SUCCESS,
         Size, true},
        {"larger than the buffer", ScriptedAnswer::WithData(Good), OwnerGroupDacl, 20,
         STATUS_BUFFER_TOO_SMALL, Size, false},
        {"the service's own overflow", Overflow, OwnerGroupDacl, 20, STATUS_BUFFER_TOO_SMALL, 100,
         false},
        {"an empty answer to an empty buffer", ScriptedAnswer::WithStatus(STATUS_SUCCESS),
         OwnerGroupDacl, 0, STATUS_SUCCESS, 0, false},
        {"truncated", ScriptedAnswer::WithData(Truncated), OwnerGroupDacl, 512,
         STATUS_INVALID_PARAMETER, 0, false},
        {"self-referencing", ScriptedAnswer::WithData(SelfReferencing), OwnerGroupDacl, 512,
         STATUS_INVALID_PARAMETER, 0, false},
        {"a part outside the answer", ScriptedAnswer::WithData(OutsideItself), OwnerGroupDacl, 512,
         STATUS_INVALID_PARAMETER, 0, false},
        {"not self-relative", ScriptedAnswer::WithData(Absolute), OwnerGroupDacl, 512,
         STATUS_INVALID_PARAMETER, 0, false},
        {"without the owner asked for", ScriptedAnswer::WithData(NoOwner), OwnerGroupDacl, 512,
         STATUS_INVALID_PARAMETER, 0, false},
        {"an error", Denied, OwnerGroupDacl, 512, STATUS_ACCESS_DENIED, 0, false},
    };
    // Raised before each use, so the ten rows answer with 0x101 to 0x10A. Because no value
    // repeats, a context left over from the row before cannot pass for the new one.
    ULONGLONG Context = 0x100;
    for (const QueryCase& C : Cases) {
        SCOPED_TRACE(C.What);
        ScriptedAnswer Reply = C.Reply;
        Reply.Context = ++Context;
        Scripted.Answer(IRP_MJ_QUERY_SECURITY, Reply);
        Bytes B(C.BufferSize, 0xCC);
        Answer A = QuerySecurity(H, C.Asked, B);
        EXPECT_EQ(A.Status, C.Status);
        // Needed has a meaning only for these two statuses; in the rows that fail otherwise its 0
        // is a filler and is not compared.
        if (C.Status == STATUS_SUCCESS || C.Status == STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(A.Information, C.Needed);
        }
        if (C.Copied) {
            EXPECT_TRUE(std::equal(Good.begin(), Good.end(), B.begin()));
        } else {
            // For the row with an empty buffer this holds trivially, as there is no byte to look
            // at.
            EXPECT_TRUE(std::all_of(B.begin(), B.end(), [](UCHAR X) { return X == 0xCC; }))
                << "nothing copied";
        }
        // Checked in each row, also for the malformed replies and the plain error: refusing the
        // descriptor does not discard the context that came with it.
        EXPECT_EQ(CcbOf(H)->UserContext, Context) << "the reply's context is kept";
    }
    auto Records = ReceivedRecords(IRP_MJ_QUERY_SECURITY);
    // One record per row shows that the refusals come after the service was asked, and that no
    // query was sent twice. It is an ASSERT because Records[0] is read next.
    ASSERT_EQ(Records.size(), std::size(Cases));
    QUERY_SECURITY_REQUEST_PAYLOAD P;
    std::memcpy(&P, Records[0].data() + TARVO_REQUEST_HEADER_SIZE, sizeof(P));
    EXPECT_EQ(Records[0].size(), TARVO_REQUEST_FIXED_SIZE);
    EXPECT_EQ(P.SecurityInformation, OwnerGroupDacl);
    EXPECT_EQ(P.BufferLength, 512u);
    // The first query left before any query had been answered, so it still carries the context
    // given by the create's answer.
    EXPECT_EQ(HeaderOf(Records[0]).Context, 0x77u);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(SecurityTest, ASetCarriesTheCallersDescriptorByteForByteUpToTheLargestRecord) {
    MountScripted();
    HANDLE H = OpenScripted();
    ScriptedAnswer Reply = ScriptedAnswer::WithStatus(STATUS_SUCCESS);
    // Differs from the 0x77 of the open, so the handle's context can be seen to change while the
    // record already sent still shows the old value.
    Reply.Context = 0x88;
    Scripted.Answer(IRP_MJ_SET_SECURITY, Reply);
    Bytes D = Descriptor();
    EXPECT_EQ(SetSecurity(H, DACL_SECURITY_INFORMATION, D), STATUS_SUCCESS);
    EXPECT_EQ(CcbOf(H)->UserContext, 0x88u);
    auto Records = ReceivedRecords(IRP_MJ_SET_SECURITY);
    ASSERT_EQ(Records.size(), 1u);
    EXPECT_EQ(Records[0].size(), TARVO_SET_SECURITY_RECORD_EXTRA + D.size());
    SET_SECURITY_REQUEST_PAYLOAD P;
    std::memcpy(&P, Records[0].data() + TARVO_REQUEST_HEADER_SIZE, sizeof(P));
    EXPECT_EQ(P.SecurityInformation, (ULONG)DACL_SECURITY_INFORMATION);
    EXPECT_EQ(P.SecurityDescriptorLength, D.size());
    EXPECT_EQ(P.SecurityDescriptorOffset, TARVO_SET_SECURITY_DESCRIPTOR_OFFSET);
    // The descriptor starts at byte 60 of the record and must arrive unchanged, with the owner and
    // group still in it although only the DACL is being set.
    EXPECT_TRUE(std::equal(D.begin(), D.end(), Records[0].begin() + 60));
    EXPECT_EQ(HeaderOf(Records[0]).Context, 0x77u);

    // A DACL whose ACL runs to the descriptor's end: 32589 bytes make a
    // record of exactly 32768, one byte more is refused unsent.
    for (ULONG Length : {32589u, 32590u}) {
        SCOPED_TRACE(testing::Message() << Length << " bytes");
        // Each pass starts again from the small valid descriptor. The fixed cost of a record is
        // 32768 - 32589 = 179 bytes, so 32589 just fits, while 32590 would make 32769.
        Bytes Large = D;
        ULONG DaclOffset;
        std::memcpy(&DaclOffset, Large.data() + offsetof(SECURITY_DESCRIPTOR_RELATIVE, Dacl), 4);
        Large.resize(Length, 0);
        // The ACL's own size must grow over the added zeros, or they would belong to no part of
        // the descriptor. Its entry count stays as it was, since an ACL may have unused room after
        // its last entry. Both lengths fit a USHORT.
        USHORT AclSize = (USHORT)(Length - DaclOffset);
        std::memcpy(Large.data() + DaclOffset + offsetof(ACL, AclSize), &AclSize, 2);
        // The success scripted before the loop still answers the set that fits, so nothing new has
        // to be scripted here.
        NTSTATUS Status = SetSecurity(H, DACL_SECURITY_INFORMATION, Large);
        EXPECT_EQ(Status, Length == 32589u ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
    }
    Records = ReceivedRecords(IRP_MJ_SET_SECURITY);
    // The small set and the 32589-byte one. A third record would mean that the oversized set had
    // been sent after all.
    ASSERT_EQ(Records.size(), 2u);
    EXPECT_EQ(Records[1].size(), 32768u);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// Damages one valid descriptor in three separate ways and sets each copy. The caller gets
// STATUS_INVALID_SECURITY_DESCR here, unlike the STATUS_INVALID_PARAMETER that a bad answer from
// the service gives a query. No reply is scripted for the sets, since none may arrive.
TEST_F(SecurityTest, DescriptorsThatBreakTheirBoundsNeverReachTheService) {
    MountScripted();
    HANDLE H = OpenScripted();
    const Bytes Good = Descriptor();
    Bytes AclPastItsEnd = Good;
    ULONG DaclOffset;
    std::memcpy(&DaclOffset, Good.data() + offsetof(SECURITY_DESCRIPTOR_RELATIVE, Dacl), 4);
    USHORT AceCount = 40; // far more entries than the ACL's bytes hold
    // AclSize is left alone, so only the count lies: 40 entry headers of 4 bytes would already
    // need 160 bytes, while an ACL with a single S-1-1-0 entry takes 8 + 20 = 28.
    std::memcpy(AclPastItsEnd.data() + DaclOffset + offsetof(ACL, AceCount), &AceCount, 2);
    Bytes SelfReferencing = Good;
    // Offset 2 is the control word, so the owner would be read out of the header itself.
    SetOffset(SelfReferencing, offsetof(SECURITY_DESCRIPTOR_RELATIVE, Owner), 2);
    Bytes FarAway = Good;
    // Hugely out of range but still positive as a signed 32-bit number, so a check that looks only
    // for negative offsets would let it through.
    SetOffset(FarAway, offsetof(SECURITY_DESCRIPTOR_RELATIVE, Group), 0x7FFFFFF0);
    struct Case {
        const char* What;
        Bytes Given;
    } Cases[] = {
        {"an ACL whose entries run past it", AclPastItsEnd},
        {"self-referencing", SelfReferencing},
        {"a part far outside", FarAway},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        EXPECT_EQ(SetSecurity(H, OwnerGroupDacl, C.Given), STATUS_INVALID_SECURITY_DESCR);
    }
    EXPECT_TRUE(ReceivedRecords(IRP_MJ_SET_SECURITY).empty());
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// Sends both majors by hand, because an application could not produce some of these file objects.
// The four rows run once for each major, eight requests in all, and each must end in the driver
// without a record for the service.
TEST_F(SecurityTest, BothDispatchesCheckTheFileObjectDeviceAndHandleFirst) {
    MountScripted();
    HANDLE V = OpenVolume(FILE_GENERIC_READ);
    // Only the type tag and size are filled in, enough to be taken for a handle context. The rest
    // stays zero, so it leads to no file, which is the state the last row needs.
    CCB Orphan{};
    Orphan.Identifier.Type = TARVO_TAG_CCB;
    Orphan.Identifier.Size = sizeof(CCB);
    FILE_OBJECT WithOrphan{};
    WithOrphan.FsContext2 = &Orphan;
    Bytes D = Descriptor();
    struct Case {
        const char* What;
        PFILE_OBJECT FileObject;
        bool ToDisk; // sent to the disk device, whose extension is a DCB
        NTSTATUS Status;
    } Cases[] = {
        {"no file object", nullptr, false, STATUS_INVALID_PARAMETER},
        {"not a volume", FileObjectOf(V), true, STATUS_INVALID_PARAMETER},
        {"no handle context (the volume's own open)", FileObjectOf(V), false,
         STATUS_INVALID_PARAMETER},
        {"a handle without a file", &WithOrphan, false, STATUS_INSUFFICIENT_RESOURCES},
    };
    // The disk row and the row after it use the same file object and expect the same status. Only
    // the debugger line, checked at the end of each pass, tells which of the two checks refused
    // the request.
    for (UCHAR Major : {IRP_MJ_QUERY_SECURITY, IRP_MJ_SET_SECURITY}) {
        for (const Case& C : Cases) {
            SCOPED_TRACE(testing::Message() << C.What << ", major " << (int)Major);
            // Forgets the output of earlier passes, or the line printed for the disk row would be
            // found again in the rows that follow it.
            hosted::debugger::Clear();
            Bytes Buffer(64, 0);
            Answer A = SendByHand(
                Major, C.FileObject, nullptr,
                [&](PIRP Irp, PIO_STACK_LOCATION IrpSp) {
                    // The two parameter structures share one union in the stack location, so only
                    // the one that belongs to the major may be filled.
                    if (Major == IRP_MJ_QUERY_SECURITY) {
                        IrpSp->Parameters.QuerySecurity.SecurityInformation = OwnerGroupDacl;
                        IrpSp->Parameters.QuerySecurity.Length = (ULONG)Buffer.size();
                        Irp->UserBuffer = Buffer.data();
                    } else {
                        IrpSp->Parameters.SetSecurity.SecurityInformation = OwnerGroupDacl;
                        IrpSp->Parameters.SetSecurity.SecurityDescriptor = D.data();
                    }
                },
                C.ToDisk ? Dcb->DeviceObject : nullptr);
            EXPECT_EQ(A.Status, C.Status);
            bool Printed = false;
            for (const auto& Line : hosted::debugger::Output()) {
                Printed = Printed || Line.Text == "    DeviceExtension != VCB\n";
            }
            EXPECT_EQ(Printed, C.ToDisk);
        }
    }
    EXPECT_TRUE(ReceivedRecords(IRP_MJ_QUERY_SECURITY).empty());
    EXPECT_TRUE(ReceivedRecords(IRP_MJ_SET_SECURITY).empty());
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// A watch parked in the volume's notification list, as the directory
// control parks one for an application's handle.
struct Watch : tarvo::testing::IrpOutcome {
    // The notification is written here when the watch completes, so the Watch must outlive its
    // IRP.
    Bytes Buffer = Bytes(512, 0xCC);
    // Allocated and freed by the test. It may be freed only after the completion routine has run.
    PIRP Irp = nullptr;
    int Context = 0; // its address names the watch
};

TEST_F(SecurityTest, ASuccessfulSetIsReportedToTheWatchersOfItsDirectory) {
    MountScripted();
    HANDLE H = OpenScripted();
    // A null NotifySync would make the direct FsRtl calls below meaningless, so the test stops
    // here.
    ASSERT_NE(Vcb->NotifySync, nullptr);
    STRING Root;
    Root.Buffer = reinterpret_cast<PCHAR>(const_cast<char16_t*>(u"\\"));
    // Lengths count bytes although the name is UTF-16: one backslash is 2 bytes.
    Root.Length = Root.MaximumLength = sizeof(WCHAR);
    Watch Security, Names;
    for (auto [W, Filter] : {std::pair{&Security, (ULONG)FILE_NOTIFY_CHANGE_SECURITY},
                             std::pair{&Names, (ULONG)FILE_NOTIFY_CHANGE_FILE_NAME}}) {
        // One stack location is enough, because the IRP goes to no driver. The test fills that
        // location and makes it current itself, where the notification package looks for it.
        W->Irp = IoAllocateIrp(1, FALSE);
        PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(W->Irp);
        Stack->MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
        Stack->MinorFunction = IRP_MN_NOTIFY_CHANGE_DIRECTORY;
        Stack->Parameters.NotifyDirectory.Length = (ULONG)W->Buffer.size();
        Stack->Parameters.NotifyDirectory.CompletionFilter = Filter;
        W->Irp->UserBuffer = W->Buffer.data();
        // Must come before IoSetNextIrpStackLocation, since it writes into the next location,
        // which then becomes the current one. The routine gets its context as a void pointer, so
        // the cast settles that this is the address of the IrpOutcome base.
        IoSetCompletionRoutine(W->Irp, tarvo::testing::RecordIrpOutcome,
                               static_cast<tarvo::testing::IrpOutcome*>(W), TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(W->Irp);
        FsRtlNotifyFullChangeDirectory(Vcb->NotifySync, &Vcb->DirNotifyList, &W->Context, &Root,
                                       FALSE, FALSE, Filter, W->Irp, nullptr, nullptr);
    }
    // The refusal has to come first: a watch completes once, so after a successful set it could no
    // longer show that a refused one stays silent.
    Scripted.Answer(IRP_MJ_SET_SECURITY, ScriptedAnswer::WithStatus(STATUS_ACCESS_DENIED));
    EXPECT_EQ(SetSecurity(H, DACL_SECURITY_INFORMATION, Descriptor()), STATUS_ACCESS_DENIED);
    EXPECT_FALSE(Security.Done()) << "a refused set changed nothing";
    Scripted.Answer(IRP_MJ_SET_SECURITY, ScriptedAnswer::WithStatus(STATUS_SUCCESS));
    EXPECT_EQ(SetSecurity(H, DACL_SECURITY_INFORMATION, Descriptor()), STATUS_SUCCESS);
    ASSERT_TRUE(Security.WaitDone());
    EXPECT_EQ(Security.Status, STATUS_SUCCESS);
    FILE_NOTIFY_INFORMATION Info;
    // Copies only the fixed part in front of the name, which has a variable length and is compared
    // separately.
    std::memcpy(&Info, Security.Buffer.data(), offsetof(FILE_NOTIFY_INFORMATION, FileName));
    EXPECT_EQ(Info.Action, (ULONG)FILE_ACTION_MODIFIED);
    // Two bytes are the single character f. The name is relative to the watched root, so it has no
    // leading backslash.
    ASSERT_EQ(Info.FileNameLength, 2u);
    EXPECT_EQ(
        std::memcmp(Security.Buffer.data() + offsetof(FILE_NOTIFY_INFORMATION, FileName), u"f", 2),
        0);
    EXPECT_FALSE(Names.Done()) << "a watch of names is not told of a security change";
    // The names watch is still parked, and cleanup by its context address is what completes it.
    // Both registrations must be gone before the IRPs are freed and the volume is unmounted.
    FsRtlNotifyCleanup(Vcb->NotifySync, &Vcb->DirNotifyList, &Names.Context);
    FsRtlNotifyCleanup(Vcb->NotifySync, &Vcb->DirNotifyList, &Security.Context);
    ASSERT_TRUE(Names.WaitDone());
    IoFreeIrp(Security.Irp);
    IoFreeIrp(Names.Irp);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(SecurityTest, AQueryTheServiceNeverAnswersTimesOutAndLetsItsBufferGo) {
    // Set before the mount, which is when the fixture can pass it on.
    MountTimeoutMs = 15000;
    MountScripted();
    HANDLE H = OpenScripted();
    Scripted.Answer(IRP_MJ_QUERY_SECURITY, ScriptedAnswer::Silence());
    Bytes B(256, 0xCC);
    Answer A;
    std::atomic<bool> Finished{false};
    // The query blocks its caller, so it runs on a second thread while this one moves the clock. A
    // is read only after the join.
    std::thread Asker([&] {
        A = QuerySecurity(H, OwnerGroupDacl, B);
        Finished = true;
    });
    // Time may move only once the request is with the service; otherwise the timeout under test
    // might not be the one of a request already delivered.
    ASSERT_TRUE(Received(IRP_MJ_QUERY_SECURITY, 1));
    EXPECT_TRUE(AdvanceUntil([&] { return Finished.load(); }));
    Asker.join();
    EXPECT_FALSE(NT_SUCCESS(A.Status));
    EXPECT_NE(A.Status, STATUS_PENDING);
    EXPECT_TRUE(std::all_of(B.begin(), B.end(), [](UCHAR X) { return X == 0xCC; }));
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(SecurityTest, AReadOnlyMountRefusesSetsButAnswersQueries) {
    // Put straight into memfs, since no file could be created through a read-only volume.
    ASSERT_TRUE(Fs.Add(u"\\f", false));
    MountMemfs(2, {"read-only-volume"});
    tarvo_files_test::OpenArgs Args;
    // The open with WRITE_DAC succeeds, so the later refusal comes from the set itself and not
    // from a missing right on the handle.
    Args.Access = FILE_GENERIC_READ | READ_CONTROL | WRITE_DAC;
    tarvo_files_test::AppOpen Open = OpenFile(u"\\f", Args);
    ASSERT_EQ(Open.Status, STATUS_SUCCESS);
    Bytes B(512, 0);
    EXPECT_EQ(QuerySecurity(Open.Handle, OwnerGroupDacl, B).Status, STATUS_SUCCESS);
    EXPECT_EQ(SetSecurity(Open.Handle, DACL_SECURITY_INFORMATION, Descriptor()),
              STATUS_MEDIA_WRITE_PROTECTED);
    // The count of 0 shows that the set was turned down without changing anything in memfs.
    EXPECT_EQ(Fs.Stats().SecuritySets, 0u);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_information_test

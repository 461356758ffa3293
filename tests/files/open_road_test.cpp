// The life of a handle on a real mount, as applications see it: open
// (what the service receives, what it answers and how the handle reflects
// it), the opens the driver answers alone (the volume itself, the special
// files, write protection, share access, name collisions), names as
// applications give them, cleanup and close (what the service hears, what
// they release), and the bad answers of a service. Every test ends with the
// verifier's check.
#include "files_mount_fixture.h"

namespace tarvo_files_test {
namespace {

// Drives opens, cleanups and closes through a mounted volume whose service is scripted. A test
// mounts, sets the answer for a request type, opens as an application would, then compares the
// returned status, the FCB and CCB behind the handle, the log and the requests the service
// received. The answer has to be set before the open it is meant for, and handles are closed
// before the unmount. A close awaits no reply, so tests wait for its arrival or for the FCB count
// to fall before they judge what is left.
class OpenRoadTest : public FilesMountTest {};

// Follows one context value through the life of a handle. The create goes out with 0, the answer's
// 0x1234 is stored in the CCB and travels with the cleanup, and the cleanup's answer replaces it
// with 0x5678, which the close must carry.
TEST_F(OpenRoadTest, OpenCleanupAndCloseOfAFile) {
    MountScripted();
    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer(STATUS_SUCCESS, FILE_OPENED, 0, 0x1234));
    AppOpen Open = OpenFile(u"\\dir\\file.txt");
    ASSERT_EQ(Open.Status, STATUS_SUCCESS);
    EXPECT_EQ(Open.Information, (ULONG_PTR)FILE_OPENED);

    std::vector<ReceivedOpen> Opens = ReceivedOpens();
    ASSERT_EQ(Opens.size(), 1u);
    EXPECT_EQ(Opens[0].Name, u"\\dir\\file.txt");
    EXPECT_EQ(Opens[0].Header.Context, 0u);
    EXPECT_EQ(Opens[0].Header.MountId, Dcb->MountId);
    EXPECT_EQ(Opens[0].Disposition(), (ULONG)FILE_OPEN);
    EXPECT_EQ(Opens[0].Payload.ShareAccess,
              (ULONG)(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    EXPECT_NE(Opens[0].Payload.DesiredAccess & FILE_READ_DATA, 0u);
    EXPECT_EQ(Opens[0].Payload.ObjectNameOffset, 136u);

    PFCB Fcb = FcbOf(Open.Handle);
    PCCB Ccb = CcbOf(Open.Handle);
    // These two stop the test on null, because the lines below dereference both pointers.
    ASSERT_NE(Fcb, nullptr);
    ASSERT_NE(Ccb, nullptr);
    EXPECT_EQ(Ccb->UserContext, 0x1234u);
    EXPECT_NE(ReadAcquire(&Ccb->Flags) & TARVO_FLAG_OPENED, 0);
    EXPECT_EQ(ReadAcquire(&Fcb->ReferenceCount), 1);
    // The section pointers must be those inside the FCB, not a set per handle: the cache and
    // memory managers recognise two file objects as the same file by this shared address.
    EXPECT_EQ(FileObjectOf(Open.Handle)->SectionObjectPointer, &Fcb->SectionObjectPointers);

    // The cleanup's answer gives the handle a new context, which the close
    // carries.
    ScriptedAnswer CleanupAnswer = ScriptedAnswer::WithStatus(STATUS_SUCCESS);
    CleanupAnswer.Context = 0x5678;
    Scripted.Answer(IRP_MJ_CLEANUP, CleanupAnswer);
    EXPECT_EQ(CloseFile(Open.Handle), STATUS_SUCCESS);
    // CloseFile does not wait for the service to receive the close, so the list of closes may be
    // read only after one has arrived.
    ASSERT_TRUE(WaitForReceived(IRP_MJ_CLOSE, 1));
    auto Cleanups = ReceivedOf(IRP_MJ_CLEANUP);
    auto Closes = ReceivedOf(IRP_MJ_CLOSE);
    ASSERT_EQ(Cleanups.size(), 1u);
    EXPECT_EQ(Cleanups[0].Context, 0x1234u);
    EXPECT_NE(Cleanups[0].FileFlags & TARVO_FLAG_OPENED, 0u);
    EXPECT_EQ(Cleanups[0].Length, TARVO_REQUEST_FIXED_SIZE);
    EXPECT_EQ(Closes[0].Context, 0x5678u);
    EXPECT_EQ(Closes[0].SerialNumber, 0u) << "a close awaits no reply";
    EXPECT_EQ(FcbCount(), 0u) << "without a collector the last close deletes the FCB";
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// One scripted answer and what the application must see of it. Options are added to the default
// ones of the open. Information and FcbFlags are compared only when Status is a success, so their
// zeros in the failing rows claim nothing.
struct AnswerCase {
    const char* What;
    ScriptedAnswer Answer;
    ULONG Options;
    NTSTATUS Status;
    ULONG_PTR Information;
    LONG FcbFlags; // of the FCB while the handle is open
};

TEST_F(OpenRoadTest, WhatTheServiceAnswersIsWhatTheApplicationGets) {
    MountScripted();
    const AnswerCase Cases[] = {
        {"opened", OpenAnswer(STATUS_SUCCESS, FILE_OPENED), 0, STATUS_SUCCESS, FILE_OPENED, 0},
        {"created", OpenAnswer(STATUS_SUCCESS, FILE_CREATED), 0, STATUS_SUCCESS, FILE_CREATED, 0},
        {"a directory though none was asked",
         OpenAnswer(STATUS_SUCCESS, FILE_OPENED, TARVO_FLAG_DIRECTORY), 0, STATUS_SUCCESS,
         FILE_OPENED, TARVO_FLAG_DIRECTORY},
        {"a directory asked", OpenAnswer(STATUS_SUCCESS, FILE_OPENED), FILE_DIRECTORY_FILE,
         STATUS_SUCCESS, FILE_OPENED, TARVO_FLAG_DIRECTORY},
        {"delete on close", OpenAnswer(STATUS_SUCCESS, FILE_OPENED), FILE_DELETE_ON_CLOSE,
         STATUS_SUCCESS, FILE_OPENED, TARVO_FLAG_DELETE_ON_CLOSE},
        {"success for a file that does not exist", OpenAnswer(STATUS_SUCCESS, FILE_DOES_NOT_EXIST),
         0, STATUS_SUCCESS, FILE_DOES_NOT_EXIST, 0},
        {"an error", OpenAnswer(STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST), 0,
         STATUS_OBJECT_NAME_NOT_FOUND, 0, 0},
        {"access denied", OpenAnswer(STATUS_ACCESS_DENIED, 0), 0, STATUS_ACCESS_DENIED, 0, 0},
        {"pending, which no answer may be", OpenAnswer(STATUS_PENDING), 0, STATUS_INTERNAL_ERROR, 0,
         0},
        {"a reparse the protocol cannot carry", OpenAnswer(STATUS_REPARSE, 0), 0,
         STATUS_IO_REPARSE_TAG_NOT_HANDLED, 0, 0},
    };
    for (const AnswerCase& C : Cases) {
        SCOPED_TRACE(C.What);
        Scripted.Answer(IRP_MJ_CREATE, C.Answer);
        OpenArgs Args;
        Args.Options |= C.Options;
        // The system refuses FILE_DELETE_ON_CLOSE without DELETE access before a file system is
        // asked, so the access has to be requested for the case to reach the driver.
        if (C.Options & FILE_DELETE_ON_CLOSE) {
            Args.Access |= DELETE;
        }
        AppOpen Open = OpenFile(u"\\answered", Args);
        EXPECT_EQ(Open.Status, C.Status);
        if (NT_SUCCESS(C.Status)) {
            EXPECT_EQ(Open.Information, C.Information);
            ASSERT_NE(Open.Handle, nullptr);
            // The whole flag word is compared, so a stray flag fails as well as a missing one. In
            // the row with FILE_DIRECTORY_FILE the answer carries no directory flag, yet the FCB
            // must have it from the option alone.
            EXPECT_EQ(ReadAcquire(&FcbOf(Open.Handle)->Flags), C.FcbFlags);
            if (C.Options & FILE_DELETE_ON_CLOSE) {
                EXPECT_NE(ReadAcquire(&CcbOf(Open.Handle)->Flags) & TARVO_FLAG_DELETE_ON_CLOSE, 0);
            }
            EXPECT_EQ(CloseFile(Open.Handle), STATUS_SUCCESS);
        }
        // A failed open leaves nothing; a closed one nothing either.
        ASSERT_TRUE(WaitFor([&] { return FcbCount() == 0; }));
    }
    // Only opened handles were cleaned up and closed.
    ASSERT_TRUE(WaitForReceived(IRP_MJ_CLOSE, 6));
    // Six of the ten rows succeed, the one answering FILE_DOES_NOT_EXIST with a success status
    // among them. The four failing rows must add no cleanup, since the application never got a
    // handle for them.
    EXPECT_EQ(ReceivedOf(IRP_MJ_CLEANUP).size(), 6u);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(OpenRoadTest, TheVolumeItselfOpensWithoutTheService) {
    MountScripted();
    AppOpen Volume = OpenFile(u"");
    ASSERT_EQ(Volume.Status, STATUS_SUCCESS);
    EXPECT_EQ(Volume.Information, (ULONG_PTR)FILE_OPENED);
    // A volume handle points at a header in the VCB instead of an FCB and has no CCB. Code that
    // takes a CCB from FsContext2 therefore has to expect null here.
    EXPECT_EQ(FileObjectOf(Volume.Handle)->FsContext, &Vcb->VolumeFileHeader);
    EXPECT_EQ(FileObjectOf(Volume.Handle)->FsContext2, nullptr);
    OpenArgs Directory;
    Directory.Options |= FILE_DIRECTORY_FILE;
    // The volume is not a directory: the same empty name that opened above is refused once
    // FILE_DIRECTORY_FILE is added.
    EXPECT_EQ(OpenFile(u"", Directory).Status, STATUS_NOT_A_DIRECTORY);
    EXPECT_EQ(CloseFile(Volume.Handle), STATUS_SUCCESS);
    EXPECT_EQ(Scripted.ReceivedCount(), 0u) << "the service hears nothing of volume opens";
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(OpenRoadTest, SpecialFilesNeverReachTheService) {
    MountScripted();
    for (const char16_t* Name : {u"\\__quillon_keepalive", u"\\quillon_notification"}) {
        SCOPED_TRACE(std::string(Name, Name + std::char_traits<char16_t>::length(Name)));
        hosted::eventlog::Clear();
        // Share access is 0 here. On an ordinary file that would shut out the second open below,
        // which asks for read and write while this handle is still open.
        AppOpen Open = OpenFile(Name, {FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, FILE_GENERIC_READ,
                                       0, 0, nullptr, true});
        ASSERT_EQ(Open.Status, STATUS_SUCCESS);
        EXPECT_EQ(Open.Information, (ULONG_PTR)FILE_OPENED);
        EXPECT_TRUE(
            Logged(u"Opened file with user mode dispatch blocked: " + std::u16string(Name)));
        // Index 2 tells the two names apart: it is the second underscore in the keepalive name and
        // the letter u in the notification name. The process line must be logged for the former
        // and be absent for the latter.
        bool Keepalive = Name[2] == u'_';
        std::string Id = std::to_string(hosted::ps::ProcessId(App));
        EXPECT_EQ(Logged(u"Opened keepalive file from process " +
                         std::u16string(Id.begin(), Id.end()) + u"."),
                  Keepalive);
        // No share access is recorded for them: an exclusive second open
        // passes.
        AppOpen Second =
            OpenFile(Name, {FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
                            FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, 0, nullptr, true});
        EXPECT_EQ(Second.Status, STATUS_SUCCESS);
        EXPECT_EQ(CloseFile(Second.Handle), STATUS_SUCCESS);
        EXPECT_EQ(CloseFile(Open.Handle), STATUS_SUCCESS);
        EXPECT_TRUE(
            Logged(u"Closed file with user mode dispatch blocked: " + std::u16string(Name)));
    }
    EXPECT_EQ(Scripted.ReceivedCount(), 0u);
    EXPECT_EQ(FcbCount(), 0u);
    // Another spelling is an ordinary file.
    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer());
    // The special names are matched with their exact case, unlike ordinary file names. In capitals
    // the name goes to the service as any other file would, which the one received open shows.
    AppOpen Other = OpenFile(u"\\__QUILLON_KEEPALIVE");
    ASSERT_EQ(Other.Status, STATUS_SUCCESS);
    EXPECT_EQ(ReceivedOpens().size(), 1u);
    EXPECT_EQ(CloseFile(Other.Handle), STATUS_SUCCESS);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// Opens the same keepalive file twice and arms only one handle, to show that the armed state
// belongs to the CCB and not to the file. The plain handle is closed first, while the volume must
// still be served; the armed one then takes the volume down. No unmount is requested at the end
// because the volume is already gone by then.
TEST_F(OpenRoadTest, CleanupOfTheArmedKeepaliveHandleUnmounts) {
    MountScripted();
    OpenArgs Exact{FILE_OPEN,
                   FILE_SYNCHRONOUS_IO_NONALERT,
                   FILE_GENERIC_READ,
                   FILE_SHARE_READ | FILE_SHARE_WRITE,
                   0,
                   nullptr,
                   true};
    AppOpen Armed = OpenFile(u"\\__quillon_keepalive", Exact);
    AppOpen Plain = OpenFile(u"\\__quillon_keepalive", Exact);
    ASSERT_EQ(Armed.Status, STATUS_SUCCESS);
    ASSERT_EQ(Plain.Status, STATUS_SUCCESS);
    // What FSCTL_ACTIVATE_KEEPALIVE records on the handle that arms it.
    CcbOf(Armed.Handle)->IsKeepaliveActive = TRUE;

    // A handle that never armed it unmounts nothing.
    EXPECT_EQ(CloseFile(Plain.Handle), STATUS_SUCCESS);
    EXPECT_FALSE(Logged(u"Unmounting due to keepalive close."));
    EXPECT_TRUE(Scripted.Served().Serving());

    WithClock([&] { EXPECT_EQ(CloseFile(Armed.Handle), STATUS_SUCCESS); });
    EXPECT_TRUE(Logged(u"Unmounting due to keepalive close."));
    Scripted.Served().WaitUntilVolumeGone();
    EXPECT_FALSE(Scripted.Served().Serving());
    EXPECT_EQ(MountEntries(), 0u);
}

// Forces the race between a keepalive cleanup and an unmount into a fixed order by holding the
// FCB's resource. The cleanup must look at the unmount flag again once it has the resource, or it
// would start a second unmount.
TEST_F(OpenRoadTest, KeepaliveCloseDuringAnUnmountOnlyLogs) {
    MountScripted();
    AppOpen Armed = OpenFile(u"\\__quillon_keepalive", {FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
                                                        FILE_GENERIC_READ, 0, 0, nullptr, true});
    ASSERT_EQ(Armed.Status, STATUS_SUCCESS);
    CcbOf(Armed.Handle)->IsKeepaliveActive = TRUE;
    PFCB Fcb = FcbOf(Armed.Handle);
    // The cleanup has found a usable volume and waits for the FCB; the
    // unmount starts meanwhile.
    TarvoAcquireFcbResource(Fcb, TRUE, "test");
    // The close needs a thread of its own: a resource can be acquired again by the thread that
    // holds it, so a close made here would not wait at all.
    std::thread Closer([&] { EXPECT_EQ(CloseFile(Armed.Handle), STATUS_SUCCESS); });
    // An exclusive waiter on the resource is the sign that the cleanup has got as far as the lock.
    // Setting the flag before this point would test a different path, the one where the volume is
    // already unusable at the start.
    ASSERT_TRUE(WaitFor([&] { return ExGetExclusiveWaiterCount(Fcb->Header.Resource) > 0; }));
    InterlockedOr(&Vcb->Flags, TARVO_VCB_UNMOUNT_PENDING);
    TarvoReleaseFcbResource(Fcb);
    Closer.join();
    EXPECT_TRUE(Logged(u"Ignoring keepalive close because unmount is already in progress."));
    EXPECT_FALSE(Logged(u"Unmounting due to keepalive close."));
    // The close found the volume going away and freed the handle itself.
    EXPECT_EQ(FcbCount(), 0u);
    // The pending flag was set by hand with no unmount behind it, so it is taken back before the
    // real unmount is asked for.
    InterlockedAnd(&Vcb->Flags, ~(LONG)TARVO_VCB_UNMOUNT_PENDING);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_files_test

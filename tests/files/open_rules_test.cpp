// The rules an open meets in the driver before the service sees it, on a
// real mount: write protection on a read-only volume (and FILE_OPEN_IF sent
// as FILE_OPEN, a creation refused afterwards), name collisions of
// creates, share access and delete-pending files, invalid combinations of
// disposition and options, and names as applications write them (relative,
// streams, doubled and trailing backslashes, odd characters, the longest a
// request can carry), the rename-target open, and the answers given before
// the service waits.
#include "files_mount_fixture.h"
#include "hosted/rename_target.h"

namespace tarvo_files_test {
namespace {

// Checks which opens the driver refuses or rewrites by itself and what reaches the scripted
// service for the rest. Most tests run a table of cases on one mount: each case opens a file,
// compares the status, and compares the received opens with a count taken beforehand, because the
// record of requests grows over the whole test. Where cases reuse a name, the handle of one has to
// be closed, and often its FCB gone, before the next begins, or share access and collisions would
// carry over. Helper threads and a hosted clock hold an open in the service while another is
// tried.
class OpenRulesTest : public FilesMountTest {};

// One open on a write-protected volume. ReplyInformation is what the service would report, and
// Asked tells whether it may be consulted at all. SentDisposition is compared only when Asked is
// true.
struct ProtectionCase {
    const char* What;
    ULONG Disposition;
    ULONG Options;
    ULONG ReplyInformation;
    NTSTATUS Status;
    bool Asked;
    ULONG SentDisposition;
};

TEST_F(OpenRulesTest, ReadOnlyVolumeRefusesWhatWouldWrite) {
    MountScripted({"read-only-volume"});
    // The first five rows are refused from the disposition or the options alone. FILE_OPEN_IF
    // cannot be judged that way, so it goes out as FILE_OPEN: if the service reports FILE_OPENED
    // the open succeeds, and if it reports FILE_DOES_NOT_EXIST the file would have to be created,
    // which turns a successful answer into STATUS_MEDIA_WRITE_PROTECTED.
    const ProtectionCase Cases[] = {
        {"supersede", FILE_SUPERSEDE, 0, 0, STATUS_MEDIA_WRITE_PROTECTED, false, 0},
        {"create", FILE_CREATE, 0, 0, STATUS_MEDIA_WRITE_PROTECTED, false, 0},
        {"overwrite", FILE_OVERWRITE, 0, 0, STATUS_MEDIA_WRITE_PROTECTED, false, 0},
        {"overwrite if", FILE_OVERWRITE_IF, 0, 0, STATUS_MEDIA_WRITE_PROTECTED, false, 0},
        {"delete on close", FILE_OPEN, FILE_DELETE_ON_CLOSE, 0, STATUS_MEDIA_WRITE_PROTECTED, false,
         0},
        {"open", FILE_OPEN, 0, FILE_OPENED, STATUS_SUCCESS, true, FILE_OPEN},
        {"open if of a file there", FILE_OPEN_IF, 0, FILE_OPENED, STATUS_SUCCESS, true, FILE_OPEN},
        {"open if of a file not there", FILE_OPEN_IF, 0, FILE_DOES_NOT_EXIST,
         STATUS_MEDIA_WRITE_PROTECTED, true, FILE_OPEN},
    };
    for (const ProtectionCase& C : Cases) {
        SCOPED_TRACE(C.What);
        size_t Before = ReceivedOpens().size();
        Scripted.Answer(IRP_MJ_CREATE, OpenAnswer(STATUS_SUCCESS, C.ReplyInformation));
        OpenArgs Args;
        Args.Disposition = C.Disposition;
        Args.Options |= C.Options;
        if (C.Options & FILE_DELETE_ON_CLOSE) {
            Args.Access |= DELETE;
        }
        AppOpen Open = OpenFile(u"\\ro", Args);
        EXPECT_EQ(Open.Status, C.Status);
        std::vector<ReceivedOpen> Opens = ReceivedOpens();
        // The difference matters, not the total: a refused case must add nothing even though an
        // answer was ready for it.
        EXPECT_EQ(Opens.size() - Before, C.Asked ? 1u : 0u);
        if (C.Asked) {
            EXPECT_EQ(Opens.back().Disposition(), C.SentDisposition);
        }
        if (NT_SUCCESS(Open.Status)) {
            EXPECT_EQ(CloseFile(Open.Handle), STATUS_SUCCESS);
        }
        // All rows open the same name, so the FCB of one must be gone before the next row starts.
        ASSERT_TRUE(WaitFor([&] { return FcbCount() == 0; }));
    }
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(OpenRulesTest, ASecondCreateOfAnOpenNameCollidesWithoutAskingTheService) {
    MountScripted();
    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer(STATUS_SUCCESS, FILE_CREATED));
    OpenArgs Create;
    Create.Disposition = FILE_CREATE;
    AppOpen First = OpenFile(u"\\new", Create);
    ASSERT_EQ(First.Status, STATUS_SUCCESS);
    // The second name differs only in case, so the collision also shows that open files are looked
    // up without regard to case.
    EXPECT_EQ(OpenFile(u"\\NEW", Create).Status, STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(ReceivedOpens().size(), 1u);
    EXPECT_EQ(CloseFile(First.Handle), STATUS_SUCCESS);

    // While the first create of a name is still with the service, a second
    // collides too.
    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer(STATUS_SUCCESS, FILE_CREATED).After(1000));
    // Written by the creating thread and read here only after the join.
    AppOpen Slow;
    std::thread Creator([&] { Slow = OpenFile(u"\\slow", Create); });
    // Two received opens, the one of the first half and this one, prove that the slow create is in
    // the service's hands. Without this wait the second create could run first and the roles would
    // be swapped.
    ASSERT_TRUE(WaitFor([&] { return ReceivedOpens().size() == 2; }));
    EXPECT_EQ(OpenFile(u"\\slow", Create).Status, STATUS_OBJECT_NAME_COLLISION);
    // The delayed answer is released by moving the hosted clock its full 1000 ms, so the first
    // create stays unanswered for as long as the collision is being checked.
    hosted::clock::AdvanceMs(1000);
    Creator.join();
    EXPECT_EQ(Slow.Status, STATUS_SUCCESS);
    // Still two: the colliding create was turned away without a request.
    EXPECT_EQ(ReceivedOpens().size(), 2u);
    EXPECT_EQ(CloseFile(Slow.Handle), STATUS_SUCCESS);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(OpenRulesTest, ShareAccessHoldsUntilTheCleanupOfTheHandle) {
    MountScripted();
    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer());
    OpenArgs Exclusive;
    Exclusive.Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    // Sharing nothing makes the next open fail although that one shares read, write and delete,
    // since both sides have to agree.
    Exclusive.Share = 0;
    AppOpen First = OpenFile(u"\\shared", Exclusive);
    ASSERT_EQ(First.Status, STATUS_SUCCESS);
    EXPECT_EQ(OpenFile(u"\\shared").Status, STATUS_SHARING_VIOLATION);
    EXPECT_EQ(ReceivedOpens().size(), 1u) << "a refused open never reaches the service";
    // The refused open must give back the reference it took on the shared FCB. A count of 2 here
    // would keep the FCB alive after the first handle is closed.
    EXPECT_EQ(ReadAcquire(&FcbOf(First.Handle)->ReferenceCount), 1);
    EXPECT_EQ(CloseFile(First.Handle), STATUS_SUCCESS);
    // Asking for exclusive access again directly after the close shows that no share access of the
    // first handle is left behind.
    AppOpen After = OpenFile(u"\\shared", Exclusive);
    ASSERT_EQ(After.Status, STATUS_SUCCESS);
    EXPECT_EQ(CloseFile(After.Handle), STATUS_SUCCESS);

    // A delete-pending file refuses opens that do not share delete.
    OpenArgs Deleting;
    Deleting.Options |= FILE_DELETE_ON_CLOSE;
    Deleting.Access |= DELETE;
    AppOpen Doomed = OpenFile(u"\\doomed", Deleting);
    ASSERT_EQ(Doomed.Status, STATUS_SUCCESS);
    OpenArgs NoDelete;
    NoDelete.Share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // Doomed holds DELETE access, so an open that does not share delete also breaks the share
    // rules. The expected status is STATUS_DELETE_PENDING rather than STATUS_SHARING_VIOLATION, so
    // the pending delete has to be judged first.
    EXPECT_EQ(OpenFile(u"\\doomed", NoDelete).Status, STATUS_DELETE_PENDING);
    // The default share access includes delete, and so this open passes although the file is to be
    // deleted.
    AppOpen Sharing = OpenFile(u"\\doomed");
    EXPECT_EQ(Sharing.Status, STATUS_SUCCESS);
    EXPECT_EQ(CloseFile(Sharing.Handle), STATUS_SUCCESS);
    EXPECT_EQ(CloseFile(Doomed.Handle), STATUS_SUCCESS);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// One create request that contradicts itself. Options are added to the defaults, and Attributes
// matters for the temporary directory rows, where the attribute and FILE_DIRECTORY_FILE exclude
// each other.
struct CombinationCase {
    const char* What;
    ULONG Disposition;
    ULONG Options;
    ULONG Attributes;
    NTSTATUS Status;
};

TEST_F(OpenRulesTest, InvalidCombinationsOfDispositionAndOptionsLeaveNothing) {
    MountScripted();
    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer(STATUS_SUCCESS, FILE_CREATED));
    // The service stands ready to answer with success, so a refusal can only come from ahead of
    // it. The last two rows sit just past a limit: FILE_OVERWRITE_IF is the highest disposition,
    // and 0x01000000 is the first bit above 0x00FFFFFF, where the create parameters keep the
    // disposition in the upper eight bits.
    const CombinationCase Cases[] = {
        {"temporary directory created", FILE_CREATE, FILE_DIRECTORY_FILE, FILE_ATTRIBUTE_TEMPORARY,
         STATUS_INVALID_PARAMETER},
        {"temporary directory open-if", FILE_OPEN_IF, FILE_DIRECTORY_FILE, FILE_ATTRIBUTE_TEMPORARY,
         STATUS_INVALID_PARAMETER},
        {"directory superseded", FILE_SUPERSEDE, FILE_DIRECTORY_FILE, 0, STATUS_INVALID_PARAMETER},
        {"directory overwritten", FILE_OVERWRITE_IF, FILE_DIRECTORY_FILE, 0,
         STATUS_INVALID_PARAMETER},
        {"directory and not", FILE_OPEN, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE, 0,
         STATUS_INVALID_PARAMETER},
        {"no such disposition", FILE_OVERWRITE_IF + 1, 0, 0, STATUS_INVALID_PARAMETER},
        {"an option beyond the 24 bits", FILE_OPEN, 0x01000000, 0, STATUS_INVALID_PARAMETER},
    };
    for (const CombinationCase& C : Cases) {
        SCOPED_TRACE(C.What);
        OpenArgs Args;
        Args.Disposition = C.Disposition;
        Args.Options |= C.Options;
        Args.Attributes = C.Attributes;
        EXPECT_EQ(OpenFile(u"\\combo", Args).Status, C.Status);
        // Read without waiting: a combination refused this early may not leave an FCB behind even
        // for a moment after the open returns.
        EXPECT_EQ(FcbCount(), 0u);
    }
    EXPECT_EQ(ReceivedOpens().size(), 0u);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// A path as the application writes it and the name expected at the service. Sent is looked at only
// for rows that succeed.
struct NameCase {
    const char* What;
    std::u16string Path;
    NTSTATUS Status;
    std::u16string Sent; // the name the service receives
};

TEST_F(OpenRulesTest, NamesAsApplicationsWriteThem) {
    MountScripted();
    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer());
    // Only the ends of a name are tidied: one trailing backslash goes and a doubled leading one
    // becomes single. A doubled one inside and the dot-dot part are passed on as written, so the
    // service has to deal with them. The root keeps its backslash, which is the whole name and not
    // a trailing one.
    const NameCase Cases[] = {
        {"plain", u"\\a\\b", STATUS_SUCCESS, u"\\a\\b"},
        {"trailing backslash", u"\\a\\b\\", STATUS_SUCCESS, u"\\a\\b"},
        {"doubled leading", u"\\\\a", STATUS_SUCCESS, u"\\a"},
        {"doubled inside", u"\\a\\\\b", STATUS_SUCCESS, u"\\a\\\\b"},
        {"dot dot", u"\\a\\..\\b", STATUS_SUCCESS, u"\\a\\..\\b"},
        {"odd characters", u"\\sp ace\\\u00e9\u4e2d\U0001F600;,=[]", STATUS_SUCCESS,
         u"\\sp ace\\\u00e9\u4e2d\U0001F600;,=[]"},
        {"the root", u"\\", STATUS_SUCCESS, u"\\"},
        {"a stream without stream support", u"\\a:s", STATUS_INVALID_PARAMETER, u""},
    };
    for (const NameCase& C : Cases) {
        SCOPED_TRACE(C.What);
        size_t Before = ReceivedOpens().size();
        AppOpen Open = OpenFile(C.Path);
        EXPECT_EQ(Open.Status, C.Status);
        std::vector<ReceivedOpen> Opens = ReceivedOpens();
        if (NT_SUCCESS(C.Status)) {
            // Stops the test if nothing arrived, since back() on an empty list is undefined and on
            // an older entry would compare the wrong open.
            ASSERT_EQ(Opens.size(), Before + 1);
            EXPECT_EQ(Opens.back().Name, C.Sent);
            EXPECT_EQ(CloseFile(Open.Handle), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(Opens.size(), Before);
        }
    }
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(OpenRulesTest, StreamsReachTheServiceWhenTheVolumeHasThem) {
    MountScripted({"stream-names"});
    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer(STATUS_SUCCESS, FILE_OPENED, TARVO_FLAG_DIRECTORY));
    AppOpen File = OpenFile(u"\\dir\\a:b");
    ASSERT_EQ(File.Status, STATUS_SUCCESS);
    AppOpen Root = OpenFile(u"\\");
    ASSERT_EQ(Root.Status, STATUS_SUCCESS);
    OpenArgs Relative;
    Relative.Root = Root.Handle;
    AppOpen RootStream = OpenFile(u":s", Relative);
    ASSERT_EQ(RootStream.Status, STATUS_SUCCESS);
    std::vector<ReceivedOpen> Opens = ReceivedOpens();
    ASSERT_EQ(Opens.size(), 3u);
    EXPECT_EQ(Opens[0].Name, u"\\dir\\a:b");
    // With the root as the starting directory no backslash is put in front of the stream, so the
    // service must accept a name that begins with a colon.
    EXPECT_EQ(Opens[2].Name, u":s") << "a stream of the root is sent as the stream alone";
    for (HANDLE Handle : {RootStream.Handle, Root.Handle, File.Handle}) {
        EXPECT_EQ(CloseFile(Handle), STATUS_SUCCESS);
    }
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(OpenRulesTest, RelativeOpens) {
    MountScripted();
    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer(STATUS_SUCCESS, FILE_OPENED, TARVO_FLAG_DIRECTORY));
    AppOpen Dir = OpenFile(u"\\Dir");
    AppOpen Volume = OpenFile(u"");
    ASSERT_EQ(Dir.Status, STATUS_SUCCESS);
    ASSERT_EQ(Volume.Status, STATUS_SUCCESS);
    // A relative name is joined to the name of the root handle with one backslash: Dir and b.txt
    // give \Dir\b.txt, with the case used when Dir was opened. An empty name stands for the
    // directory itself, and a volume handle counts as the root. A name that begins with a
    // backslash contradicts the root handle and is refused.
    const std::tuple<const char*, HANDLE, std::u16string, NTSTATUS, std::u16string> Cases[] = {
        {"below a directory", Dir.Handle, u"b.txt", STATUS_SUCCESS, u"\\Dir\\b.txt"},
        {"the directory itself", Dir.Handle, u"", STATUS_SUCCESS, u"\\Dir"},
        {"below the volume", Volume.Handle, u"c.txt", STATUS_SUCCESS, u"\\c.txt"},
        {"an absolute name", Dir.Handle, u"\\x", STATUS_INVALID_PARAMETER, u""},
    };
    for (auto& [What, Root, Path, Status, Sent] : Cases) {
        SCOPED_TRACE(What);
        size_t Before = ReceivedOpens().size();
        OpenArgs Args;
        Args.Root = Root;
        AppOpen Open = OpenFile(Path, Args);
        EXPECT_EQ(Open.Status, Status);
        if (NT_SUCCESS(Status)) {
            ASSERT_EQ(ReceivedOpens().size(), Before + 1);
            EXPECT_EQ(ReceivedOpens().back().Name, Sent);
            EXPECT_EQ(CloseFile(Open.Handle), STATUS_SUCCESS);
        }
    }
    // The same path reached relatively and absolutely is one FCB.
    OpenArgs Args;
    Args.Root = Dir.Handle;
    AppOpen Relative = OpenFile(u"same", Args);
    AppOpen Absolute = OpenFile(u"\\dir\\SAME");
    ASSERT_EQ(Relative.Status, STATUS_SUCCESS);
    ASSERT_EQ(Absolute.Status, STATUS_SUCCESS);
    // The joined name is \Dir\same and the other is \dir\SAME, so the lookup has to work on the
    // full path and ignore case to find one FCB.
    EXPECT_EQ(FcbOf(Relative.Handle), FcbOf(Absolute.Handle));
    for (HANDLE Handle : {Relative.Handle, Absolute.Handle, Volume.Handle, Dir.Handle}) {
        EXPECT_EQ(CloseFile(Handle), STATUS_SUCCESS);
    }
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(OpenRulesTest, TheLongestNameARequestCanCarry) {
    MountScripted();
    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer());
    // The record of an open holds the name twice (the file name, and the
    // access state's object name) and may be 32768 bytes: the longest name
    // that goes is found by halving, the next one is refused.
    auto Sized = [](size_t Chars) { return u"\\" + std::u16string(Chars - 1, u'n'); };
    // Tries one length and leaves no handle open. Chars counts the leading backslash, so 100 means
    // a backslash and 99 letters. A refusal with a status other than STATUS_INVALID_PARAMETER
    // fails the test instead of steering the search.
    auto Opens = [&](size_t Chars) {
        AppOpen Open = OpenFile(Sized(Chars));
        if (Open.Status == STATUS_SUCCESS) {
            EXPECT_EQ(CloseFile(Open.Handle), STATUS_SUCCESS);
            return true;
        }
        EXPECT_EQ(Open.Status, STATUS_INVALID_PARAMETER);
        return false;
    };
    // The search relies on Good being a length that opens and Bad one that is refused, which is
    // checked before it starts.
    size_t Good = 100, Bad = 16383;
    ASSERT_TRUE(Opens(Good));
    ASSERT_FALSE(Opens(Bad));
    // Each round keeps that rule and narrows the gap until the two are neighbours. The first
    // middle is (100 + 16383) / 2 = 8241; two copies of two bytes a character would take 32964
    // bytes, over the limit, so Bad becomes 8241. At the end Bad is Good + 1.
    while (Bad - Good > 1) {
        size_t Middle = (Good + Bad) / 2;
        (Opens(Middle) ? Good : Bad) = Middle;
    }
    // The search has already caused refusals and their log lines. Clearing the log ties the line
    // expected below to the single refusal that follows.
    hosted::eventlog::Clear();
    size_t Before = ReceivedOpens().size();
    ASSERT_TRUE(Opens(Good));
    ULONG Length = ReceivedOpens().back().Header.Length;
    EXPECT_LE(Length, TARVO_REQUEST_LIMIT);
    // One more character costs four bytes, two in each copy of the name, so the margin of 16
    // tolerates a record that ends slightly short of the limit.
    EXPECT_GT(Length + 16, TARVO_REQUEST_LIMIT) << "one more character would not fit";
    ASSERT_FALSE(Opens(Good + 1));
    EXPECT_TRUE(Logged(u"Received a too large buffer to handle for Major IRP 0h, canceling it."));
    // Only the name that fits was received; the one a character longer was dropped before the
    // service.
    EXPECT_EQ(ReceivedOpens().size(), Before + 1);
    ASSERT_TRUE(WaitFor([&] { return FcbCount() == 0; }));
    EXPECT_GT(Vcb->OversizedRequestsMetric, 0);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

TEST_F(OpenRulesTest, AFailedOpenGivesUpTheOplockItRequired) {
    // With a collector the file's FCB outlives the failed open, for its
    // history to be read.
    MountScripted({"oplocks"}, 1000);
    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer());
    AppOpen Expiry = OpenFile(u"\\expiry");
    ASSERT_EQ(Expiry.Status, STATUS_SUCCESS);
    EXPECT_EQ(CloseFile(Expiry.Handle), STATUS_SUCCESS);
    // The table has to be empty here, because the walk below takes whatever entry it finds last
    // and expects it to be the FCB of the failed open.
    ASSERT_TRUE(WaitFor([&] { return FcbCount() == 0; }));

    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer(STATUS_ACCESS_DENIED, 0));
    OpenArgs Requiring;
    // The driver deals with the oplock before the service's answer is known, so the refusal that
    // comes back forces it to undo what was granted.
    Requiring.Options |= FILE_OPEN_REQUIRING_OPLOCK;
    EXPECT_EQ(OpenFile(u"\\oplocked", Requiring).Status, STATUS_ACCESS_DENIED);
    PFCB Fcb = nullptr;
    TarvoAcquireVcbResource(Vcb, TRUE, "test");
    // The VCB resource is held during the walk so that no entry is linked or unlinked under it.
    for (PLIST_ENTRY L = Vcb->FcbTable.Flink; L != &Vcb->FcbTable; L = L->Flink) {
        Fcb = CONTAINING_RECORD(L, FCB, VcbLink);
    }
    TarvoReleaseVcbResource(Vcb);
    ASSERT_NE(Fcb, nullptr);
    EXPECT_EQ(tarvo_mount_test::Text(&Fcb->FileName), u"\\oplocked");
    // The count of requiring opens stays at 1 as history, while the reference count below is back
    // at 0: the failed open is remembered but no longer holds the file.
    EXPECT_EQ(ReadAcquire(&Fcb->OplockRequiringOpenCount), 1);
    EXPECT_NE(ReadAcquire(&Fcb->OplockEventHistory) & TARVO_OPLOCK_EVENT_BACKED_OUT, 0);
    EXPECT_EQ(ReadAcquire(&Fcb->ReferenceCount), 0);

    // Nothing is left to break: the next open goes through at once.
    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer());
    AppOpen Next = OpenFile(u"\\oplocked");
    EXPECT_EQ(Next.Status, STATUS_SUCCESS);
    EXPECT_EQ(CloseFile(Next.Handle), STATUS_SUCCESS);
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

// Opening the target of a rename concerns two names at once: the service is asked about the full
// target, \dir\new, while the file object returned belongs to the FCB of the parent, \dir.
TEST_F(OpenRulesTest, TheTargetOfARenameOpensItsParentAndSendsItsName) {
    MountScripted();
    Scripted.Answer(IRP_MJ_CREATE, OpenAnswer(STATUS_SUCCESS, FILE_DOES_NOT_EXIST));
    AppOpen Source = OpenFile(u"\\dir\\old");
    ASSERT_EQ(Source.Status, STATUS_SUCCESS);
    PFILE_OBJECT SourceObject = FileObjectOf(Source.Handle);
    {
        hosted::ps::Attach As(App);
        std::u16string Name = u"\\??\\M:\\dir\\new";
        UNICODE_STRING Target = tarvo_mount_test::Counted(Name);
        hosted::io::TargetDirectory Directory;
        ASSERT_EQ(hosted::io::OpenRenameTarget(SourceObject, nullptr, &Target, false, &Directory),
                  STATUS_SUCCESS);
        // Whether the target exists comes from the service's answer and is passed on unchanged,
        // which is how the caller of a rename learns if there is something to replace.
        EXPECT_EQ(Directory.Information, (ULONG_PTR)FILE_DOES_NOT_EXIST);
        PFCB Parent = TarvoFcbFromFsContext(Directory.FileObject->FsContext);
        ASSERT_NE(Parent, nullptr);
        EXPECT_EQ(tarvo_mount_test::Text(&Parent->FileName), u"\\dir");
        EXPECT_EQ(ReceivedOpens().back().Name, u"\\dir\\new");
        // Closed before Directory is used again for the root, or the first parent would stay
        // referenced and the wait for an empty FCB table at the end would fail.
        hosted::io::CloseRenameTarget(&Directory);

        // The root has no parent.
        std::u16string Root = u"\\??\\M:\\";
        UNICODE_STRING RootName = tarvo_mount_test::Counted(Root);
        EXPECT_EQ(hosted::io::OpenRenameTarget(SourceObject, nullptr, &RootName, false, &Directory),
                  STATUS_ACCESS_DENIED);
    }
    EXPECT_EQ(CloseFile(Source.Handle), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return FcbCount() == 0; }));
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_files_test

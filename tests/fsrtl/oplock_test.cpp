// The oplock package: a file without oplock state lets every operation go
// on; an open requiring an oplock leaves an atomic reservation, backed out
// when the open fails and dropped at cleanup; oplock requests granted and
// refused by what is open and held; breaks to the right level by each
// operation, the acknowledgements of both models and the waits of the
// breaking operation (parked or in its thread), cancellations and the end
// of a file's state; flags and OPLOCK pointers are checked.
#include <cstring>

#include "fsrtl_fixture.h"
#include "support/side_thread.h"

namespace {

// The tests share one oplock pointer and two file objects. File normally holds the oplock and
// OtherFile normally brings the conflicting operation. A granted request's IRP stays pending and
// is the oplock itself, so its Completion tells whether and how the oplock ended. A test body must
// end its own oplocks before it returns: its Completion and buffer locals are gone by the time
// TearDown runs.
class OplockTest : public PackageTest {
  protected:
    void SetUp() override {
        PackageTest::SetUp();
        // The member starts as 0x1, so a null pointer in a test proves that this call wrote it and
        // not that the memory happened to be zero.
        FsRtlInitializeOplock(&Oplock);
    }
    void TearDown() override {
        // This must run before the base teardown. It is called even if a test has already ended
        // the state itself, so a second call on the same pointer has to be harmless.
        FsRtlUninitializeOplock(&Oplock);
        EXPECT_EQ(Oplock, nullptr);
        PackageTest::TearDown();
    }

    PIRP Create(PFILE_OBJECT FileObject, ULONG Options) {
        PIRP irp = MakeIrp(IRP_MJ_CREATE, FileObject, &Ignored);
        // The create disposition travels in the top byte of Options and the create options in the
        // low 24 bits. FILE_OPEN is 1, so with no options the field is 0x01000000.
        IoGetCurrentIrpStackLocation(irp)->Parameters.Create.Options = (FILE_OPEN << 24) | Options;
        return irp;
    }

    // A FSCTL with a buffered input.
    PIRP Control(ULONG Code, PVOID Input, ULONG InputLength, Completion* Done) {
        PIRP irp = MakeIrp(IRP_MJ_FILE_SYSTEM_CONTROL, &File, Done);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        stack->MinorFunction = IRP_MN_USER_FS_REQUEST;
        stack->Parameters.FileSystemControl.FsControlCode = Code;
        stack->Parameters.FileSystemControl.InputBufferLength = InputLength;
        // The caller's buffer is used directly as the system buffer, with no copy made. Input and
        // Done must therefore outlive the IRP, which for a granted oplock means until it breaks,
        // is cancelled or is cleaned up.
        irp->AssociatedIrp.SystemBuffer = Input;
        return irp;
    }

    // A request of the file object (File unless said otherwise).
    PIRP Request(ULONG Code, REQUEST_OPLOCK_INPUT_BUFFER* Input, ULONG InputLength,
                 Completion* Done, PFILE_OBJECT FileObject = nullptr) {
        PIRP irp = Control(Code, Input, InputLength, Done);
        if (FileObject != nullptr) {
            // Control builds every request for File. The package is given the requester through
            // the stack location, so replacing the file object there is enough to make the request
            // another open's.
            IoGetCurrentIrpStackLocation(irp)->FileObject = FileObject;
        }
        return irp;
    }
    // The output record of FSCTL_REQUEST_OPLOCK goes to Output: the test's
    // buffered-I/O buffer holds both (the input first read, then the
    // output written over it).
    static void UseOutput(PIRP Irp, REQUEST_OPLOCK_INPUT_BUFFER* Input,
                          REQUEST_OPLOCK_OUTPUT_BUFFER* Output) {
        // The input has to be copied before the buffer is switched, because the package reads its
        // request from the same SystemBuffer it later writes the output to. Call this between
        // Request and FsRtlOplockFsctrl. InputBufferLength keeps the value set by Request, and
        // Output must live until the break has been written.
        std::memcpy(Output, Input, sizeof(*Input));
        Irp->AssociatedIrp.SystemBuffer = Output;
        IoGetCurrentIrpStackLocation(Irp)->Parameters.FileSystemControl.OutputBufferLength =
            sizeof(*Output);
    }
    static REQUEST_OPLOCK_INPUT_BUFFER Granular(ULONG Level,
                                                ULONG Flags = REQUEST_OPLOCK_INPUT_FLAG_REQUEST) {
        // The values follow the structure's field order: version, length, level, flags. Callers
        // pass the ACK flag to acknowledge a break, or 0 to build an input that is neither a
        // request nor an acknowledgement.
        return {REQUEST_OPLOCK_CURRENT_VERSION, sizeof(REQUEST_OPLOCK_INPUT_BUFFER), Level, Flags};
    }
    // The cleanup of a file object's handle.
    void Cleanup(PFILE_OBJECT FileObject) {
        // Checking a cleanup IRP is what releases a file object's oplock, its reservation and the
        // operations waiting on it. It also succeeds for a file object that holds nothing, which
        // lets the table tests call it for both files after each case. The check does not complete
        // the IRP, so it is freed here.
        PIRP irp = MakeIrp(IRP_MJ_CLEANUP, FileObject, &Ignored);
        EXPECT_EQ(FsRtlCheckOplock(&Oplock, irp, nullptr, nullptr, nullptr), STATUS_SUCCESS);
        IoFreeIrp(irp);
    }
    // This overload differs from the one above only in the Completion it reports to, for an open
    // whose IRP a test wants to tell apart from those sharing Ignored.
    PIRP Create(PFILE_OBJECT FileObject, ULONG Options, Completion* Done) {
        PIRP irp = MakeIrp(IRP_MJ_CREATE, FileObject, Done);
        IoGetCurrentIrpStackLocation(irp)->Parameters.Create.Options = (FILE_OPEN << 24) | Options;
        return irp;
    }

    // How a parked operation resumed.
    struct Resumed {
        // Calls is a count and not a flag so that resuming twice would show. Status starts as
        // STATUS_PENDING, a value distinct from both outcomes the tests expect, STATUS_SUCCESS and
        // STATUS_CANCELLED.
        int Calls = 0;
        NTSTATUS Status = STATUS_PENDING;
        bool MarkedPending = false;
    };
    // Passed to FsRtlCheckOplock as the completion routine. Its presence makes a conflicting
    // operation park instead of blocking the calling thread. The outcome is read from the IRP's
    // IoStatus. The IRP is neither completed nor freed here, so each test frees it after the
    // resume.
    static void Resume(PVOID Context, PIRP Irp) {
        auto* r = static_cast<Resumed*>(Context);
        r->Calls++;
        r->Status = Irp->IoStatus.Status;
    }
    // Passed as the routine that runs when an operation is about to be parked. It records into the
    // same Resumed as Resume, so a test can see that the IRP was parked before it was resumed.
    static void MarkPending(PVOID Context, PIRP) {
        static_cast<Resumed*>(Context)->MarkedPending = true;
    }

    // These short names keep the case tables readable. A level with W is exclusive and is
    // requested with an open count of 1; R and R | H are shared and are requested with 0.
    static constexpr ULONG R = OPLOCK_LEVEL_CACHE_READ;
    static constexpr ULONG H = OPLOCK_LEVEL_CACHE_HANDLE;
    static constexpr ULONG W = OPLOCK_LEVEL_CACHE_WRITE;

    OPLOCK Oplock = reinterpret_cast<PVOID>(0x1); // FsRtlInitializeOplock clears it
    FILE_OBJECT File{};
    FILE_OBJECT OtherFile{};
    // Shared by IRPs whose completion is of no interest, or must not happen at all. Some tests
    // check at the end that Done is still false.
    Completion Ignored;
};

TEST_F(OplockTest, AFileWithoutOplocksLetsEveryOperationGoOn) {
    EXPECT_EQ(Oplock, nullptr);
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_CLEANUP,
                        IRP_MJ_SET_INFORMATION, IRP_MJ_LOCK_CONTROL, IRP_MJ_FLUSH_BUFFERS}) {
        PIRP irp = MakeIrp(major, &File, &Ignored);
        EXPECT_EQ(FsRtlCheckOplock(&Oplock, irp, nullptr, nullptr, nullptr), STATUS_SUCCESS);
        // The key-check and back-out flags are valid only with a create, so these calls are
        // limited to that pass. With any other major function they return
        // STATUS_INVALID_PARAMETER, as FlagsAreChecked shows.
        if (major == IRP_MJ_CREATE) {
            EXPECT_EQ(FsRtlCheckOplockEx(&Oplock, irp, OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY, nullptr,
                                         nullptr, nullptr),
                      STATUS_SUCCESS);
            EXPECT_EQ(FsRtlCheckOplockEx(&Oplock, irp, OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK, nullptr,
                                         nullptr, nullptr),
                      STATUS_SUCCESS);
            EXPECT_EQ(FsRtlOplockBreakH(&Oplock, irp, 0, nullptr, nullptr, nullptr),
                      STATUS_SUCCESS);
        }
        IoFreeIrp(irp);
    }
    EXPECT_TRUE(FsRtlOplockIsFastIoPossible(&Oplock));
    EXPECT_FALSE(FsRtlCurrentBatchOplock(&Oplock));
    EXPECT_EQ(Oplock, nullptr) << "checks make no state";
    EXPECT_FALSE(Ignored.Done) << "checks never complete the IRP";
}

TEST_F(OplockTest, FlagsAreChecked) {
    PIRP create = Create(&File, 0);
    PIRP read = MakeIrp(IRP_MJ_READ, &File, &Ignored);
    // Oplock is still null here, so the refusal shows that flags are validated before the shortcut
    // that lets a file without oplock state go on.
    EXPECT_EQ(FsRtlCheckOplockEx(&Oplock, create, 0x00010000, nullptr, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    // Key checks and back-outs are for opens only.
    EXPECT_EQ(FsRtlCheckOplockEx(&Oplock, read, OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY, nullptr, nullptr,
                                 nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FsRtlCheckOplockEx(&Oplock, read, OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK, nullptr,
                                 nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FsRtlOplockBreakH(&Oplock, create, 0x80, nullptr, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    // The same read IRP that was refused with the two create-only flags passes with this one, so
    // those refusals came from the flag and not from the IRP.
    EXPECT_EQ(FsRtlCheckOplockEx(&Oplock, read, OPLOCK_FLAG_COMPLETE_IF_OPLOCKED, nullptr, nullptr,
                                 nullptr),
              STATUS_SUCCESS);
    IoFreeIrp(create);
    IoFreeIrp(read);
}

TEST_F(OplockTest, AnOpenRequiringAnOplockReservesIt) {
    PIRP plain = Create(&File, 0);
    // A create without FILE_OPEN_REQUIRING_OPLOCK may not reserve. The null pointer checked next
    // shows that the refusal comes without any state being left behind.
    EXPECT_EQ(FsRtlOplockFsctrl(&Oplock, plain, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Oplock, nullptr);

    PIRP first = Create(&File, FILE_OPEN_REQUIRING_OPLOCK);
    ASSERT_EQ(FsRtlOplockFsctrl(&Oplock, first, 1), STATUS_SUCCESS);
    EXPECT_NE(Oplock, nullptr);
    // This has to be looked at while the reservation exists, because TearDown frees the state. An
    // empty string would mean that the allocation was not being tracked.
    EXPECT_NE(FindingsAbout("FsOp"), "") << "the state is pool the file system must free";
    // An open's file object is new: a reservation left under its address
    // (a handle never checked at cleanup, or an earlier pass of the open)
    // gives way instead of failing the open.
    EXPECT_EQ(FsRtlOplockFsctrl(&Oplock, first, 1), STATUS_SUCCESS);
    PIRP other = Create(&OtherFile, FILE_OPEN_REQUIRING_OPLOCK);
    // An open count of 2 does not refuse a reservation, whereas a level 1 request with the same
    // count gets STATUS_OPLOCK_NOT_GRANTED. The two reservations also stand side by side.
    EXPECT_EQ(FsRtlOplockFsctrl(&Oplock, other, 2), STATUS_SUCCESS);
    // A reservation makes no one wait.
    EXPECT_EQ(FsRtlCheckOplock(&Oplock, plain, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(FsRtlOplockIsFastIoPossible(&Oplock));
    EXPECT_FALSE(FsRtlCurrentBatchOplock(&Oplock));

    // A failed open backs its reservation out, after which it may reserve again.
    EXPECT_EQ(FsRtlCheckOplockEx(&Oplock, first, OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK, nullptr,
                                 nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(FsRtlOplockFsctrl(&Oplock, first, 1), STATUS_SUCCESS);
    // Cleanup of the other handle drops its reservation.
    PIRP cleanup = MakeIrp(IRP_MJ_CLEANUP, &OtherFile, &Ignored);
    EXPECT_EQ(FsRtlCheckOplock(&Oplock, cleanup, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(FsRtlOplockFsctrl(&Oplock, other, 2), STATUS_SUCCESS);
    // Neither reserving nor checking completes a create or cleanup IRP, so all four still belong
    // to the test. The check on Ignored below confirms it.
    for (PIRP irp : {plain, first, other, cleanup}) {
        IoFreeIrp(irp);
    }
    EXPECT_FALSE(Ignored.Done);
}

TEST_F(OplockTest, ReservationStateFailsCleanlyWithoutPool) {
    // Makes the first fault point reached under that name fail with the given status, which stands
    // for running out of pool while the state is first created.
    hosted::fault::FailNth("FsRtlOplockFsctrl", 1, STATUS_INSUFFICIENT_RESOURCES);
    PIRP irp = Create(&File, FILE_OPEN_REQUIRING_OPLOCK);
    // The injected status must come back unchanged, and the pointer must stay null: a file with
    // failed state creation has to look exactly like one without oplocks.
    EXPECT_EQ(FsRtlOplockFsctrl(&Oplock, irp, 1), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Oplock, nullptr);
    hosted::fault::Reset();
    IoFreeIrp(irp);
}

// The oplock requests: what is granted (the IRP stays pending: it is the
// oplock) and what is refused, by what is open and held; acknowledgements
// with no break to acknowledge. Every granted oplock ends with its
// handle's cleanup, its IRP completed as broken to none.
TEST_F(OplockTest, RequestsAreGrantedOrRefusedByWhatIsOpenAndHeld) {
    REQUEST_OPLOCK_INPUT_BUFFER ack = Granular(R, REQUEST_OPLOCK_INPUT_FLAG_ACK);
    // Each case starts with no oplock held, optionally grants one to OtherFile, and then sends
    // File's request. For example, "level 2 beside level 1" passes 0 as the count, so only the
    // level 1 oplock held by OtherFile can cause its refusal.
    struct Case {
        const char* What;
        ULONG Code;
        REQUEST_OPLOCK_INPUT_BUFFER Input;
        // When false, the request carries an input length of 0 although the buffer itself is still
        // supplied. "An input too short" is therefore refused for its length alone, as its
        // contents are a valid R request.
        bool WithInput;
        // The meaning depends on the request. For an exclusive oplock it is the number of open
        // handles, and 2 refuses the grant. For a shared one a nonzero value says that byte-range
        // locks exist, so level 2 is granted with 0 and refused with 1.
        ULONG OpenCount;
        ULONG OtherHolds; // 0, or a control the other open was granted first
        NTSTATUS Result;
    } cases[] = {
        {"level 1 on the only handle",
         FSCTL_REQUEST_OPLOCK_LEVEL_1,
         {},
         false,
         1,
         0,
         STATUS_PENDING},
        {"level 1 with another handle open",
         FSCTL_REQUEST_OPLOCK_LEVEL_1,
         {},
         false,
         2,
         0,
         STATUS_OPLOCK_NOT_GRANTED},
        {"batch", FSCTL_REQUEST_BATCH_OPLOCK, {}, false, 1, 0, STATUS_PENDING},
        {"filter", FSCTL_REQUEST_FILTER_OPLOCK, {}, false, 1, 0, STATUS_PENDING},
        {"level 2", FSCTL_REQUEST_OPLOCK_LEVEL_2, {}, false, 0, 0, STATUS_PENDING},
        {"level 2 with byte-range locks",
         FSCTL_REQUEST_OPLOCK_LEVEL_2,
         {},
         false,
         1,
         0,
         STATUS_OPLOCK_NOT_GRANTED},
        {"level 2 beside level 2",
         FSCTL_REQUEST_OPLOCK_LEVEL_2,
         {},
         false,
         0,
         FSCTL_REQUEST_OPLOCK_LEVEL_2,
         STATUS_PENDING},
        {"level 2 beside level 1",
         FSCTL_REQUEST_OPLOCK_LEVEL_2,
         {},
         false,
         0,
         FSCTL_REQUEST_OPLOCK_LEVEL_1,
         STATUS_OPLOCK_NOT_GRANTED},
        {"level 1 beside level 2",
         FSCTL_REQUEST_OPLOCK_LEVEL_1,
         {},
         false,
         1,
         FSCTL_REQUEST_OPLOCK_LEVEL_2,
         STATUS_OPLOCK_NOT_GRANTED},
        {"R", FSCTL_REQUEST_OPLOCK, Granular(R), true, 0, 0, STATUS_PENDING},
        {"RH", FSCTL_REQUEST_OPLOCK, Granular(R | H), true, 0, 0, STATUS_PENDING},
        {"RW", FSCTL_REQUEST_OPLOCK, Granular(R | W), true, 1, 0, STATUS_PENDING},
        {"RWH", FSCTL_REQUEST_OPLOCK, Granular(R | W | H), true, 1, 0, STATUS_PENDING},
        {"RWH with another handle open", FSCTL_REQUEST_OPLOCK, Granular(R | W | H), true, 2, 0,
         STATUS_OPLOCK_NOT_GRANTED},
        {"RH beside R", FSCTL_REQUEST_OPLOCK, Granular(R | H), true, 0,
         FSCTL_REQUEST_OPLOCK_LEVEL_2, STATUS_PENDING},
        {"an unknown level (W alone)", FSCTL_REQUEST_OPLOCK, Granular(W), true, 1, 0,
         STATUS_INVALID_PARAMETER},
        {"an unknown level (none)", FSCTL_REQUEST_OPLOCK, Granular(0), true, 1, 0,
         STATUS_INVALID_PARAMETER},
        {"neither request nor acknowledgement", FSCTL_REQUEST_OPLOCK, Granular(R, 0), true, 0, 0,
         STATUS_INVALID_PARAMETER},
        {"an input too short", FSCTL_REQUEST_OPLOCK, Granular(R), false, 0, 0,
         STATUS_BUFFER_TOO_SMALL},
        {"an acknowledgement without a break",
         FSCTL_OPLOCK_BREAK_ACKNOWLEDGE,
         {},
         false,
         0,
         0,
         STATUS_INVALID_OPLOCK_PROTOCOL},
        {"a close-pending acknowledgement without a break",
         FSCTL_OPBATCH_ACK_CLOSE_PENDING,
         {},
         false,
         0,
         0,
         STATUS_INVALID_OPLOCK_PROTOCOL},
        {"an acknowledgement not to level 2 without a break",
         FSCTL_OPLOCK_BREAK_ACK_NO_2,
         {},
         false,
         0,
         0,
         STATUS_INVALID_OPLOCK_PROTOCOL},
        {"a granular acknowledgement without a break", FSCTL_REQUEST_OPLOCK, ack, true, 0, 0,
         STATUS_INVALID_OPLOCK_PROTOCOL},
        {"a break notify with no break under way",
         FSCTL_OPLOCK_BREAK_NOTIFY,
         {},
         false,
         0,
         0,
         STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Completion other;
        REQUEST_OPLOCK_INPUT_BUFFER otherInput{};
        if (c.OtherHolds != 0) {
            // OtherFile's oplock must be pending before File asks. Level 2 is shared and passes 0
            // for no byte-range locks; level 1 is exclusive and passes 1 for the only handle.
            ASSERT_EQ(FsRtlOplockFsctrl(&Oplock,
                                        Request(c.OtherHolds, &otherInput, 0, &other, &OtherFile),
                                        c.OtherHolds == FSCTL_REQUEST_OPLOCK_LEVEL_2 ? 0 : 1),
                      STATUS_PENDING);
        }
        Completion done;
        REQUEST_OPLOCK_INPUT_BUFFER input = c.Input;
        PIRP irp = Request(c.Code, &input, c.WithInput ? sizeof(input) : 0, &done);
        EXPECT_EQ(FsRtlOplockFsctrl(&Oplock, irp, c.OpenCount), c.Result);
        // Anything but STATUS_PENDING means that the package has already completed the IRP. That
        // is why this loop never frees one, and why the status in the Completion must equal the
        // one returned.
        EXPECT_EQ(done.Done, c.Result != STATUS_PENDING) << "the package completes a refusal";
        if (c.Result != STATUS_PENDING) {
            EXPECT_EQ(done.Status, c.Result);
        }
        // Both handles are cleaned up because the same oplock state serves all the cases. An
        // oplock left from one case would decide the result of the next, and would complete into a
        // Completion that no longer exists.
        Cleanup(&File);
        Cleanup(&OtherFile);
        EXPECT_TRUE(done.Done) << "an oplock ends with its handle";
        // A granted request ends with STATUS_SUCCESS even though its oplock is lost. A refused one
        // keeps the status it was refused with, since cleanup has nothing left to complete.
        EXPECT_EQ(done.Status, c.Result == STATUS_PENDING ? STATUS_SUCCESS : c.Result);
        // Only the older controls report the new level in Information. FSCTL_REQUEST_OPLOCK
        // describes its break in an output record instead, so it is left out here.
        if (c.Result == STATUS_PENDING && c.Code != FSCTL_REQUEST_OPLOCK) {
            EXPECT_EQ(done.Information, (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_NONE);
        }
        // If OtherFile held an oplock it must have ended with its cleanup. If it held none, no IRP
        // was made for it and its Completion is untouched.
        EXPECT_EQ(other.Done, c.OtherHolds != 0);
    }
    // Anything else is not the package's: refused, and left to the caller.
    Completion done;
    PIRP irp = Control(0x90018, nullptr, 0, &done);
    EXPECT_EQ(FsRtlOplockFsctrl(&Oplock, irp, 1), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(done.Done);
    // Unlike the refusals in the table, this IRP was not completed by the package, so freeing it
    // falls to the caller.
    IoFreeIrp(irp);
}

// A level 1 oplock and another open: the oplock breaks to level 2, the open
// waits for the acknowledgement, which is the level 2 oplock from then on;
// a write of the other open then breaks that to none without waiting.
TEST_F(OplockTest, ALevel1OplockBreaksToLevel2AndTheOpenWaitsForTheAcknowledgement) {
    Completion oplock;
    ASSERT_EQ(
        FsRtlOplockFsctrl(&Oplock, Request(FSCTL_REQUEST_OPLOCK_LEVEL_1, nullptr, 0, &oplock), 1),
        STATUS_PENDING);
    // Fast I/O remains possible while the exclusive oplock is merely held. It stops being possible
    // once the break starts and is awaiting its acknowledgement, which is checked again below.
    EXPECT_TRUE(FsRtlOplockIsFastIoPossible(&Oplock));
    Completion openDone;
    PIRP open = Create(&OtherFile, 0, &openDone);
    Resumed resumed;
    // Opening from OtherFile starts the break. Because a completion routine is given, the call
    // returns STATUS_PENDING at once with the open parked, and the same thread can go on to send
    // the acknowledgement.
    EXPECT_EQ(FsRtlCheckOplock(&Oplock, open, &resumed, Resume, MarkPending), STATUS_PENDING);
    EXPECT_TRUE(oplock.Done) << "the break completes the oplock's IRP";
    EXPECT_EQ(oplock.Information, (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_LEVEL_2);
    EXPECT_EQ(resumed.Calls, 0) << "the open waits for the acknowledgement";
    EXPECT_TRUE(resumed.MarkedPending);
    EXPECT_FALSE(FsRtlOplockIsFastIoPossible(&Oplock));
    // The holder's own operations go on meanwhile.
    PIRP ownWrite = MakeIrp(IRP_MJ_WRITE, &File, &Ignored);
    // The null routines make this check strict. If the holder's own write had to wait for the
    // break, it would block the very thread that is to acknowledge it further down.
    EXPECT_EQ(FsRtlCheckOplock(&Oplock, ownWrite, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    IoFreeIrp(ownWrite);

    Completion level2;
    EXPECT_EQ(
        FsRtlOplockFsctrl(&Oplock, Request(FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, nullptr, 0, &level2), 0),
        STATUS_PENDING)
        << "the acknowledgement holds level 2";
    // The open is resumed from within the acknowledgement's call, so no waiting is needed before
    // this check. Only after it may the open's IRP be freed.
    EXPECT_EQ(resumed.Calls, 1);
    EXPECT_EQ(resumed.Status, STATUS_SUCCESS);
    IoFreeIrp(open);

    PIRP write = MakeIrp(IRP_MJ_WRITE, &OtherFile, &Ignored);
    // No completion routine is given because no wait may happen. The holder of a level 2 oplock is
    // only told of the loss, through the completion of its pending acknowledgement IRP.
    EXPECT_EQ(FsRtlCheckOplock(&Oplock, write, nullptr, nullptr, nullptr), STATUS_SUCCESS)
        << "level 2 breaks without an acknowledgement";
    IoFreeIrp(write);
    EXPECT_TRUE(level2.Done);
    EXPECT_EQ(level2.Information, (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_NONE);
    // The break from level 2 to none expects no answer, so an acknowledgement sent after it finds
    // no break under way and is a protocol error.
    Completion late;
    EXPECT_EQ(
        FsRtlOplockFsctrl(&Oplock, Request(FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, nullptr, 0, &late), 0),
        STATUS_INVALID_OPLOCK_PROTOCOL);
}

// What another open's operation leaves of each oplock, and whether it waits.
struct BreakCase {
    const char* What;
    ULONG Code;   // the control that granted the oplock
    // Zero for the older controls, whose code alone names the oplock.
    ULONG Level;  // FSCTL_REQUEST_OPLOCK's level
    UCHAR Major;  // the other open's operation
    // Zero and unused for operations other than an open or a set-information.
    ULONG Detail; // the open's disposition, or the set-information class
    // The filter cases depend on this: an open asking for FILE_READ_DATA leaves the oplock alone,
    // while one asking for FILE_WRITE_DATA breaks it to none and waits.
    ACCESS_MASK Access;
    // When false, the operation goes on, the oplock stays held until its handle's cleanup, and
    // NewLevel is not looked at.
    bool Breaks;
    ULONG NewLevel; // FSCTL_REQUEST_OPLOCK's new level; else FILE_OPLOCK_BROKEN_TO_...
    // Independent of Breaks, because not every break needs an acknowledgement. A write breaks both
    // R | H and R to nothing, but waits only for the holder of R | H. Level 2 behaves like R.
    bool Waits;
};

TEST_F(OplockTest, EachOperationBreaksTheOplocksItConflictsWithToTheRightLevel) {
    // The levels as the older controls report them in Information, as opposed to the R, W and H
    // bits of the output record.
    const ULONG L2 = FILE_OPLOCK_BROKEN_TO_LEVEL_2, None = FILE_OPLOCK_BROKEN_TO_NONE;
    const BreakCase cases[] = {
        {"RWH, an open", FSCTL_REQUEST_OPLOCK, R | W | H, IRP_MJ_CREATE, FILE_OPEN, 0, true, R | H,
         true},
        {"RWH, an overwriting open", FSCTL_REQUEST_OPLOCK, R | W | H, IRP_MJ_CREATE,
         FILE_OVERWRITE_IF, 0, true, 0, true},
        {"RWH, a read", FSCTL_REQUEST_OPLOCK, R | W | H, IRP_MJ_READ, 0, 0, true, R | H, true},
        {"RWH, a write", FSCTL_REQUEST_OPLOCK, R | W | H, IRP_MJ_WRITE, 0, 0, true, 0, true},
        {"RWH, a byte-range lock", FSCTL_REQUEST_OPLOCK, R | W | H, IRP_MJ_LOCK_CONTROL, 0, 0, true,
         0, true},
        {"RWH, a new end of file", FSCTL_REQUEST_OPLOCK, R | W | H, IRP_MJ_SET_INFORMATION,
         FileEndOfFileInformation, 0, true, 0, true},
        {"RWH, a rename", FSCTL_REQUEST_OPLOCK, R | W | H, IRP_MJ_SET_INFORMATION,
         FileRenameInformation, 0, true, R | W, true},
        {"RWH, new times", FSCTL_REQUEST_OPLOCK, R | W | H, IRP_MJ_SET_INFORMATION,
         FileBasicInformation, 0, false, 0, false},
        {"RH, an open", FSCTL_REQUEST_OPLOCK, R | H, IRP_MJ_CREATE, FILE_OPEN, 0, false, 0, false},
        {"RH, a write", FSCTL_REQUEST_OPLOCK, R | H, IRP_MJ_WRITE, 0, 0, true, 0, true},
        {"R, a read", FSCTL_REQUEST_OPLOCK, R, IRP_MJ_READ, 0, 0, false, 0, false},
        {"R, a write", FSCTL_REQUEST_OPLOCK, R, IRP_MJ_WRITE, 0, 0, true, 0, false},
        {"level 1, an open", FSCTL_REQUEST_OPLOCK_LEVEL_1, 0, IRP_MJ_CREATE, FILE_OPEN, 0, true, L2,
         true},
        {"level 1, a flush", FSCTL_REQUEST_OPLOCK_LEVEL_1, 0, IRP_MJ_FLUSH_BUFFERS, 0, 0, true, L2,
         true},
        {"batch, an open", FSCTL_REQUEST_BATCH_OPLOCK, 0, IRP_MJ_CREATE, FILE_OPEN, 0, true, L2,
         true},
        {"batch, a supersede", FSCTL_REQUEST_BATCH_OPLOCK, 0, IRP_MJ_CREATE, FILE_SUPERSEDE, 0,
         true, None, true},
        {"filter, a reader's open", FSCTL_REQUEST_FILTER_OPLOCK, 0, IRP_MJ_CREATE, FILE_OPEN,
         FILE_READ_DATA, false, 0, false},
        {"filter, a writer's open", FSCTL_REQUEST_FILTER_OPLOCK, 0, IRP_MJ_CREATE, FILE_OPEN,
         FILE_WRITE_DATA, true, None, true},
        {"filter, a read", FSCTL_REQUEST_FILTER_OPLOCK, 0, IRP_MJ_READ, 0, 0, false, 0, false},
        {"level 2, an open", FSCTL_REQUEST_OPLOCK_LEVEL_2, 0, IRP_MJ_CREATE, FILE_OPEN, 0, false, 0,
         false},
        {"level 2, a lock", FSCTL_REQUEST_OPLOCK_LEVEL_2, 0, IRP_MJ_LOCK_CONTROL, 0, 0, true, None,
         false},
    };
    for (const BreakCase& c : cases) {
        SCOPED_TRACE(c.What);
        Completion oplock;
        // A fresh zeroed record for each case, so that the levels read after a break can only come
        // from this case's oplock.
        REQUEST_OPLOCK_OUTPUT_BUFFER output{};
        REQUEST_OPLOCK_INPUT_BUFFER input = Granular(c.Level);
        // Chooses the count that lets the request be granted. R | H has no W, so it is shared and
        // 0 is passed for no byte-range locks. R | W | H is exclusive and 1 is passed for the only
        // handle.
        bool shared = c.Code == FSCTL_REQUEST_OPLOCK_LEVEL_2 ||
                      (c.Code == FSCTL_REQUEST_OPLOCK && (c.Level & W) == 0);
        PIRP request = Request(c.Code, &input, sizeof(input), &oplock);
        if (c.Code == FSCTL_REQUEST_OPLOCK) {
            UseOutput(request, &input, &output);
        }
        ASSERT_EQ(FsRtlOplockFsctrl(&Oplock, request, shared ? 0 : 1), STATUS_PENDING);

        Completion unused;
        PIRP op = MakeIrp(c.Major, &OtherFile, &unused);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(op);
        // An open reaches its desired access through this structure by pointer. It must stay alive
        // while the open may be parked, which is until the cleanup at the end of the iteration.
        IO_SECURITY_CONTEXT security{};
        security.DesiredAccess = c.Access;
        if (c.Major == IRP_MJ_CREATE) {
            // The disposition goes into the top byte. FILE_OVERWRITE_IF is 5, so that case yields
            // 0x05000000. It breaks R | W | H to nothing, where FILE_OPEN leaves R | H.
            stack->Parameters.Create.Options = c.Detail << 24;
            // The same sharing is used in every open, so the cases differ only in disposition and
            // desired access.
            stack->Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
            stack->Parameters.Create.SecurityContext = &security;
        } else if (c.Major == IRP_MJ_SET_INFORMATION) {
            stack->Parameters.SetFile.FileInformationClass = (FILE_INFORMATION_CLASS)c.Detail;
        }
        Resumed resumed;
        // The routines are passed in every case, so an unexpected wait shows up as a wrong status
        // instead of hanging the test.
        NTSTATUS checked = FsRtlCheckOplock(&Oplock, op, &resumed, Resume, MarkPending);
        EXPECT_EQ(checked, c.Waits ? STATUS_PENDING : STATUS_SUCCESS);
        EXPECT_EQ(oplock.Done, c.Breaks);
        if (c.Breaks && c.Code == FSCTL_REQUEST_OPLOCK) {
            // The original request's output record says what is left.
            EXPECT_EQ(output.OriginalOplockLevel, c.Level);
            // What is lost depends on the conflict. From R | W | H, a read by the other open takes
            // only W and leaves R | H, a rename takes only H and leaves R | W, and a write takes
            // everything.
            EXPECT_EQ(output.NewOplockLevel, c.NewLevel);
            // The holder is asked for an acknowledgement exactly when the operation waits for one.
            // A flag without a waiter, or a waiter without the flag, would fail here.
            EXPECT_EQ((output.Flags & REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED) != 0, c.Waits);
            // For a granular oplock Information is the number of bytes written to the output
            // record, not a level.
            EXPECT_EQ(oplock.Information, sizeof(output));
        } else if (c.Breaks) {
            EXPECT_EQ(oplock.Information, (ULONG_PTR)c.NewLevel);
        }
        // The holder's handle goes: whatever waited goes on.
        Cleanup(&File);
        EXPECT_EQ(resumed.Calls, c.Waits ? 1 : 0);
        EXPECT_TRUE(oplock.Done);
        IoFreeIrp(op);
    }
}

// The request/acknowledge model: a granular oplock acknowledged at a lower
// level keeps that level through the acknowledgement's IRP; an
// acknowledgement for more than the break left, or of another model, is a
// protocol error.
TEST_F(OplockTest, AGranularBreakIsAcknowledgedAtTheLevelItLeft) {
    Completion oplock;
    REQUEST_OPLOCK_INPUT_BUFFER input = Granular(R | W | H);
    REQUEST_OPLOCK_OUTPUT_BUFFER output{};
    PIRP request = Request(FSCTL_REQUEST_OPLOCK, &input, sizeof(input), &oplock);
    UseOutput(request, &input, &output);
    ASSERT_EQ(FsRtlOplockFsctrl(&Oplock, request, 1), STATUS_PENDING);
    // The batch query reports a granular oplock with H as well as a batch one. It turns false
    // below once only R is kept.
    EXPECT_TRUE(FsRtlCurrentBatchOplock(&Oplock));
    Resumed resumed;
    PIRP read = MakeIrp(IRP_MJ_READ, &OtherFile, &Ignored);
    // The read takes W away and leaves R | H. That is the most an acknowledgement may keep, and
    // the break stays open through all the refusals that follow.
    ASSERT_EQ(FsRtlCheckOplock(&Oplock, read, &resumed, Resume, MarkPending), STATUS_PENDING);
    EXPECT_EQ(output.NewOplockLevel, R | H);

    // Each refused acknowledgement fails for a different reason: R | W | H asks for the W that the
    // break took, H alone is no valid level, and the older control does not fit a granular oplock.
    struct Case {
        const char* What;
        ULONG Code;
        REQUEST_OPLOCK_INPUT_BUFFER Input;
        NTSTATUS Result;
    } refused[] = {
        {"more than the break left", FSCTL_REQUEST_OPLOCK,
         Granular(R | W | H, REQUEST_OPLOCK_INPUT_FLAG_ACK), STATUS_INVALID_OPLOCK_PROTOCOL},
        {"an unknown level", FSCTL_REQUEST_OPLOCK, Granular(H, REQUEST_OPLOCK_INPUT_FLAG_ACK),
         STATUS_INVALID_PARAMETER},
        {"the older model's acknowledgement",
         FSCTL_OPLOCK_BREAK_ACKNOWLEDGE,
         {},
         STATUS_INVALID_OPLOCK_PROTOCOL},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.What);
        Completion done;
        REQUEST_OPLOCK_INPUT_BUFFER in = c.Input;
        EXPECT_EQ(FsRtlOplockFsctrl(&Oplock, Request(c.Code, &in, sizeof(in), &done), 0), c.Result);
        EXPECT_TRUE(done.Done);
        // A refused acknowledgement must not end the break. The read stays parked, so the next
        // case and the valid acknowledgement after the loop still find the break under way.
        EXPECT_EQ(resumed.Calls, 0) << "the read still waits";
    }
    Completion kept;
    // R is less than the R | H on offer, and a holder may keep less than it was left. The IRP
    // stays pending because it now is the R oplock.
    REQUEST_OPLOCK_INPUT_BUFFER ackInput = Granular(R, REQUEST_OPLOCK_INPUT_FLAG_ACK);
    EXPECT_EQ(FsRtlOplockFsctrl(
                  &Oplock, Request(FSCTL_REQUEST_OPLOCK, &ackInput, sizeof(ackInput), &kept), 0),
              STATUS_PENDING);
    EXPECT_EQ(resumed.Calls, 1);
    EXPECT_FALSE(FsRtlCurrentBatchOplock(&Oplock)) << "R is kept, H is gone";
    IoFreeIrp(read);
    // The first request's IRP was used up by the break, so what ends with the handle is the oplock
    // held by the acknowledgement.
    Cleanup(&File);
    EXPECT_TRUE(kept.Done);
}

// Without a completion routine the operation's thread waits for the
// acknowledgement; a parked operation or a granted oplock can be cancelled;
// the file's state going ends everything still in it.
TEST_F(OplockTest, WaitsInTheCallersThreadCancellationsAndTheEndOfTheFile) {
    Completion oplock;
    ASSERT_EQ(
        FsRtlOplockFsctrl(&Oplock, Request(FSCTL_REQUEST_BATCH_OPLOCK, nullptr, 0, &oplock), 1),
        STATUS_PENDING);
    PIRP lock = MakeIrp(IRP_MJ_LOCK_CONTROL, &OtherFile, &Ignored);
    // Written by the side thread and read here only after Join, which makes the plain variable
    // enough.
    NTSTATUS waited = STATUS_PENDING;
    tarvo::testing::SideThread locker(
        [&] { waited = FsRtlCheckOplock(&Oplock, lock, nullptr, nullptr, nullptr); });
    // The acknowledgement may only be sent once the lock has started the break and is blocked on
    // it. Sent earlier it would find no break and return STATUS_INVALID_OPLOCK_PROTOCOL, and the
    // lock would then wait with nobody left to answer.
    ASSERT_NE(locker.WaitBlockedOrDone(), nullptr) << "the lock waits for the acknowledgement";
    Completion ack;
    // This acknowledgement declines level 2, so it completes at once instead of staying pending as
    // an oplock. With nothing held any more, the level 1 request below can be granted.
    EXPECT_EQ(FsRtlOplockFsctrl(&Oplock, Request(FSCTL_OPLOCK_BREAK_ACK_NO_2, nullptr, 0, &ack), 0),
              STATUS_SUCCESS);
    // Joining comes before both the check of the result and the freeing of the IRP, which the side
    // thread uses until it returns.
    locker.Join();
    EXPECT_EQ(waited, STATUS_SUCCESS);
    EXPECT_TRUE(ack.Done);
    IoFreeIrp(lock);

    // A parked operation cancelled resumes with STATUS_CANCELLED.
    Completion second;
    ASSERT_EQ(
        FsRtlOplockFsctrl(&Oplock, Request(FSCTL_REQUEST_OPLOCK_LEVEL_1, nullptr, 0, &second), 1),
        STATUS_PENDING);
    Completion readDone;
    PIRP read = MakeIrp(IRP_MJ_READ, &OtherFile, &readDone);
    Resumed resumed;
    ASSERT_EQ(FsRtlCheckOplock(&Oplock, read, &resumed, Resume, MarkPending), STATUS_PENDING);
    // Only the waiting read is withdrawn. The break it started goes on, since the holder has not
    // acknowledged it, and the notify request below relies on that.
    EXPECT_TRUE(IoCancelIrp(read));
    EXPECT_EQ(resumed.Calls, 1);
    EXPECT_EQ(resumed.Status, STATUS_CANCELLED);
    IoFreeIrp(read);
    // A notify request waits for the break under way; the oplock's holder
    // goes with the state still breaking.
    Completion notify;
    EXPECT_EQ(FsRtlOplockFsctrl(
                  &Oplock, Request(FSCTL_OPLOCK_BREAK_NOTIFY, nullptr, 0, &notify, &OtherFile), 0),
              STATUS_PENDING);
    // The holder leaves without acknowledging, which ends the break and so completes the notify
    // request. It also leaves the file free for the next level 1 request.
    Cleanup(&File);
    EXPECT_TRUE(notify.Done);
    EXPECT_EQ(notify.Status, STATUS_SUCCESS);

    // A granted oplock cancelled is given up: another open may take one.
    Completion third;
    PIRP held = Request(FSCTL_REQUEST_OPLOCK_LEVEL_1, nullptr, 0, &third);
    ASSERT_EQ(FsRtlOplockFsctrl(&Oplock, held, 1), STATUS_PENDING);
    // Cancelling completes the oplock's IRP with STATUS_CANCELLED, so it is not freed here. The
    // grant to OtherFile that follows shows that the cancelled oplock no longer counts as held.
    EXPECT_TRUE(IoCancelIrp(held));
    EXPECT_EQ(third.Status, STATUS_CANCELLED);
    Completion fourth;
    EXPECT_EQ(
        FsRtlOplockFsctrl(
            &Oplock, Request(FSCTL_REQUEST_OPLOCK_LEVEL_1, nullptr, 0, &fourth, &OtherFile), 1),
        STATUS_PENDING);
    // The file goes with an oplock held and an operation waiting: both end.
    PIRP write = MakeIrp(IRP_MJ_WRITE, &File, &Ignored);
    Resumed last;
    ASSERT_EQ(FsRtlCheckOplock(&Oplock, write, &last, Resume, MarkPending), STATUS_PENDING);
    FsRtlUninitializeOplock(&Oplock);
    EXPECT_TRUE(fourth.Done);
    EXPECT_EQ(last.Calls, 1);
    // An operation still waiting when the state goes is let through with STATUS_SUCCESS. Only a
    // cancelled one sees STATUS_CANCELLED.
    EXPECT_EQ(last.Status, STATUS_SUCCESS);
    IoFreeIrp(write);
}

TEST_F(OplockTest, SharedRequests) {
    auto input = [](ULONG Level, ULONG Flags) {
        return REQUEST_OPLOCK_INPUT_BUFFER{REQUEST_OPLOCK_CURRENT_VERSION,
                                           sizeof(REQUEST_OPLOCK_INPUT_BUFFER), Level, Flags};
    };
    REQUEST_OPLOCK_INPUT_BUFFER r =
        input(OPLOCK_LEVEL_CACHE_READ, REQUEST_OPLOCK_INPUT_FLAG_REQUEST);
    REQUEST_OPLOCK_INPUT_BUFFER rh = input(OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_HANDLE,
                                           REQUEST_OPLOCK_INPUT_FLAG_REQUEST);
    REQUEST_OPLOCK_INPUT_BUFFER rw = input(OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_WRITE,
                                           REQUEST_OPLOCK_INPUT_FLAG_REQUEST);
    REQUEST_OPLOCK_INPUT_BUFFER acked =
        input(OPLOCK_LEVEL_CACHE_READ, REQUEST_OPLOCK_INPUT_FLAG_ACK);
    // Shared is true for the requests that other tests send with a count of 0: level 2, R and R |
    // H. An acknowledgement does not count, even at level R, nor does an input that is too short.
    // The last case passes 11 of the structure's 12 bytes, so its otherwise valid R request is not
    // recognized.
    struct Case {
        ULONG Code;
        PVOID Input;
        ULONG Length;
        bool Shared;
    } cases[] = {
        {FSCTL_REQUEST_OPLOCK_LEVEL_2, nullptr, 0, true},
        {FSCTL_REQUEST_OPLOCK_LEVEL_1, nullptr, 0, false},
        {FSCTL_REQUEST_BATCH_OPLOCK, nullptr, 0, false},
        {FSCTL_REQUEST_OPLOCK, &r, sizeof(r), true},
        {FSCTL_REQUEST_OPLOCK, &rh, sizeof(rh), true},
        {FSCTL_REQUEST_OPLOCK, &rw, sizeof(rw), false},
        {FSCTL_REQUEST_OPLOCK, &acked, sizeof(acked), false},
        {FSCTL_REQUEST_OPLOCK, &r, sizeof(r) - 1, false},
    };
    for (const Case& c : cases) {
        PIRP irp = Control(c.Code, c.Input, c.Length, &Ignored);
        // The function returns a BOOLEAN, so it is turned into a bool before being compared. It
        // only inspects the IRP, which is why the IRP is freed by the test and Oplock plays no
        // part.
        EXPECT_EQ(FsRtlOplockIsSharedRequest(irp) != FALSE, c.Shared)
            << std::hex << c.Code << " " << c.Length;
        IoFreeIrp(irp);
    }
    PIRP read = MakeIrp(IRP_MJ_READ, &File, &Ignored);
    // An IRP that is not a file system control can be no oplock request, and must be answered with
    // false without its parameters being taken for one.
    EXPECT_FALSE(FsRtlOplockIsSharedRequest(read));
    IoFreeIrp(read);
}

TEST_F(OplockTest, AnOplockThatIsNoStateIsReported) {
    // The block is zeroed but its address is not null, so it is not taken for a file without
    // oplocks. The package has to recognize from the contents that this is no state of its own.
    int garbage[16] = {};
    // A separate pointer is used so that TearDown still works on the fixture's valid Oplock.
    OPLOCK bogus = garbage;
    PIRP irp = MakeIrp(IRP_MJ_READ, &File, &Ignored);
    // The pointer is reported, yet the operation is let go on as if there were no oplock.
    EXPECT_EQ(FsRtlCheckOplock(&bogus, irp, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    IoFreeIrp(irp);
    EXPECT_NE(FindingsAbout("not oplock state"), "");
    // The report was provoked on purpose, so it is removed once it has been checked. Clearing it
    // before the check would leave nothing to find.
    hosted::verifier::ClearViolations();
}

} // namespace

// The start of the oplock package: a file without oplock state lets every
// operation go on; an open requiring an oplock leaves an atomic
// reservation, backed out when the open fails and dropped at cleanup;
// oplock controls are answered (nothing is granted yet) with their IRPs
// completed by the package; flags and OPLOCK pointers are checked.
#include "fsrtl_fixture.h"

namespace {

class OplockTest : public PackageTest {
  protected:
    void SetUp() override {
        PackageTest::SetUp();
        FsRtlInitializeOplock(&Oplock);
    }
    void TearDown() override {
        FsRtlUninitializeOplock(&Oplock);
        EXPECT_EQ(Oplock, nullptr);
        PackageTest::TearDown();
    }

    PIRP Create(PFILE_OBJECT FileObject, ULONG Options) {
        PIRP irp = MakeIrp(IRP_MJ_CREATE, FileObject, &Ignored);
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
        irp->AssociatedIrp.SystemBuffer = Input;
        return irp;
    }

    OPLOCK Oplock = reinterpret_cast<PVOID>(0x1); // FsRtlInitializeOplock clears it
    FILE_OBJECT File{};
    FILE_OBJECT OtherFile{};
    Completion Ignored;
};

TEST_F(OplockTest, AFileWithoutOplocksLetsEveryOperationGoOn) {
    EXPECT_EQ(Oplock, nullptr);
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_CLEANUP,
                        IRP_MJ_SET_INFORMATION, IRP_MJ_LOCK_CONTROL, IRP_MJ_FLUSH_BUFFERS}) {
        PIRP irp = MakeIrp(major, &File, &Ignored);
        EXPECT_EQ(FsRtlCheckOplock(&Oplock, irp, nullptr, nullptr, nullptr), STATUS_SUCCESS);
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
    EXPECT_EQ(FsRtlCheckOplockEx(&Oplock, read, OPLOCK_FLAG_COMPLETE_IF_OPLOCKED, nullptr, nullptr,
                                 nullptr),
              STATUS_SUCCESS);
    IoFreeIrp(create);
    IoFreeIrp(read);
}

TEST_F(OplockTest, AnOpenRequiringAnOplockReservesIt) {
    PIRP plain = Create(&File, 0);
    EXPECT_EQ(FsRtlOplockFsctrl(&Oplock, plain, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Oplock, nullptr);

    PIRP first = Create(&File, FILE_OPEN_REQUIRING_OPLOCK);
    ASSERT_EQ(FsRtlOplockFsctrl(&Oplock, first, 1), STATUS_SUCCESS);
    EXPECT_NE(Oplock, nullptr);
    EXPECT_NE(FindingsAbout("FsOp"), "") << "the state is pool the file system must free";
    // An open's file object is new: a reservation left under its address
    // (a handle never checked at cleanup, or an earlier pass of the open)
    // gives way instead of failing the open.
    EXPECT_EQ(FsRtlOplockFsctrl(&Oplock, first, 1), STATUS_SUCCESS);
    PIRP other = Create(&OtherFile, FILE_OPEN_REQUIRING_OPLOCK);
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
    for (PIRP irp : {plain, first, other, cleanup}) {
        IoFreeIrp(irp);
    }
    EXPECT_FALSE(Ignored.Done);
}

TEST_F(OplockTest, ReservationStateFailsCleanlyWithoutPool) {
    hosted::fault::FailNth("FsRtlOplockFsctrl", 1, STATUS_INSUFFICIENT_RESOURCES);
    PIRP irp = Create(&File, FILE_OPEN_REQUIRING_OPLOCK);
    EXPECT_EQ(FsRtlOplockFsctrl(&Oplock, irp, 1), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Oplock, nullptr);
    hosted::fault::Reset();
    IoFreeIrp(irp);
}

TEST_F(OplockTest, OplockControlsAreThePackagesToComplete) {
    REQUEST_OPLOCK_INPUT_BUFFER request{
        REQUEST_OPLOCK_CURRENT_VERSION, sizeof(REQUEST_OPLOCK_INPUT_BUFFER),
        OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_HANDLE, REQUEST_OPLOCK_INPUT_FLAG_REQUEST};
    REQUEST_OPLOCK_INPUT_BUFFER ack = request;
    ack.Flags = REQUEST_OPLOCK_INPUT_FLAG_ACK;
    struct Case {
        ULONG Code;
        PVOID Input;
        NTSTATUS Result;
    } cases[] = {
        {FSCTL_REQUEST_OPLOCK_LEVEL_1, nullptr, STATUS_OPLOCK_NOT_GRANTED},
        {FSCTL_REQUEST_OPLOCK_LEVEL_2, nullptr, STATUS_OPLOCK_NOT_GRANTED},
        {FSCTL_REQUEST_BATCH_OPLOCK, nullptr, STATUS_OPLOCK_NOT_GRANTED},
        {FSCTL_REQUEST_FILTER_OPLOCK, nullptr, STATUS_OPLOCK_NOT_GRANTED},
        {FSCTL_REQUEST_OPLOCK, &request, STATUS_OPLOCK_NOT_GRANTED},
        {FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, nullptr, STATUS_INVALID_OPLOCK_PROTOCOL},
        {FSCTL_OPBATCH_ACK_CLOSE_PENDING, nullptr, STATUS_INVALID_OPLOCK_PROTOCOL},
        {FSCTL_OPLOCK_BREAK_NOTIFY, nullptr, STATUS_INVALID_OPLOCK_PROTOCOL},
        {FSCTL_OPLOCK_BREAK_ACK_NO_2, nullptr, STATUS_INVALID_OPLOCK_PROTOCOL},
        {FSCTL_REQUEST_OPLOCK, &ack, STATUS_INVALID_OPLOCK_PROTOCOL},
    };
    for (const Case& c : cases) {
        Completion done;
        PIRP irp = Control(c.Code, c.Input, c.Input ? sizeof(request) : 0, &done);
        EXPECT_EQ(FsRtlOplockFsctrl(&Oplock, irp, 1), c.Result) << std::hex << c.Code;
        EXPECT_TRUE(done.Done) << std::hex << c.Code;
        EXPECT_EQ(done.Status, c.Result) << std::hex << c.Code;
    }
    // Anything else is not the package's: refused, and left to the caller.
    Completion done;
    PIRP irp = Control(0x90018, nullptr, 0, &done);
    EXPECT_EQ(FsRtlOplockFsctrl(&Oplock, irp, 1), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(done.Done);
    IoFreeIrp(irp);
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
        EXPECT_EQ(FsRtlOplockIsSharedRequest(irp) != FALSE, c.Shared)
            << std::hex << c.Code << " " << c.Length;
        IoFreeIrp(irp);
    }
    PIRP read = MakeIrp(IRP_MJ_READ, &File, &Ignored);
    EXPECT_FALSE(FsRtlOplockIsSharedRequest(read));
    IoFreeIrp(read);
}

TEST_F(OplockTest, AnOplockThatIsNoStateIsReported) {
    int garbage[16] = {};
    OPLOCK bogus = garbage;
    PIRP irp = MakeIrp(IRP_MJ_READ, &File, &Ignored);
    EXPECT_EQ(FsRtlCheckOplock(&bogus, irp, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    IoFreeIrp(irp);
    EXPECT_NE(FindingsAbout("not oplock state"), "");
    hosted::verifier::ClearViolations();
}

} // namespace

// The routing of IRP_MJ_FILE_SYSTEM_CONTROL on a real mount: one row per
// kind of user control (oplock, accepted without effect, reparse query,
// known but not implemented, unknown, the service's own), sent by an
// application; METHOD_NEITHER controls with pointers that fault, which
// the driver must answer without touching them; minor functions other
// than the user request and the mount; and an exception raised inside a
// handler, which completes the IRP once and leaves no lock behind. None of
// it reaches the service. Every test ends with the verifier check.
#include "fsctl_fixture.h"
#include "hosted/fault.h"
#include "platform/reparse.h"

namespace tarvo_fsctl_test {
namespace {

class ControlRoutingTest : public FsctlTest {};

TEST_F(ControlRoutingTest, EachKindOfUserControlGetsItsAnswer) {
    MountScripted();
    Scripted.Answer(IRP_MJ_CREATE, tarvo_files_test::OpenAnswer());
    // Read and write access, so that the I/O manager lets controls of
    // every access kind through to the driver.
    tarvo_files_test::OpenArgs Args;
    Args.Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    AppOpen File = OpenFile(u"\\file.txt", Args);
    ASSERT_EQ(File.Status, STATUS_SUCCESS);
    size_t ReceivedBefore = Scripted.ReceivedCount();

    struct Case {
        const char* Name;
        ULONG Code;
        NTSTATUS Expected;
    } Cases[] = {
        {"oplock control on a mount without oplocks", FSCTL_REQUEST_OPLOCK_LEVEL_1,
         STATUS_NOT_SUPPORTED},
        {"lock volume", FSCTL_LOCK_VOLUME, STATUS_SUCCESS},
        {"unlock volume", FSCTL_UNLOCK_VOLUME, STATUS_SUCCESS},
        {"is volume mounted", FSCTL_IS_VOLUME_MOUNTED, STATUS_SUCCESS},
        {"reparse point query", FSCTL_GET_REPARSE_POINT, STATUS_NOT_A_REPARSE_POINT},
        {"dismount", FSCTL_DISMOUNT_VOLUME, STATUS_NOT_IMPLEMENTED},
        {"set reparse point", FSCTL_SET_REPARSE_POINT, STATUS_NOT_IMPLEMENTED},
        {"mark volume dirty", FSCTL_MARK_VOLUME_DIRTY, STATUS_NOT_IMPLEMENTED},
        {"last of the unimplemented, read and write access", 0x9C104, STATUS_NOT_IMPLEMENTED},
        {"file-system statistics", FSCTL_FILESYSTEM_GET_STATISTICS, STATUS_INVALID_DEVICE_REQUEST},
        {"between two listed codes", 0x90024, STATUS_INVALID_DEVICE_REQUEST},
        {"another device type", 0x2D1080, STATUS_INVALID_DEVICE_REQUEST},
        {"a function number past the service's", 0x92044, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Case& C : Cases) {
        ControlResult R = Control(File.Handle, C.Code);
        EXPECT_EQ(R.Status, C.Expected) << C.Name;
        EXPECT_EQ(R.Information, 0u) << C.Name;
    }
    // The file-system name is the one answer with data.
    WCHAR Name[14];
    std::memset(Name, 0xCC, sizeof(Name));
    ControlResult R = Control(File.Handle, FSCTL_GET_FILE_SYSTEM_NAME, nullptr, 0, Name, 28);
    EXPECT_EQ(R.Status, STATUS_SUCCESS);
    EXPECT_EQ(R.Information, 28u);
    EXPECT_EQ(std::u16string(Name), u"VANTORQUILLON");

    EXPECT_EQ(Scripted.ReceivedCount(), ReceivedBefore) << "the service heard of a control";
    EXPECT_EQ(CloseFile(File.Handle), STATUS_SUCCESS);
}

// The I/O manager hands METHOD_NEITHER pointers to the driver unchecked.
// None of the controls the driver answers reads them, so a pointer that
// would fault changes nothing.
TEST_F(ControlRoutingTest, NeitherControlsWithFaultingPointersAreAnsweredWithoutTouchingThem) {
    MountScripted();
    Scripted.Answer(IRP_MJ_CREATE, tarvo_files_test::OpenAnswer());
    AppOpen File = OpenFile(u"\\file.txt");
    ASSERT_EQ(File.Status, STATUS_SUCCESS);
    PVOID Bad = hosted::user::NoAccessAddress(64);
    struct Case {
        const char* Name;
        ULONG Code;
        NTSTATUS Expected;
    } Cases[] = {
        {"listed, not implemented", 0x9003B, STATUS_NOT_IMPLEMENTED},
        {"listed, not implemented, another one", 0x900BB, STATUS_NOT_IMPLEMENTED},
        {"unknown", 0x90FFF, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Case& C : Cases) {
        ASSERT_EQ(METHOD_FROM_CTL_CODE(C.Code), (ULONG)METHOD_NEITHER) << C.Name;
        EXPECT_EQ(Control(File.Handle, C.Code, Bad, 64, Bad, 64).Status, C.Expected) << C.Name;
    }
    EXPECT_EQ(CloseFile(File.Handle), STATUS_SUCCESS);
}

TEST_F(ControlRoutingTest, MinorsOtherThanUserRequestAndMountAreInvalidParameters) {
    MountScripted();
    for (UCHAR Minor : {(UCHAR)IRP_MN_VERIFY_VOLUME, (UCHAR)IRP_MN_LOAD_FILE_SYSTEM,
                        (UCHAR)IRP_MN_KERNEL_CALL, (UCHAR)0x7F}) {
        IrpOutcome Outcome;
        SendFsControl(Volume, Minor, FSCTL_IS_VOLUME_MOUNTED, nullptr, nullptr, 0, 0, Outcome);
        EXPECT_EQ(Outcome.Status, STATUS_INVALID_PARAMETER) << "minor " << (int)Minor;
        EXPECT_EQ(Outcome.Information, 0u);
    }
    // The same code as a user request is answered.
    IrpOutcome User;
    SendFsControl(Volume, IRP_MN_USER_FS_REQUEST, FSCTL_IS_VOLUME_MOUNTED, nullptr, nullptr, 0, 0,
                  User);
    EXPECT_EQ(User.Status, STATUS_SUCCESS);
}

// A handler that raises (here: a pool allocation that raises, as the
// quota-charging allocations do, for the message logged while the keepalive
// is armed) leaves through its finally block; the dispatch completes the IRP once
// with the raised status, and the top-level dispatch sees a plain return.
TEST_F(ControlRoutingTest, AnExceptionInAHandlerCompletesTheIrpOnceAndReleasesTheFcb) {
    MountScripted({}, 0, /*KeepaliveArmed=*/false);
    AppOpen Keepalive = OpenKeepalive(App);
    ASSERT_EQ(Keepalive.Status, STATUS_SUCCESS);
    PFCB Fcb = FcbOf(Keepalive.Handle);
    ASSERT_NE(Fcb, nullptr);
    // Only this thread's allocations count: the volume's own threads
    // allocate meanwhile and must not take the raise.
    hosted::fault::OnCallOnThisThread("ExAllocatePoolWithTag", 1,
                                      [] { ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES); });
    EXPECT_EQ(Control(Keepalive.Handle, FSCTL_ACTIVATE_KEEPALIVE).Status,
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(Fcb->Header.Resource));
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(Fcb->Header.Resource), 0u);
    EXPECT_FALSE(Vcb->IsKeepaliveActive) << "armed although the arming failed";
    EXPECT_FALSE(CcbOf(Keepalive.Handle)->IsKeepaliveActive);
    // Nothing is left half done: the next arming goes through.
    EXPECT_EQ(Control(Keepalive.Handle, FSCTL_ACTIVATE_KEEPALIVE).Status, STATUS_SUCCESS);
    EXPECT_TRUE(Vcb->IsKeepaliveActive);
    // The volume is released before the armed handle closes, so that the
    // close finds an unmount under way.
    EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
    Unmounted = true;
    EXPECT_EQ(CloseFile(Keepalive.Handle), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_fsctl_test

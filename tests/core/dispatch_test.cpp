// Request dispatch: refusals by tag, by unusable device and by read-only
// device; routing of device controls by tag and control code, including the
// disk-type controls sent on the volume itself; the global device's own
// control; completion rules; and the thread state the top-level dispatch
// restores.
#include "channel/protocol.h"
#include "core/dispatch.h"
#include "core/routes.h"
#include "core_fixture.h"

namespace tarvo_test {
namespace {

// The upper 16 bits of a control code hold its device type, and these five codes are chosen for
// that part: 0x2D, 0x07, 0x4D and 0x14 are the types the volume hands to its disk device, while
// 0x22 in 0x00223FFC is one it does not.
#define IOCTL_STORAGE_GET_DEVICE_NUMBER 0x002D1080u
#define IOCTL_DISK_GET_DRIVE_GEOMETRY 0x00070000u
#define IOCTL_MOUNTDEV_QUERY_DEVICE_NAME 0x004D0008u
#define IOCTL_NETWORK_TYPE_CONTROL 0x00140000u
#define IOCTL_UNKNOWN_TYPE_CONTROL 0x00223FFCu

using DispatchTest = CoreTest;

// ---------------------------------------------------------------------------
// Refusal by tag.

TEST_F(DispatchTest, DeviceControlOnAForeignBlockIsRefused) {
    // The tests below need a device whose extension they can retag at will, so this one is created
    // by hand, with room for the identifier and 16 bytes more.
    PDEVICE_OBJECT Device = nullptr;
    ASSERT_EQ(IoCreateDevice(Driver, sizeof(TARVO_IDENTIFIER) + 16, nullptr, FILE_DEVICE_UNKNOWN, 0,
                             FALSE, &Device),
              STATUS_SUCCESS);
    // IoCreateDevice sets this flag, and code that creates a device outside driver initialization
    // has to clear it itself.
    Device->Flags &= ~DO_DEVICE_INITIALIZING;

    // A block that is none of the three device blocks, and a deleted FCB's
    // tag (which must never pass for a live block).
    const ULONG Tags[] = {0x12345678u, TARVO_TAG_FREED_FCB, TARVO_TAG_FCB, TARVO_TAG_CCB};
    // One device serves all four tags, because each pass overwrites the Type field the dispatch
    // goes by.
    for (ULONG Tag : Tags) {
        ((PTARVO_IDENTIFIER)Device->DeviceExtension)->Type = Tag;
        IrpOutcome O = SendDeviceControl(Device, IOCTL_EVENT_WAIT, nullptr, 0, 0);
        // A refusal must still complete the IRP; returning the error without completing it would
        // leave the sender waiting.
        EXPECT_TRUE(O.Completed);
        EXPECT_EQ(O.Status, STATUS_INVALID_PARAMETER) << std::hex << Tag;
    }
    IoDeleteDevice(Device);
}

TEST_F(DispatchTest, GlobalDeviceAnswersOnlyItsOwnControls) {
    // Volume controls mean nothing on the global device.
    const ULONG Codes[] = {IOCTL_EVENT_WAIT, IOCTL_EVENT_REPLY, IOCTL_FETCH_REQUEST,
                           IOCTL_GET_VOLUME_METRICS, IOCTL_STORAGE_GET_DEVICE_NUMBER};
    for (ULONG Code : Codes) {
        // No buffer is passed, yet the expected answer is not STATUS_BUFFER_TOO_SMALL, which the
        // debug-level control gets for a missing buffer on this same device. The refusal therefore
        // comes from the control code and not from the lengths.
        IrpOutcome O = SendDeviceControl(Global->DeviceObject, Code, nullptr, 0, 0);
        EXPECT_EQ(O.Status, STATUS_INVALID_PARAMETER) << std::hex << Code;
        EXPECT_EQ(O.Information, 0u);
    }
}

// The control sent here is the one the global device accepts, so the refusal can't be blamed on an
// unknown code.
TEST_F(DispatchTest, FileSystemDevicesTakeNoDeviceControls) {
    // Without an extension a device counts as gone: the control is refused
    // as for a removed device.
    IrpOutcome O =
        SendDeviceControl(Global->DiskFsDeviceObject, IOCTL_SET_DEBUG_LEVEL, nullptr, 0, 0);
    EXPECT_EQ(O.Status, STATUS_DEVICE_REMOVED);
}

// The last argument enters at TarvoDispatchDeviceControl instead of the default entry, so what is
// checked is that handler's own test of the reference count.
TEST_F(DispatchTest, DeviceControlOnADeviceBeingTornDown) {
    TestMount& Mount = MakeMount();
    // A negative reference count marks a device object that is going away.
    Mount.DiskDevice->ReferenceCount = -1;
    IrpOutcome O = SendDeviceControl(Mount.DiskDevice, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0,
                                     0, nullptr, TarvoDispatchDeviceControl);
    // The count is put back before the result is checked, so the device does not stay marked as
    // going away.
    Mount.DiskDevice->ReferenceCount = 0;
    EXPECT_EQ(O.Status, STATUS_DEVICE_DOES_NOT_EXIST);
}

TEST_F(DispatchTest, DiskControlFinishingAfterReleaseStartedReportsRemoval) {
    TestMount& Mount = MakeMount();
    // One flag produces two different answers below, depending on where the request enters:
    // STATUS_NO_SUCH_DEVICE through the default entry, STATUS_DEVICE_REMOVED when the
    // device-control handler is called directly.
    InterlockedOr(&Mount.Dcb->Flags, TARVO_DCB_RELEASING);
    // A new control is refused at the door...
    IrpOutcome O =
        SendDeviceControl(Mount.DiskDevice, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, 0);
    EXPECT_EQ(O.Status, STATUS_NO_SUCH_DEVICE);
    // ...and one already past it when the release started reports removal,
    // whatever its handler answered.
    O = SendDeviceControl(Mount.DiskDevice, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, 0, nullptr,
                          TarvoDispatchDeviceControl);
    EXPECT_EQ(O.Status, STATUS_DEVICE_REMOVED);
}

// ---------------------------------------------------------------------------
// Unusable devices: while a mount goes away only the teardown of handles,
// file-system controls, shutdown and PnP get through.

struct UnusableCase {
    const char* Name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. It runs
    // on a mount that has been usable until then.
    void (*MakeUnusable)(TestMount&);
};

// The requests go to the volume device, but two of the three cases set a flag on the DCB. Those
// two show that the state of the disk side also closes the volume.
const UnusableCase UnusableCases[] = {
    {"UnmountPending",
     [](TestMount& M) { InterlockedOr(&M.Vcb->Flags, TARVO_VCB_UNMOUNT_PENDING); }},
    {"DcbReleasing", [](TestMount& M) { InterlockedOr(&M.Dcb->Flags, TARVO_DCB_RELEASING); }},
    {"DiskDeviceDeleted",
     [](TestMount& M) { InterlockedOr(&M.Dcb->Flags, TARVO_DCB_DEVICE_DELETED); }},
};

class UnusableVolumeTest : public CoreTest, public ::testing::WithParamInterface<UnusableCase> {};

// Sends the allowed majors once before and once after the mount is made unusable and compares the
// statuses, then checks that the other majors are turned away. Comparing with a baseline keeps the
// test independent of what each handler answers to a nearly empty IRP.
TEST_P(UnusableVolumeTest, OnlyTeardownAndControlRequestsAreRouted) {
    TestMount& Mount = MakeMount();
    const UCHAR Routed[] = {IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_FILE_SYSTEM_CONTROL,
                            IRP_MJ_SHUTDOWN, IRP_MJ_PNP};
    const UCHAR Refused[] = {IRP_MJ_CREATE,
                             IRP_MJ_READ,
                             IRP_MJ_WRITE,
                             IRP_MJ_QUERY_INFORMATION,
                             IRP_MJ_DIRECTORY_CONTROL,
                             IRP_MJ_DEVICE_CONTROL,
                             IRP_MJ_LOCK_CONTROL,
                             IRP_MJ_QUERY_SECURITY};

    // What the routed requests get while the volume is usable is what they
    // must still get afterwards: the dispatch passes them to their handler.
    std::vector<NTSTATUS> Before;
    for (UCHAR Major : Routed) {
        // IRP_MN_START_DEVICE is zero, so for the majors other than PnP it is just the default
        // minor code.
        Before.push_back(SendIrp(Mount.VolumeDevice, Major, IRP_MN_START_DEVICE).Status);
    }
    // This has to come after the baseline loop; otherwise both rounds would see an unusable volume
    // and the comparison would prove nothing.
    GetParam().MakeUnusable(Mount);
    EXPECT_TRUE(TarvoIsDeviceUnusable(Mount.VolumeDevice));

    for (size_t i = 0; i < ARRAYSIZE(Routed); i++) {
        IrpOutcome O = SendIrp(Mount.VolumeDevice, Routed[i], IRP_MN_START_DEVICE);
        EXPECT_EQ(O.Status, Before[i]) << "major " << int(Routed[i]);
        // Equality alone would also hold if the request had been refused in both rounds, so the
        // refusal status is ruled out separately.
        EXPECT_NE(O.Status, STATUS_NO_SUCH_DEVICE) << "major " << int(Routed[i]);
    }
    for (UCHAR Major : Refused) {
        // Information starts at 99 so that the zero expected below shows the refusal cleared it,
        // and not that it was never set.
        IrpOutcome O = SendIrp(Mount.VolumeDevice, Major, 0, [](PIRP Irp, PIO_STACK_LOCATION) {
            Irp->IoStatus.Information = 99;
        });
        // The value the dispatch returns and the status stored in the IRP must agree, since
        // callers may look at either one.
        EXPECT_EQ(O.Returned, STATUS_NO_SUCH_DEVICE) << "major " << int(Major);
        EXPECT_EQ(O.Status, STATUS_NO_SUCH_DEVICE) << "major " << int(Major);
        EXPECT_EQ(O.Information, 0u) << "major " << int(Major);
    }
}

// The case name becomes the test's suffix, so names in the table must be unique and made of
// letters and digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Reasons, UnusableVolumeTest, ::testing::ValuesIn(UnusableCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------
// Read-only devices refuse what would write.

struct ReadOnlyCase {
    const char* Name;
    UCHAR Major;
    UCHAR Minor;
    // Matters for file-system controls; the other rows leave it 0.
    ULONG FsControlCode;
    bool Refused;
};

// The three file-system control rows fix the rule for that major: it is refused when the minor is
// a user request and the code is FSCTL_MARK_VOLUME_DIRTY together. Another code with the same
// minor passes, and so does the same code with the mount minor. Flush counts as a write even
// though it carries no data.
const ReadOnlyCase ReadOnlyCases[] = {
    {"Write", IRP_MJ_WRITE, 0, 0, true},
    {"SetInformation", IRP_MJ_SET_INFORMATION, 0, 0, true},
    {"SetEa", IRP_MJ_SET_EA, 0, 0, true},
    {"Flush", IRP_MJ_FLUSH_BUFFERS, 0, 0, true},
    {"SetVolumeInformation", IRP_MJ_SET_VOLUME_INFORMATION, 0, 0, true},
    {"SetSecurity", IRP_MJ_SET_SECURITY, 0, 0, true},
    {"MarkVolumeDirty", IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_USER_FS_REQUEST, FSCTL_MARK_VOLUME_DIRTY,
     true},
    {"OtherFsControl", IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_USER_FS_REQUEST, FSCTL_IS_VOLUME_MOUNTED,
     false},
    {"MarkDirtyCodeOnMount", IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_MOUNT_VOLUME,
     FSCTL_MARK_VOLUME_DIRTY, false},
    {"Read", IRP_MJ_READ, 0, 0, false},
    {"QueryInformation", IRP_MJ_QUERY_INFORMATION, 0, 0, false},
};

class ReadOnlyVolumeTest : public CoreTest, public ::testing::WithParamInterface<ReadOnlyCase> {};

// Sends the same request to a writable and a read-only mount, so that a refusal can be pinned on
// the device characteristic and not on the request itself.
TEST_P(ReadOnlyVolumeTest, WriteKindsAreRefused) {
    const ReadOnlyCase& C = GetParam();
    auto Send = [&](PDEVICE_OBJECT Device) {
        return SendIrp(
            Device, C.Major, C.Minor,
            [&](PIRP, PIO_STACK_LOCATION IrpSp) {
                // Parameters is a union, so for other majors this writes a zero over part of their
                // own parameters, which is harmless because the code is 0 in those rows.
                IrpSp->Parameters.FileSystemControl.FsControlCode = C.FsControlCode;
            },
            TarvoTopLevelDispatch);
    };
    // The first reference is still used after the second MakeMount call, so MakeMount must hand
    // out references that stay valid when more mounts are added.
    TestMount& Writable = MakeMount();
    TestMount& ReadOnly = MakeMount(FILE_READ_ONLY_DEVICE);

    IrpOutcome OnWritable = Send(Writable.VolumeDevice);
    IrpOutcome OnReadOnly = Send(ReadOnly.VolumeDevice);
    EXPECT_NE(OnWritable.Status, STATUS_MEDIA_WRITE_PROTECTED);
    if (C.Refused) {
        EXPECT_EQ(OnReadOnly.Returned, STATUS_MEDIA_WRITE_PROTECTED);
        EXPECT_EQ(OnReadOnly.Status, STATUS_MEDIA_WRITE_PROTECTED);
        EXPECT_EQ(OnReadOnly.Information, 0u);
    } else {
        // A request that is let through must end as it does on the writable volume, whatever that
        // status is; no fixed value is assumed.
        EXPECT_EQ(OnReadOnly.Status, OnWritable.Status);
    }
}

INSTANTIATE_TEST_SUITE_P(Majors, ReadOnlyVolumeTest, ::testing::ValuesIn(ReadOnlyCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(DispatchTest, UnregisteredMajorIsAnInternalError) {
    TestMount& Mount = MakeMount();
    // The request enters at TarvoTopLevelDispatch directly and with no setup. The volume is usable
    // and writable, so neither of the earlier refusals can hide the answer for a major without a
    // handler.
    IrpOutcome O = SendIrp(Mount.VolumeDevice, IRP_MJ_QUERY_EA, 0, {}, TarvoTopLevelDispatch);
    EXPECT_EQ(O.Status, STATUS_DRIVER_INTERNAL_ERROR);
}

// ---------------------------------------------------------------------------
// Disk-type controls on the volume: answered by the disk device when sent on
// an open of the volume itself, refused on any other open.

class VolumeControlTest : public CoreTest, public ::testing::WithParamInterface<ULONG> {};

// Takes the disk device's own answer as the reference and expects the volume to give the same one
// when the file object stands for the volume. The same code is then refused for an ordinary file
// and for no file object at all.
TEST_P(VolumeControlTest, DiskTypeControlOnVolumeOpenReachesTheDisk) {
    TestMount& Mount = MakeMount();
    ULONG Code = GetParam();
    UCHAR Buffer[64] = {};

    FILE_OBJECT VolumeOpen{};
    // An open of the volume is recognized by its FsContext pointing at the VCB's volume file
    // header; no other field of the file object is filled in.
    VolumeOpen.FsContext = &Mount.Vcb->VolumeFileHeader;
    FILE_OBJECT FileOpen{};
    // Any header at a different address will do, since it is the pointer that tells a file open
    // from a volume open.
    FSRTL_ADVANCED_FCB_HEADER OtherHeader{};
    FileOpen.FsContext = &OtherHeader;

    // The disk is asked first, with no input and 64 bytes of output space. Status and Information
    // are compared later, not the bytes written to Buffer.
    IrpOutcome Direct = SendDeviceControl(Mount.DiskDevice, Code, Buffer, 0, sizeof(Buffer));
    IrpOutcome Forwarded =
        SendDeviceControl(Mount.VolumeDevice, Code, Buffer, 0, sizeof(Buffer), &VolumeOpen);
    EXPECT_EQ(Forwarded.Status, Direct.Status);
    EXPECT_EQ(Forwarded.Information, Direct.Information);
    // Matching the disk would also succeed if both answered "not implemented", which is what the
    // volume gives for types it does not forward, so that status is excluded.
    EXPECT_NE(Forwarded.Status, STATUS_NOT_IMPLEMENTED);

    IrpOutcome OnFile =
        SendDeviceControl(Mount.VolumeDevice, Code, Buffer, 0, sizeof(Buffer), &FileOpen);
    EXPECT_EQ(OnFile.Status, STATUS_INVALID_PARAMETER);
    IrpOutcome NoFile = SendDeviceControl(Mount.VolumeDevice, Code, Buffer, 0, sizeof(Buffer));
    EXPECT_EQ(NoFile.Status, STATUS_INVALID_PARAMETER);
}

// One code for each forwarded device type. A type added to the forwarding rule needs a code here
// as well.
INSTANTIATE_TEST_SUITE_P(DeviceTypes, VolumeControlTest,
                         ::testing::Values(IOCTL_STORAGE_GET_DEVICE_NUMBER,
                                           IOCTL_DISK_GET_DRIVE_GEOMETRY,
                                           IOCTL_MOUNTDEV_QUERY_DEVICE_NAME,
                                           IOCTL_NETWORK_TYPE_CONTROL));

// The status separates the two reasons for refusal: STATUS_NOT_IMPLEMENTED means the open was
// right but the type is not forwarded, while a wrong open gives STATUS_INVALID_PARAMETER.
TEST_F(DispatchTest, OtherControlTypesOnVolumeOpenAreNotImplemented) {
    TestMount& Mount = MakeMount();
    FILE_OBJECT VolumeOpen{};
    VolumeOpen.FsContext = &Mount.Vcb->VolumeFileHeader;
    IrpOutcome O = SendDeviceControl(Mount.VolumeDevice, IOCTL_UNKNOWN_TYPE_CONTROL, nullptr, 0, 0,
                                     &VolumeOpen);
    EXPECT_EQ(O.Status, STATUS_NOT_IMPLEMENTED);
    // The global device's own control is no volume control either.
    O = SendDeviceControl(Mount.VolumeDevice, IOCTL_SET_DEBUG_LEVEL, nullptr, 0, 0, &VolumeOpen);
    EXPECT_EQ(O.Status, STATUS_NOT_IMPLEMENTED);
}

// ---------------------------------------------------------------------------
// The debug level.

struct DebugLevelCase {
    const char* Name;
    bool HasBuffer;
    // The length the IRP claims, not the size of the buffer, which is 8 bytes in every case that
    // has one.
    ULONG InputLength;
    NTSTATUS Expected;
};

// The limit is one ULONG: 3 bytes are too few, 4 are enough and more are accepted. "NoBuffer"
// claims 4 bytes, so it is the null pointer alone that gets it refused.
const DebugLevelCase DebugLevelCases[] = {
    {"NoBuffer", false, 4, STATUS_BUFFER_TOO_SMALL},  {"Empty", true, 0, STATUS_BUFFER_TOO_SMALL},
    {"ThreeBytes", true, 3, STATUS_BUFFER_TOO_SMALL}, {"FourBytes", true, 4, STATUS_SUCCESS},
    {"EightBytes", true, 8, STATUS_SUCCESS},
};

class DebugLevelTest : public CoreTest, public ::testing::WithParamInterface<DebugLevelCase> {};

TEST_P(DebugLevelTest, StoresTheFirstWordOfAFullInput) {
    const DebugLevelCase& C = GetParam();
    // Two different words show which one is stored: with 8 bytes of input the level must become
    // 0x2A, and the 0x55 behind it must be ignored.
    ULONG Input[2] = {0x2A, 0x55};
    IrpOutcome O = SendIrp(
        Global->DeviceObject, IRP_MJ_DEVICE_CONTROL, 0, [&](PIRP Irp, PIO_STACK_LOCATION IrpSp) {
            // The IRP is filled by hand so that the buffer pointer and the stated length can
            // contradict each other.
            Irp->AssociatedIrp.SystemBuffer = C.HasBuffer ? Input : nullptr;
            Irp->IoStatus.Information = 77;
            IrpSp->Parameters.DeviceIoControl.IoControlCode = IOCTL_SET_DEBUG_LEVEL;
            IrpSp->Parameters.DeviceIoControl.InputBufferLength = C.InputLength;
        });
    EXPECT_EQ(O.Status, C.Expected);
    EXPECT_EQ(O.Information, 0u);
    // In the refused cases this expects the level to be untouched, which relies on DebugLevel
    // being 0 when the test starts.
    EXPECT_EQ(DebugLevel, C.Expected == STATUS_SUCCESS ? 0x2A : 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, DebugLevelTest, ::testing::ValuesIn(DebugLevelCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------
// Shutdown and PnP.

TEST_F(DispatchTest, ShutdownAndPnpAnswers) {
    struct Case {
        UCHAR Major;
        UCHAR Minor;
        NTSTATUS Expected;
    };
    // Query-remove and surprise removal are answered with success; the device-relations query
    // stands for the minors that are not implemented.
    const Case Cases[] = {
        {IRP_MJ_SHUTDOWN, 0, STATUS_SUCCESS},
        {IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS, STATUS_NOT_IMPLEMENTED},
        {IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS},
        {IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, STATUS_SUCCESS},
    };
    TestMount& Mount = MakeMount();
    for (const Case& C : Cases) {
        // Information is preset to 5 so that "left alone" and "cleared" give different results.
        IrpOutcome O = SendIrp(Mount.VolumeDevice, C.Major, C.Minor,
                               [](PIRP Irp, PIO_STACK_LOCATION) { Irp->IoStatus.Information = 5; });
        EXPECT_EQ(O.Returned, C.Expected);
        EXPECT_EQ(O.Status, C.Expected);
        // PnP leaves Information alone; shutdown clears it.
        EXPECT_EQ(O.Information, C.Major == IRP_MJ_PNP ? 5u : 0u);
    }
}

// ---------------------------------------------------------------------------
// Thread state around the dispatch.

TEST_F(DispatchTest, TopLevelIrpAndCriticalRegionHoldDuringDispatchOnly) {
    TestMount& Mount = MakeMount();
    // The rest of the test depends on a clean start: the dispatch claims the top-level slot when
    // it is empty, so a leftover value would make the first half fail for the wrong reason.
    ASSERT_EQ(IoGetTopLevelIrp(), nullptr);
    // The handler completes the IRP inside the dispatch: the completion sees
    // the IRP as top level and the thread in a critical region.
    IrpOutcome O = SendIrp(Mount.VolumeDevice, IRP_MJ_SHUTDOWN, 0);
    EXPECT_EQ(O.TopLevelIrpAtCompletion, O.Irp);
    EXPECT_TRUE(O.ApcsDisabledAtCompletion);
    // Both the slot and the critical region must be undone once the dispatch returns; a thread
    // left in the region would keep its normal kernel APCs blocked.
    EXPECT_EQ(IoGetTopLevelIrp(), nullptr);
    EXPECT_FALSE(KeAreApcsDisabled());

    // A top-level value set by someone else is neither replaced nor reset.
    IoSetTopLevelIrp(FSRTL_FSP_TOP_LEVEL_IRP);
    O = SendIrp(Mount.VolumeDevice, IRP_MJ_SHUTDOWN, 0);
    EXPECT_EQ(O.TopLevelIrpAtCompletion, FSRTL_FSP_TOP_LEVEL_IRP);
    EXPECT_EQ(IoGetTopLevelIrp(), FSRTL_FSP_TOP_LEVEL_IRP);
    // The dispatch leaves a foreign value in place, so the test has to remove the one it set, or
    // it would still be there for later code on this thread.
    IoSetTopLevelIrp(nullptr);
}

// ---------------------------------------------------------------------------
// Completion helpers.

class CompletionTest : public CoreTest {
  protected:
    // Calls Complete on a fresh IRP standing at its first stack location.
    IrpOutcome Complete(const std::function<void(PIRP)>& Complete) {
        IrpOutcome Outcome;
        PIRP Irp = IoAllocateIrp(1, FALSE);
        // A recognizable start value: 33 found after completion means the code under test did not
        // write Information.
        Irp->IoStatus.Information = 33;
        // The routine is stored in the next stack location, so it must be set before the step that
        // makes that location current. The IRP has a single location; in the opposite order the
        // routine would be written outside its stack.
        IoSetCompletionRoutine(Irp, RecordCompletion, &Outcome, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(Irp);
        // This calls the parameter, which hides the member function of the same name, so there is
        // no recursion.
        Complete(Irp);
        if (!Outcome.Completed) {
            // Left pending: complete it so the IRP is not leaked.
            TarvoCompleteIrp(Irp, STATUS_CANCELLED, 0);
            // Completing the IRP ran RecordCompletion on this same Outcome, so the flag is reset
            // to report that the callback left the IRP pending. Status and Information then
            // describe the forced completion, and a caller expecting a pending IRP should check
            // Completed alone.
            Outcome.Completed = false;
        }
        IoFreeIrp(Irp);
        return Outcome;
    }
};

TEST_F(CompletionTest, CompleteIrpRules) {
    IrpOutcome O = Complete([](PIRP Irp) { TarvoCompleteIrp(Irp, STATUS_SUCCESS, 12); });
    EXPECT_TRUE(O.Completed);
    EXPECT_EQ(O.Status, STATUS_SUCCESS);
    EXPECT_EQ(O.Information, 12u);

    // The value -1 is not passed on as a status; the IRP is completed with
    // STATUS_INVALID_PARAMETER instead.
    O = Complete([](PIRP Irp) { TarvoCompleteIrp(Irp, (NTSTATUS)0xFFFFFFFFu, 4); });
    EXPECT_EQ(O.Status, STATUS_INVALID_PARAMETER);

    // The variant without an Information argument must keep what the IRP already holds, here the
    // 33 set by the helper.
    O = Complete([](PIRP Irp) { TarvoCompleteIrpStatus(Irp, STATUS_END_OF_FILE); });
    EXPECT_EQ(O.Status, STATUS_END_OF_FILE);
    EXPECT_EQ(O.Information, 33u);

    // STATUS_PENDING means someone else will finish the request, so both helpers must leave the
    // IRP uncompleted.
    O = Complete([](PIRP Irp) { TarvoCompleteIrp(Irp, STATUS_PENDING, 0); });
    EXPECT_FALSE(O.Completed);
    O = Complete([](PIRP Irp) { TarvoCompleteIrpStatus(Irp, STATUS_PENDING); });
    EXPECT_FALSE(O.Completed);

    // A null IRP is accepted and ignored; returning from both calls is the whole check.
    TarvoCompleteIrp(nullptr, STATUS_SUCCESS, 0);
    TarvoCompleteIrpStatus(nullptr, STATUS_SUCCESS);
}

TEST_F(CompletionTest, CompleteAfterExceptionRules) {
    TestMount& Mount = MakeMount();
    struct Case {
        const char* Name;
        PDEVICE_OBJECT Device;
        bool Unusable;
        NTSTATUS Code;
        NTSTATUS Expected;
        bool Completed;
    };
    // The rows fix the order of the checks. A device that is not a volume gives
    // STATUS_INVALID_PARAMETER even for STATUS_PENDING, and an unusable volume turns
    // STATUS_PENDING into STATUS_NO_SUCH_DEVICE. In both cases the IRP is completed. It stays
    // pending when a usable volume gets STATUS_PENDING, and other codes pass through unchanged
    // except -1.
    const Case Cases[] = {
        {"NotAVolume", Global->DeviceObject, false, STATUS_INSUFFICIENT_RESOURCES,
         STATUS_INVALID_PARAMETER, true},
        {"NotAVolumePending", Global->DeviceObject, false, STATUS_PENDING, STATUS_INVALID_PARAMETER,
         true},
        {"NoExtension", Global->DiskFsDeviceObject, false, STATUS_INSUFFICIENT_RESOURCES,
         STATUS_INVALID_PARAMETER, true},
        {"Volume", Mount.VolumeDevice, false, STATUS_INSUFFICIENT_RESOURCES,
         STATUS_INSUFFICIENT_RESOURCES, true},
        {"Pending", Mount.VolumeDevice, false, STATUS_PENDING, STATUS_PENDING, false},
        {"UnusableVolume", Mount.VolumeDevice, true, STATUS_PENDING, STATUS_NO_SUCH_DEVICE, true},
        // The IRP gets STATUS_INVALID_PARAMETER for -1, and so does the caller.
        {"MinusOne", Mount.VolumeDevice, false, (NTSTATUS)0xFFFFFFFFu, STATUS_INVALID_PARAMETER,
         true},
    };
    for (const Case& C : Cases) {
        if (C.Unusable) {
            InterlockedOr(&Mount.Vcb->Flags, TARVO_VCB_UNMOUNT_PENDING);
        }
        NTSTATUS Returned = 0;
        IrpOutcome O = Complete(
            [&](PIRP Irp) { Returned = TarvoCompleteAfterException(C.Device, Irp, C.Code); });
        // The returned status is checked for pending IRPs too; the recorded one is compared
        // further down just for completed IRPs, since a pending one carries the helper's
        // STATUS_CANCELLED.
        EXPECT_EQ(Returned, C.Expected) << C.Name;
        EXPECT_EQ(O.Completed, C.Completed) << C.Name;
        if (C.Completed) {
            EXPECT_EQ(O.Status, C.Expected) << C.Name;
            EXPECT_EQ(O.Information, 0u) << C.Name;
        }
        // Clearing the flag after each pass, set or not, gives the next row a usable volume again;
        // "MinusOne" follows the unusable case and depends on it.
        InterlockedAnd(&Mount.Vcb->Flags, ~TARVO_VCB_UNMOUNT_PENDING);
    }
    // Without an IRP there is nothing to complete, and the error is reported through the return
    // value, even for STATUS_SUCCESS.
    EXPECT_EQ(TarvoCompleteAfterException(Mount.VolumeDevice, nullptr, STATUS_SUCCESS),
              STATUS_INVALID_PARAMETER);
}

TEST_F(CompletionTest, ExceptionFilterReportsAndAcceptsExpectedStatuses) {
    struct Case {
        NTSTATUS Code;
        LONG Disposition;
    };
    // Access violations and misaligned accesses are passed on to outer handlers; the two other
    // statuses run the handler. The report is expected in all four cases, so the disposition does
    // not decide whether it is printed.
    const Case Cases[] = {
        {STATUS_INSUFFICIENT_RESOURCES, EXCEPTION_EXECUTE_HANDLER},
        {STATUS_INVALID_USER_BUFFER, EXCEPTION_EXECUTE_HANDLER},
        {STATUS_ACCESS_VIOLATION, EXCEPTION_CONTINUE_SEARCH},
        {STATUS_DATATYPE_MISALIGNMENT, EXCEPTION_CONTINUE_SEARCH},
    };
    for (const Case& C : Cases) {
        // The output is compared as a whole, so lines from an earlier pass must be gone.
        hosted::debugger::Clear();
        EXCEPTION_RECORD Record{};
        Record.ExceptionCode = C.Code;
        CONTEXT Context{};
        EXCEPTION_POINTERS Pointers{&Record, &Context};
        EXPECT_EQ(TarvoExceptionFilter(&Pointers), C.Disposition);

        char Code[64], Addresses[64];
        // The text has to match the filter's output letter by letter. The code is printed in
        // lower-case hex: STATUS_ACCESS_VIOLATION gives "c0000005h". With eight digits the line is
        // 46 characters long and fits the buffer of 64.
        snprintf(Code, sizeof(Code), "Exception happends in Tarvo (code %xh):\n", (unsigned)C.Code);
        // The second line holds two debugger commands, one for the exception record and one for
        // the context, with each address padded to 16 upper-case digits. They are the addresses of
        // the locals above, so the filter must print the pointers it was given.
        snprintf(Addresses, sizeof(Addresses), ".exr %016llX;.cxr %016llX;\n",
                 (unsigned long long)(ULONG_PTR)&Record, (unsigned long long)(ULONG_PTR)&Context);
        // The report is framed by two identical lines of 61 hyphens and a newline.
        std::string Hyphens(61, '-');
        Hyphens += "\n";
        std::vector<std::string> Expected = {Hyphens, Code, Addresses, Hyphens};
        EXPECT_EQ(DebuggerLines(), Expected);
    }
}

// ---------------------------------------------------------------------------
// The device tests.

TEST_F(DispatchTest, UnusableDeviceTests) {
    TestMount& Mount = MakeMount();
    // "Gone" and "unusable" are separate questions: a null device and one without an extension
    // count as gone, yet the unusable test below says false for both. Code that needs both
    // conditions can't rely on one of them.
    EXPECT_TRUE(TarvoIsDeviceGone(nullptr));
    EXPECT_TRUE(TarvoIsDeviceGone(Global->DiskFsDeviceObject));
    EXPECT_FALSE(TarvoIsDeviceGone(Global->DeviceObject));
    EXPECT_FALSE(TarvoIsDeviceGone(Mount.DiskDevice));
    EXPECT_FALSE(TarvoIsDeviceGone(Mount.VolumeDevice));

    EXPECT_FALSE(TarvoIsDeviceUnusable(nullptr));
    EXPECT_FALSE(TarvoIsDeviceUnusable(Global->DiskFsDeviceObject));
    EXPECT_FALSE(TarvoIsDeviceUnusable(Global->DeviceObject));
    EXPECT_FALSE(TarvoIsDeviceUnusable(Mount.DiskDevice));
    EXPECT_FALSE(TarvoIsDeviceUnusable(Mount.VolumeDevice));

    EXPECT_FALSE(TarvoIsVolumeUnusable(nullptr));
    // Passing a DCB where a VCB is expected must give false, so the function has to look at the
    // block's type before it reads VCB fields.
    EXPECT_FALSE(TarvoIsVolumeUnusable((PVCB)Mount.Dcb));
    EXPECT_FALSE(TarvoIsVolumeUnusable(Mount.Vcb));

    // A releasing DCB makes its VCB unusable before the VCB's own flag is set.
    InterlockedOr(&Mount.Dcb->Flags, TARVO_DCB_RELEASING);
    EXPECT_TRUE(TarvoIsDeviceGone(Mount.DiskDevice));
    EXPECT_TRUE(TarvoIsVolumeUnusable(Mount.Vcb));
    EXPECT_TRUE(TarvoIsDeviceUnusable(Mount.VolumeDevice));
    EXPECT_FALSE(TarvoIsDeviceGone(Mount.VolumeDevice));
    // Each block clears the flag it set, so that the next one starts from a usable mount and tests
    // one cause at a time.
    InterlockedAnd(&Mount.Dcb->Flags, ~TARVO_DCB_RELEASING);

    // A device the driver is deleting is gone, and only that device.
    InterlockedOr(&Mount.Vcb->Flags, TARVO_VCB_DEVICE_DELETED);
    EXPECT_TRUE(TarvoIsDeviceGone(Mount.VolumeDevice));
    EXPECT_TRUE(TarvoIsDeviceUnusable(Mount.VolumeDevice));
    EXPECT_FALSE(TarvoIsDeviceGone(Mount.DiskDevice));
    InterlockedAnd(&Mount.Vcb->Flags, ~TARVO_VCB_DEVICE_DELETED);
    InterlockedOr(&Mount.Dcb->Flags, TARVO_DCB_DEVICE_DELETED);
    EXPECT_TRUE(TarvoIsDeviceGone(Mount.DiskDevice));
    EXPECT_TRUE(TarvoIsVolumeUnusable(Mount.Vcb));
    EXPECT_FALSE(TarvoIsDeviceGone(Mount.VolumeDevice));
    InterlockedAnd(&Mount.Dcb->Flags, ~TARVO_DCB_DEVICE_DELETED);

    // Once unload begins, every device of the driver is gone.
    EXPECT_FALSE(TarvoIsDeviceGone(Global->DeviceObject));
    InterlockedOr(&Global->Flags, TARVO_GLOBAL_UNLOADING);
    // A single flag on the global block covers the global, disk and volume devices, though no flag
    // of their own is set.
    for (PDEVICE_OBJECT Device : {Global->DeviceObject, Mount.DiskDevice, Mount.VolumeDevice}) {
        EXPECT_TRUE(TarvoIsDeviceGone(Device));
    }
    InterlockedAnd(&Global->Flags, ~TARVO_GLOBAL_UNLOADING);

    // The disk device leads to its volume.
    InterlockedOr(&Mount.Vcb->Flags, TARVO_VCB_UNMOUNT_PENDING);
    // An unmount pending on the VCB makes the disk device unusable as well, but does not make it
    // gone: that depends on the disk's own flags.
    EXPECT_TRUE(TarvoIsDeviceUnusable(Mount.DiskDevice));
    EXPECT_FALSE(TarvoIsDeviceGone(Mount.DiskDevice));
    InterlockedAnd(&Mount.Vcb->Flags, ~TARVO_VCB_UNMOUNT_PENDING);
}

TEST_F(DispatchTest, VolumeStillMounted) {
    TestMount& Mount = MakeMount();
    // The pointer is saved because the test replaces it with null and then with a VPB on its own
    // stack.
    PVPB SavedVpb = Mount.DiskDevice->Vpb;
    VPB Vpb{};

    // With no VPB to consult, the VCB's mounted flag decides alone, and the disk device gives the
    // same answer as the volume.
    Mount.DiskDevice->Vpb = nullptr;
    EXPECT_TRUE(TarvoIsVolumeStillMounted(Mount.VolumeDevice));
    EXPECT_TRUE(TarvoIsVolumeStillMounted(Mount.DiskDevice));

    // Once a VPB is present it must agree: its flags are still zero here, so the volume no longer
    // counts as mounted although the VCB flag is set.
    Mount.DiskDevice->Vpb = &Vpb;
    EXPECT_FALSE(TarvoIsVolumeStillMounted(Mount.VolumeDevice));
    Vpb.Flags = VPB_MOUNTED;
    EXPECT_TRUE(TarvoIsVolumeStillMounted(Mount.VolumeDevice));

    // The reverse case: the VPB still says mounted but the VCB does not, and the answer is false.
    // Both are needed when there is a VPB.
    InterlockedAnd(&Mount.Vcb->Flags, ~TARVO_VCB_MOUNTED);
    EXPECT_FALSE(TarvoIsVolumeStillMounted(Mount.VolumeDevice));
    // Vpb is a local, so the disk device must not keep pointing at it after the test returns.
    Mount.DiskDevice->Vpb = SavedVpb;

    EXPECT_FALSE(TarvoIsVolumeStillMounted(nullptr));
    EXPECT_FALSE(TarvoIsVolumeStillMounted(Global->DeviceObject));
    // From the disk device the volume is found through this pointer, and a disk without a volume
    // has to answer false instead of following null. The link is restored right after the check.
    Mount.Dcb->Vcb = nullptr;
    EXPECT_FALSE(TarvoIsVolumeStillMounted(Mount.DiskDevice));
    Mount.Dcb->Vcb = Mount.Vcb;
}

} // namespace
} // namespace tarvo_test

// The fault-injection sites of the I/O manager: each makes its call fail
// the way a caller must handle, with the status it was given where the
// call returns one.
#include "hosted/fault.h"
#include "io_fixture.h"

namespace {

// Arms a named fault site with FailNth, makes the call that passes through it, and checks both the
// status returned and that nothing half-made stays behind. The base fixture supplies the loaded
// driver and the process. Faults are global to the run, so TearDown resets them before the base
// class unloads and shuts down, which would otherwise run with failures still armed.
class IoFaultTest : public IoTest {
  protected:
    void TearDown() override {
        hosted::fault::Reset();
        IoTest::TearDown();
    }
};

TEST_F(IoFaultTest, DeviceCreationSitesFailWithTheGivenStatus) {
    struct Case {
        const char* Site;
        bool Secure;
    } Cases[] = {{"IoCreateDevice", false}, {"IoCreateDeviceSecure", true}};
    UNICODE_STRING Sddl = RTL_CONSTANT_STRING(u"D:P(A;;GA;;;SY)");
    for (const Case& C : Cases) {
        // Clears what the previous row armed; the call count is read only after that, so exactly
        // one more call is expected.
        hosted::fault::Reset();
        ULONG Before = hosted::fault::Calls(C.Site);
        hosted::fault::FailNth(C.Site, 1, STATUS_INSUFFICIENT_RESOURCES);
        PDEVICE_OBJECT Device = reinterpret_cast<PDEVICE_OBJECT>(1);
        NTSTATUS Status =
            C.Secure ? IoCreateDeviceSecure(Driver, 8, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                            &Sddl, nullptr, &Device)
                     : IoCreateDevice(Driver, 8, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Device);
        EXPECT_EQ(Status, STATUS_INSUFFICIENT_RESOURCES) << C.Site;
        EXPECT_EQ(hosted::fault::Calls(C.Site), Before + 1) << C.Site;
    }
    // DeviceObject heads the driver's device list and new devices are linked in front, so an
    // unchanged head means neither failed call left a device.
    EXPECT_EQ(Driver->DeviceObject, iotest::TheState().Device); // nothing new linked
}

TEST_F(IoFaultTest, SymbolicLinkSiteFails) {
    hosted::fault::FailNth("IoCreateSymbolicLink", 1, STATUS_OBJECT_NAME_COLLISION);
    UNICODE_STRING Link = RTL_CONSTANT_STRING(u"\\??\\Another");
    UNICODE_STRING Target = RTL_CONSTANT_STRING(u"\\Device\\IoTest");
    EXPECT_EQ(IoCreateSymbolicLink(&Link, &Target), STATUS_OBJECT_NAME_COLLISION);
    HANDLE Handle = nullptr;
    // The failed call must not leave the name behind, so opening through it finds nothing.
    EXPECT_EQ(Open(&Handle, u"\\??\\Another"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoFaultTest, FailedIrpAllocationFailsTheCall) {
    HANDLE Handle = OpenOrFail();
    hosted::fault::FailNth("IoAllocateIrp", 1, STATUS_INSUFFICIENT_RESOURCES);
    IO_STATUS_BLOCK Iosb = {};
    UCHAR Byte = 0;
    EXPECT_EQ(Control(Handle, iotest::IoctlEcho, &Byte, 1, &Byte, 1, &Iosb),
              STATUS_INSUFFICIENT_RESOURCES);
    // Closing never fails for want of an IRP.
    hosted::fault::FailNth("IoAllocateIrp", 1, STATUS_INSUFFICIENT_RESOURCES, 100);
    EXPECT_EQ(Close(Handle), STATUS_SUCCESS);
    // The driver still received its close request although IRP allocation was set to fail.
    EXPECT_EQ(iotest::TheState().Closes, 1);
}

TEST_F(IoFaultTest, FailedMdlAllocationFailsADirectCall) {
    HANDLE Handle = OpenOrFail();
    hosted::fault::FailNth("IoAllocateMdl", 1, STATUS_INSUFFICIENT_RESOURCES);
    UCHAR Out[8];
    IO_STATUS_BLOCK Iosb = {};
    EXPECT_EQ(Control(Handle, iotest::IoctlFillDirect, nullptr, 0, Out, sizeof(Out), &Iosb),
              STATUS_INSUFFICIENT_RESOURCES);
    // The same call succeeds now without a reset, because the armed failure applied to the first
    // allocation only.
    EXPECT_EQ(Control(Handle, iotest::IoctlFillDirect, nullptr, 0, Out, sizeof(Out), &Iosb),
              STATUS_SUCCESS);
    Close(Handle);
}

} // namespace

// Lifetimes of drivers, devices and file objects: loading and unloading a
// driver leaves nothing; unset majors get the default refusal; cleanup goes
// out when the last handle closes and close when the last reference goes
// (also for a file object that never had a handle of the caller's); opens
// find devices through links and hand the rest of the name to the driver;
// a deleted device goes only once its last open is closed.
#include <thread>

#include "hosted/object.h"
#include "io_fixture.h"

namespace {

using iotest::TheState;

class LifecycleTest : public IoTest {};

TEST_F(LifecycleTest, LoadedDriverIsNamedAndUnloadLeavesNothing) {
    UNICODE_STRING Name = RTL_CONSTANT_STRING(u"\\Driver\\IoTest");
    PVOID Found = nullptr;
    ASSERT_EQ(hosted::ob::LookupName(&Name, &Found), STATUS_SUCCESS);
    EXPECT_EQ(Found, static_cast<PVOID>(Driver));
    // The lookup handed out a reference; it is given back before the unload, so that it cannot
    // keep the driver object alive.
    ObDereferenceObject(Found);
    EXPECT_EQ(Driver->DeviceObject, TheState().Device);
    // The I/O manager clears this flag for devices made in DriverEntry once the entry has
    // succeeded. Devices made later must have it cleared by their maker, as the mount tests do.
    EXPECT_FALSE(TheState().Device->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(hosted::UnloadDriver(Driver), STATUS_SUCCESS);
    // The object is gone after the unload, so the fixture must not keep a pointer to it.
    Driver = nullptr;
    EXPECT_EQ(hosted::ob::LookupName(&Name, &Found), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(LifecycleTest, FailingDriverEntryLeavesNothing) {
    PDRIVER_OBJECT Failed = nullptr;
    auto Entry = [](PDRIVER_OBJECT, PUNICODE_STRING) -> NTSTATUS { return STATUS_NO_MEMORY; };
    // The entry's own status comes back to the loader's caller, and the output pointer stays null.
    EXPECT_EQ(hosted::LoadDriver(u"Broken", Entry, &Failed), STATUS_NO_MEMORY);
    EXPECT_EQ(Failed, nullptr);
}

TEST_F(LifecycleTest, UnsetMajorFunctionsAreRefused) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {};
    // Handles are looked up in the current process, so the write and the NtClose below both run
    // attached to App, whose handle this is.
    hosted::ps::Attach As(App);
    UCHAR Data[4] = {};
    LARGE_INTEGER Offset = {};
    // The shutdown slot stands in for a major the driver left unset. Copying it over the write
    // slot sends the write to the default routine, which completes it with
    // STATUS_INVALID_DEVICE_REQUEST.
    Driver->MajorFunction[IRP_MJ_WRITE] = Driver->MajorFunction[IRP_MJ_SHUTDOWN];
    EXPECT_EQ(
        NtWriteFile(Handle, nullptr, nullptr, nullptr, &Iosb, Data, sizeof(Data), &Offset, nullptr),
        STATUS_INVALID_DEVICE_REQUEST);
    NtClose(Handle);
}

TEST_F(LifecycleTest, CleanupOnLastHandleAndCloseOnLastReference) {
    HANDLE Handle = OpenOrFail();
    EXPECT_EQ(TheState().Creates, 1);
    PVOID File = nullptr;
    {
        hosted::ps::Attach As(App);
        // A second reference to the file object, with no handle behind it, lets the test tell the
        // end of the last handle from the end of the last reference.
        ASSERT_EQ(
            ObReferenceObjectByHandle(Handle, 0, *IoFileObjectType, KernelMode, &File, nullptr),
            STATUS_SUCCESS);
    }
    // The device counts open file objects, not the references to them: one handle and one pointer
    // to the same file still make 1.
    EXPECT_EQ(TheState().Device->ReferenceCount, 1);
    EXPECT_EQ(Close(Handle), STATUS_SUCCESS);
    EXPECT_EQ(TheState().Cleanups, 1);
    EXPECT_EQ(TheState().Closes, 0);
    // With the handle gone this is the last reference, so dropping it sends the close and takes
    // the device's count to 0.
    ObDereferenceObject(File);
    EXPECT_EQ(TheState().Closes, 1);
    EXPECT_EQ(TheState().Device->ReferenceCount, 0);
    EXPECT_EQ(TheState().LastStack.MajorFunction, IRP_MJ_CLOSE);
}

TEST_F(LifecycleTest, DeviceObjectPointerOpensAndItsReferenceCloses) {
    UNICODE_STRING Name = RTL_CONSTANT_STRING(u"\\??\\IoTest");
    PFILE_OBJECT File = nullptr;
    PDEVICE_OBJECT Device = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&Name, FILE_READ_ATTRIBUTES, &File, &Device),
              STATUS_SUCCESS);
    EXPECT_EQ(Device, TheState().Device);
    EXPECT_EQ(TheState().Creates, 1);
    EXPECT_EQ(TheState().LastRequestorMode, KernelMode);
    EXPECT_EQ(TheState().Cleanups, 1); // its handle is gone already
    EXPECT_EQ(TheState().Closes, 0);
    // The caller owns a reference to the file object, not to the device. Releasing the file is
    // what ends the open.
    ObDereferenceObject(File);
    EXPECT_EQ(TheState().Closes, 1);
}

TEST_F(LifecycleTest, OpensResolveLinksAndPassTheRestOfTheName) {
    struct Case {
        const char16_t* Name;
        NTSTATUS Expected;
        // The part of the name left over once the device is found, or nullptr when the open must
        // fail without reaching the driver.
        const char16_t* FileName;
    } Cases[] = {
        {u"\\Device\\IoTest", STATUS_SUCCESS, u""},
        {u"\\??\\IoTest\\dir\\file.txt", STATUS_SUCCESS, u"\\dir\\file.txt"},
        {u"\\DosDevices\\Global\\IoTest\\x", STATUS_SUCCESS, u"\\x"},
        {u"\\Device\\NoSuchDevice", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {u"relative\\name", STATUS_OBJECT_PATH_SYNTAX_BAD, nullptr},
    };
    for (const Case& C : Cases) {
        // The mark is not empty because the first case expects an empty name. Without it, a create
        // with no remaining name would look the same as no create at all.
        TheState().LastFileName = u"unset";
        HANDLE Handle = nullptr;
        // Links are followed until a device is met. The third name passes through Global and the
        // IoTest link to the device, which leaves "\x" for the driver.
        EXPECT_EQ(Open(&Handle, C.Name), C.Expected);
        if (C.FileName != nullptr) {
            EXPECT_EQ(TheState().LastFileName, C.FileName);
            Close(Handle);
        } else {
            EXPECT_EQ(TheState().LastFileName, u"unset");
        }
    }
}

TEST_F(LifecycleTest, BadOpenParametersAreRefusedBeforeTheDriver) {
    // Each row breaks one rule on create options: synchronous modes need SYNCHRONIZE access
    // because the caller waits on the file object, the two modes exclude each other, and so do the
    // two directory options.
    struct Case {
        const char* Name;
        ACCESS_MASK Access;
        ULONG Options;
    } Cases[] = {
        {"synchronous without SYNCHRONIZE", GENERIC_READ, FILE_SYNCHRONOUS_IO_NONALERT},
        {"both synchronous modes", GENERIC_READ | SYNCHRONIZE,
         FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT},
        {"directory and non-directory", GENERIC_READ,
         FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE},
        {"unknown option", GENERIC_READ, 0x40000000},
    };
    for (const Case& C : Cases) {
        HANDLE Handle = nullptr;
        EXPECT_EQ(Open(&Handle, u"\\Device\\IoTest", C.Access, C.Options), STATUS_INVALID_PARAMETER)
            << C.Name;
    }
    // The counter covers all the rows above, so one create that slipped through to the driver
    // fails the test.
    EXPECT_EQ(TheState().Creates, 0);
}

TEST_F(LifecycleTest, DeletedDeviceGoesWithItsLastOpen) {
    HANDLE Handle = OpenOrFail();
    PDEVICE_OBJECT Device = TheState().Device;
    // This reference keeps the device's memory readable after its last close, for the checks that
    // follow; it is dropped once the driver's list has been seen empty.
    ObReferenceObject(Device);
    IoDeleteDevice(Device);
    EXPECT_TRUE(Device->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING);
    HANDLE Second = nullptr;
    // The name goes at the delete, not at the last close, so a new open fails while the old handle
    // still works.
    EXPECT_EQ(Open(&Second), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Driver->DeviceObject, Device); // still counted by the open handle
    Close(Handle);
    EXPECT_EQ(Driver->DeviceObject, nullptr);
    ObDereferenceObject(Device);
    TheState().LeakDeviceAtUnload = true; // it is gone already
}

TEST_F(LifecycleTest, RelatedDeviceIsTheTopOfTheStack) {
    PDEVICE_OBJECT Filter = nullptr;
    ASSERT_EQ(IoCreateDevice(Driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Filter),
              STATUS_SUCCESS);
    // The call returns the device that was on top before, which is the one the filter now sits on.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(Filter, TheState().Device), TheState().Device);
    // A device's stack size is that of the device below plus one: 1 for the test device, 2 for the
    // filter.
    EXPECT_EQ(Filter->StackSize, 2);
    HANDLE Handle = OpenOrFail();
    PVOID File = nullptr;
    {
        hosted::ps::Attach As(App);
        ASSERT_EQ(
            ObReferenceObjectByHandle(Handle, 0, *IoFileObjectType, KernelMode, &File, nullptr),
            STATUS_SUCCESS);
    }
    EXPECT_EQ(IoGetRelatedDeviceObject(static_cast<PFILE_OBJECT>(File)), Filter);
    EXPECT_EQ(TheState().LastStack.DeviceObject, Filter); // the create went to the top
    PDEVICE_OBJECT Lower = IoGetLowerDeviceObject(Filter);
    EXPECT_EQ(Lower, TheState().Device);
    // IoGetLowerDeviceObject returns its device referenced, so the test must release it.
    ObDereferenceObject(Lower);
    ObDereferenceObject(File);
    // The file is closed while the filter is still attached, so its cleanup and close go down the
    // same stack as its create.
    Close(Handle);
    // IoDetachDevice takes the lower device, not the filter. The filter must be off the stack
    // before it is deleted.
    IoDetachDevice(TheState().Device);
    IoDeleteDevice(Filter);
}

TEST_F(LifecycleTest, TopLevelIrpIsPerThread) {
    // This is one of the small constants that may stand where a top-level IRP pointer does. It is
    // only stored and compared here, never followed.
    PIRP Mine = reinterpret_cast<PIRP>(FSRTL_FSP_TOP_LEVEL_IRP);
    IoSetTopLevelIrp(Mine);
    // Starting from Mine means that only the other thread's own read can turn this into null.
    PIRP SeenElsewhere = Mine;
    std::thread Other([&] { SeenElsewhere = IoGetTopLevelIrp(); });
    Other.join();
    EXPECT_EQ(SeenElsewhere, nullptr);
    EXPECT_EQ(IoGetTopLevelIrp(), Mine);
    // The value stays with the thread, and later tests may run on it, so it is set back.
    IoSetTopLevelIrp(nullptr);
}

} // namespace

namespace {

class IoHandleTest : public IoTest {};

TEST_F(IoHandleTest, UserProcessCannotNameKernelHandles) {
    UNICODE_STRING Name = RTL_CONSTANT_STRING(u"\\Device\\IoTest");
    OBJECT_ATTRIBUTES Attributes;
    // OBJ_KERNEL_HANDLE puts the handle in the kernel's table, out of reach of App, as which
    // Control and Close make their calls.
    InitializeObjectAttributes(&Attributes, &Name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK Iosb;
    HANDLE Kernel = nullptr;
    ASSERT_EQ(ZwOpenFile(&Kernel, GENERIC_READ, &Attributes, &Iosb, 0, 0), STATUS_SUCCESS);
    IO_STATUS_BLOCK ControlIosb = {};
    EXPECT_EQ(Control(Kernel, iotest::IoctlEcho, nullptr, 0, nullptr, 0, &ControlIosb),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(Close(Kernel), STATUS_INVALID_HANDLE);
    // The refused close left the handle open, so the kernel can still close it and must.
    EXPECT_EQ(ZwClose(Kernel), STATUS_SUCCESS);
}

TEST_F(IoHandleTest, SystemProcessUsesTheNativeCallsWithItsOwnHandles) {
    UNICODE_STRING Name = RTL_CONSTANT_STRING(u"\\Device\\IoTest");
    OBJECT_ATTRIBUTES Attributes;
    // There is no OBJ_KERNEL_HANDLE and no attach to App: the handle goes into the table of the
    // process the test itself runs in, and the Nt calls below find it there.
    InitializeObjectAttributes(&Attributes, &Name, 0, nullptr, nullptr);
    IO_STATUS_BLOCK Iosb;
    HANDLE Handle = nullptr;
    // A synchronous open makes the control call return only when it is done, so Byte and Iosb on
    // the stack outlive the request.
    ASSERT_EQ(NtOpenFile(&Handle, GENERIC_READ | SYNCHRONIZE, &Attributes, &Iosb, 0,
                         FILE_SYNCHRONOUS_IO_NONALERT),
              STATUS_SUCCESS);
    UCHAR Byte = 5;
    EXPECT_EQ(NtDeviceIoControlFile(Handle, nullptr, nullptr, nullptr, &Iosb, iotest::IoctlEcho,
                                    &Byte, 1, &Byte, 1),
              STATUS_SUCCESS);
    EXPECT_EQ(NtClose(Handle), STATUS_SUCCESS);
    EXPECT_EQ(iotest::TheState().Closes, 1);
}

} // namespace

// The global control device as a user process sees it: opened through its
// link under its security descriptor, answering its own control, refusing
// the others, and turning short, missing or bogus buffers into error
// statuses without touching the driver's state.
#include "channel/protocol.h"
#include "core_fixture.h"
#include "hosted/process.h"
#include "hosted/security.h"
#include "hosted/user.h"

namespace tarvo_test {
namespace {

// The helpers attach to App for the length of a call, so the device is opened with the app's token
// and the handle lives in its handle table; a handle from Open therefore has to be closed through
// Close.
class GlobalDeviceTest : public CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        App = hosted::ps::CreateProcess("app");
    }
    void TearDown() override {
        hosted::ps::TerminateProcess(App);
        hosted::ps::ReleaseProcess(App);
        CoreTest::TearDown();
    }

    NTSTATUS Open(ACCESS_MASK Access, HANDLE* Handle) {
        hosted::ps::Attach As(App);
        UNICODE_STRING Name;
        RtlInitUnicodeString(&Name, TARVO_GLOBAL_DEVICE_LINK);
        OBJECT_ATTRIBUTES Attributes;
        InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK Iosb{};
        // SYNCHRONIZE is added because NtCreateFile refuses a synchronous handle without it. A
        // synchronous handle also lets Control return the final status of a request rather than
        // STATUS_PENDING.
        return NtCreateFile(Handle, Access | SYNCHRONIZE, &Attributes, &Iosb, nullptr, 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                            FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    }
    NTSTATUS Control(HANDLE Handle, ULONG Code, PVOID Input, ULONG InputLength) {
        hosted::ps::Attach As(App);
        IO_STATUS_BLOCK Iosb{};
        return NtDeviceIoControlFile(Handle, nullptr, nullptr, nullptr, &Iosb, Code, Input,
                                     InputLength, nullptr, 0);
    }
    void Close(HANDLE Handle) {
        hosted::ps::Attach As(App);
        EXPECT_EQ(NtClose(Handle), STATUS_SUCCESS);
    }

    PEPROCESS App = nullptr;
};

TEST_F(GlobalDeviceTest, ControlsWithGoodAndBadBuffers) {
    HANDLE Handle = nullptr;
    ASSERT_EQ(Open(GENERIC_READ | GENERIC_WRITE, &Handle), STATUS_SUCCESS);

    ULONG Level = 9;
    struct Case {
        const char* Name;
        ULONG Code;
        PVOID Input;
        ULONG Length;
        NTSTATUS Expected;
        LONG LevelAfter;
    };
    // The rows share one handle and one driver, so LevelAfter is cumulative: it is 0 until the
    // Good row stores 9, and the rows after it must leave the 9 in place. A level is a 4-byte
    // ULONG, which makes 3 the largest length that is too short. The last row uses METHOD_NEITHER,
    // where the I/O manager passes the user pointer on unchecked, so the refusal must come from
    // the control code without a read through the pointer.
    const Case Cases[] = {
        {"Short", IOCTL_SET_DEBUG_LEVEL, &Level, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"Missing", IOCTL_SET_DEBUG_LEVEL, nullptr, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"Bogus", IOCTL_SET_DEBUG_LEVEL, hosted::user::NoAccessAddress(), 4,
         STATUS_ACCESS_VIOLATION, 0},
        {"Good", IOCTL_SET_DEBUG_LEVEL, &Level, 4, STATUS_SUCCESS, 9},
        {"VolumeControl", IOCTL_EVENT_WAIT, nullptr, 0, STATUS_INVALID_PARAMETER, 9},
        {"NeitherControlBogus", CTL_CODE(0x22, 0x900, METHOD_NEITHER, FILE_ANY_ACCESS),
         hosted::user::NoAccessAddress(), 16, STATUS_INVALID_PARAMETER, 9},
    };
    for (const Case& C : Cases) {
        NTSTATUS Status = Control(Handle, C.Code, C.Input, C.Length);
        // In such a row the expected value stands for any error status, not for that exact code.
        if (C.Expected == STATUS_ACCESS_VIOLATION) {
            // The I/O manager cannot copy the input; nothing reaches the driver.
            EXPECT_TRUE(NT_ERROR(Status)) << C.Name << std::hex << " 0x" << Status;
        } else {
            EXPECT_EQ(Status, C.Expected) << C.Name;
        }
        EXPECT_EQ(DebugLevel, C.LevelAfter) << C.Name;
    }
    Close(Handle);
}

TEST_F(GlobalDeviceTest, SecurityDescriptorDecidesWhoMayWrite) {
    // Restricted code may read and execute, not write.
    hosted::se::Sid Restricted;
    ASSERT_TRUE(hosted::se::SidFromString(u"RC", Restricted));
    // RC is the SDDL alias of the restricted code SID. The token must be in place before Open,
    // because access is checked when the handle is opened.
    hosted::se::SetProcessToken(App, {hosted::se::UserSid(App), Restricted});
    HANDLE Handle = nullptr;
    EXPECT_EQ(Open(GENERIC_WRITE, &Handle), STATUS_ACCESS_DENIED);
    ASSERT_EQ(Open(GENERIC_READ, &Handle), STATUS_SUCCESS);
    Close(Handle);

    // Everyone else may read and write.
    hosted::se::ResetProcessToken(App);
    // The same process on the same path now gets write access, which shows that the refusal came
    // from the token.
    ASSERT_EQ(Open(GENERIC_READ | GENERIC_WRITE, &Handle), STATUS_SUCCESS);
    Close(Handle);
}

} // namespace
} // namespace tarvo_test

// Two address spaces: a user-mode caller's buffer that a request hands the
// driver by address is the driver's to use by that address only in the
// requester's context. Written from a system thread, from a DPC or from a
// thread of another process (a METHOD_NEITHER output filled from a
// delivery thread, a direct output written through its MDL's user address
// instead of its system address), the touch is reported with the IRP and
// the toucher; a probe from there is reported too. Through the MDL's system
// address, which maps the same pages elsewhere, the write is right anywhere
// and reaches the caller.
#include <cstring>
#include <functional>

#include "io_fixture.h"
#include "platform/guard.h"

namespace {

class AddressSpaceTest : public IoTest {
  protected:
    // Runs Work on a system thread and waits for it to end.
    static void OnSystemThread(std::function<void()> Work) {
        HANDLE Handle = nullptr;
        ASSERT_EQ(PsCreateSystemThread(
                      &Handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                      [](PVOID Context) { (*static_cast<std::function<void()>*>(Context))(); },
                      &Work),
                  STATUS_SUCCESS);
        PVOID Thread = nullptr;
        ASSERT_EQ(ObReferenceObjectByHandle(Handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                            &Thread, nullptr),
                  STATUS_SUCCESS);
        ZwClose(Handle);
        KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(Thread);
    }

    // Runs Work in a DPC and waits for it.
    static void InDpc(std::function<void()> Work) {
        struct Call {
            std::function<void()> Work;
            KEVENT Done;
        } C{std::move(Work), {}};
        KeInitializeEvent(&C.Done, NotificationEvent, FALSE);
        KDPC Dpc;
        KeInitializeDpc(
            &Dpc,
            [](PKDPC, PVOID Context, PVOID, PVOID) {
                auto* C = static_cast<Call*>(Context);
                C->Work();
                KeSetEvent(&C->Done, IO_NO_INCREMENT, FALSE);
            },
            &C);
        KeInsertQueueDpc(&Dpc, nullptr, nullptr);
        KeWaitForSingleObject(&C.Done, Executive, KernelMode, FALSE, nullptr);
    }

    // Runs Work on a thread of another process.
    void InOtherProcess(std::function<void()> Work) {
        PEPROCESS Other = hosted::ps::CreateProcess("other");
        std::thread T([&] {
            hosted::ps::Attach As(Other);
            Work();
        });
        T.join();
        hosted::ps::TerminateProcess(Other);
        hosted::ps::ReleaseProcess(Other);
    }

    // Issues Code asynchronously with a 16-byte output, has Complete finish
    // the parked request from Where, then waits for it: its final stage
    // runs here, in the requester. Returns the IRP.
    PIRP Issue(ULONG Code, UCHAR* Out, const std::function<void(std::function<void()>)>& Where,
               iotest::Through Address, UCHAR Fill) {
        HANDLE Handle = OpenOrFail();
        IO_STATUS_BLOCK Iosb = {};
        EXPECT_EQ(Control(Handle, Code, nullptr, 0, Out, 16, &Iosb), STATUS_PENDING);
        PIRP Irp = iotest::TakeParked();
        Where([&] { iotest::CompleteParkedThrough(Irp, Address, Fill); });
        {
            hosted::ps::Attach As(App);
            EXPECT_EQ(NtWaitForSingleObject(Handle, FALSE, nullptr), STATUS_SUCCESS);
        }
        EXPECT_EQ(Iosb.Status, STATUS_SUCCESS);
        Close(Handle);
        return Irp;
    }
};

std::string IrpObject(PIRP Irp) {
    char Text[48];
    snprintf(Text, sizeof(Text), "IRP %p", static_cast<void*>(Irp));
    return Text;
}

TEST_F(AddressSpaceTest, UserAddressReachedOutsideTheRequestersContextIsReported) {
    struct Where {
        const char* Name;
        std::function<void(std::function<void()>)> Run;
        const char* Toucher;
    };
    const Where Places[] = {
        {"a system thread", OnSystemThread, "in system thread "},
        {"a DPC", InDpc, "in the DPC thread "},
        {"another process", [this](std::function<void()> W) { InOtherProcess(std::move(W)); },
         "in thread "},
    };
    struct Fault {
        const char* Name;
        ULONG Code;
        iotest::Through Address;
    };
    const Fault Faults[] = {
        {"METHOD_NEITHER output through its user address", iotest::IoctlPendNeither,
         iotest::Through::UserBuffer},
        {"direct output through its MDL's user address", iotest::IoctlPendDirect,
         iotest::Through::MdlUserAddress},
    };
    for (const Where& W : Places) {
        for (const Fault& F : Faults) {
            hosted::verifier::ClearViolations();
            UCHAR Out[16] = {};
            PIRP Irp = Issue(F.Code, Out, W.Run, F.Address, 'U');
            std::vector<hosted::verifier::Violation> Seen = hosted::verifier::Violations();
            ASSERT_EQ(Seen.size(), 1u) << F.Name << " from " << W.Name;
            EXPECT_EQ(Seen[0].Call, "user buffer access");
            EXPECT_EQ(Seen[0].Object, IrpObject(Irp));
            for (const char* Part :
                 {"the user buffer of ", "(DEVICE_CONTROL on device",
                  "sent to the IRP_MJ_DEVICE_CONTROL dispatch routine iotest::DeviceControl of "
                  "\\Driver\\IoTest",
                  "by iotest::CompleteParkedThrough", W.Toucher,
                  "outside its requester's context"}) {
                EXPECT_NE(Seen[0].Text.find(Part), std::string::npos)
                    << F.Name << " from " << W.Name << ": " << Seen[0].Text;
            }
            // The access itself went on (the report is the finding).
            EXPECT_EQ(Out[15], 'U') << F.Name << " from " << W.Name;
        }
    }
    hosted::verifier::ClearViolations();
}

TEST_F(AddressSpaceTest, MdlSystemAddressIsRightFromAnyContextAndReachesTheCaller) {
    UCHAR Out[16] = {};
    Issue(iotest::IoctlPendDirect, Out, OnSystemThread, iotest::Through::MdlSystemAddress, 'S');
    EXPECT_EQ(Out[0], 'S');
    EXPECT_EQ(Out[15], 'S');
    // The system address is another mapping of the pages, not the user one.
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {};
    UCHAR Direct[8] = {};
    ASSERT_EQ(Control(Handle, iotest::IoctlPendDirect, nullptr, 0, Direct, sizeof(Direct), &Iosb),
              STATUS_PENDING);
    PIRP Irp = iotest::TakeParked();
    EXPECT_NE(MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority),
              MmGetMdlVirtualAddress(Irp->MdlAddress));
    iotest::CompleteParkedThrough(Irp, iotest::Through::MdlSystemAddress, 'D');
    EXPECT_EQ(Direct[7], 'D'); // completed by the requester: finished at once
    Close(Handle);
}

TEST_F(AddressSpaceTest, ProbeOfAUserBufferFromASystemThreadIsReportedAndRaises) {
    HANDLE Handle = OpenOrFail();
    IO_STATUS_BLOCK Iosb = {};
    UCHAR Out[16] = {};
    ASSERT_EQ(Control(Handle, iotest::IoctlPendNeither, nullptr, 0, Out, sizeof(Out), &Iosb),
              STATUS_PENDING);
    PIRP Irp = iotest::TakeParked();
    NTSTATUS Probed = STATUS_SUCCESS;
    OnSystemThread([&] { Probed = iotest::ProbeParkedOutput(Irp); });
    EXPECT_EQ(Probed, STATUS_ACCESS_VIOLATION);
    std::vector<hosted::verifier::Violation> Seen = hosted::verifier::Violations();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Call, "ProbeForWrite");
    EXPECT_NE(Seen[0].Text.find("reached from system thread"), std::string::npos) << Seen[0].Text;
    hosted::verifier::ClearViolations();
    // In its requester's context the same probe passes.
    {
        hosted::ps::Attach As(App);
        EXPECT_EQ(iotest::ProbeParkedOutput(Irp), STATUS_SUCCESS);
    }
    iotest::CompleteParked(Irp, STATUS_SUCCESS);
    Close(Handle);
}

} // namespace

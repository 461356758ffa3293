// IRPs a thread keeps for reuse while the verifier's extra checks are off:
// one handed out again is as clean as a new one, of its own stack size; a
// kept IRP freed or completed again is still reported, and one never freed
// is still listed; IRPs kept by a thread that ends go with it.
#include <thread>

#include "io_fixture.h"

namespace {

class KeptIrpsTest : public IoTest {
  protected:
    void SetUp() override {
        IoTest::SetUp();
        hosted::verifier::SetExtraChecks(false);
    }
    void TearDown() override {
        hosted::verifier::SetExtraChecks(true);
        IoTest::TearDown();
    }
};

NTSTATUS Never(PDEVICE_OBJECT, PIRP, PVOID) {
    return STATUS_SUCCESS;
}

// Leaves marks in every part of an IRP a driver may write.
void Scribble(PIRP Irp) {
    Irp->Flags = IRP_BUFFERED_IO | IRP_INPUT_OPERATION;
    Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    Irp->IoStatus.Information = 99;
    Irp->UserBuffer = Irp;
    Irp->AssociatedIrp.SystemBuffer = Irp;
    Irp->Cancel = TRUE;
    Irp->PendingReturned = TRUE;
    PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
    Next->MajorFunction = IRP_MJ_WRITE;
    Next->Parameters.Write.Length = 4096;
    IoSetCompletionRoutine(Irp, Never, Irp, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(Irp);
}

// What a new IRP of StackSize locations looks like.
void ExpectClean(PIRP Irp, CCHAR StackSize) {
    ASSERT_NE(Irp, nullptr);
    EXPECT_EQ(Irp->Type, IO_TYPE_IRP);
    EXPECT_EQ(Irp->StackCount, StackSize);
    EXPECT_EQ(Irp->CurrentLocation, StackSize + 1);
    EXPECT_EQ(Irp->Size, IoSizeOfIrp(StackSize));
    EXPECT_EQ(Irp->Flags, 0u);
    EXPECT_EQ(Irp->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(Irp->IoStatus.Information, 0u);
    EXPECT_EQ(Irp->UserBuffer, nullptr);
    EXPECT_EQ(Irp->AssociatedIrp.SystemBuffer, nullptr);
    EXPECT_FALSE(Irp->Cancel);
    EXPECT_FALSE(Irp->PendingReturned);
    EXPECT_EQ(IoGetRequestorProcess(Irp), nullptr);
    for (CCHAR Location = 0; Location < StackSize; ++Location) {
        PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(Irp) - Location;
        EXPECT_EQ(Stack->MajorFunction, 0);
        EXPECT_EQ(Stack->CompletionRoutine, nullptr);
        EXPECT_EQ(Stack->Control, 0);
        EXPECT_EQ(Stack->Parameters.Write.Length, 0u);
    }
}

TEST_F(KeptIrpsTest, AReusedIrpIsCleanAndOfItsOwnStackSize) {
    PIRP Irps[6];
    for (PIRP& Irp : Irps) {
        Irp = IoAllocateIrp(2, FALSE);
        ASSERT_NE(Irp, nullptr);
        Scribble(Irp);
    }
    for (PIRP Irp : Irps) {
        IoFreeIrp(Irp);
    }
    for (CCHAR StackSize : {CCHAR(2), CCHAR(3), CCHAR(2), CCHAR(1)}) {
        SCOPED_TRACE(int(StackSize));
        PIRP Irp = IoAllocateIrp(StackSize, FALSE);
        ExpectClean(Irp, StackSize);
        IoFreeIrp(Irp);
    }
}

TEST_F(KeptIrpsTest, AKeptIrpFreedAgainIsReportedAndOneNeverFreedIsListed) {
    PIRP Irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(Irp, nullptr);
    IoFreeIrp(Irp);
    IoFreeIrp(Irp);
    // Handed out again (it is the one kept) and never freed.
    PIRP Again = IoAllocateIrp(2, FALSE);
    ExpectClean(Again, 2);
    ExpectedFindings = {"IoFreeIrp", "already completed or freed", "was never completed or freed"};
}

TEST_F(KeptIrpsTest, IrpsKeptByAThreadThatEndsGoWithIt) {
    for (int Round = 0; Round < 3; ++Round) {
        std::thread([] {
            PIRP Irps[8];
            for (PIRP& Irp : Irps) {
                Irp = IoAllocateIrp(1, FALSE);
            }
            for (PIRP Irp : Irps) {
                IoFreeIrp(Irp);
            }
        }).join();
    }
    // The fixture's check finds no IRP left live; in the AddressSanitizer
    // tree a block released twice (by the thread's end and by the kernel's
    // shutdown) would stop the run.
}

} // namespace

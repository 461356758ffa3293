// The request buffer helpers: which buffer and length each major function
// and transfer method uses, probes of user-mode pointers that fail into
// NULL, and the piece-by-piece answer with its reported sizes.
#include <cstring>

#include "channel/buffer_access.h"
#include "channel/protocol.h"
#include "core_fixture.h"
#include "hosted/user.h"

namespace tarvo_test {
namespace {

// With METHOD_NEITHER the caller's raw pointers arrive in Type3InputBuffer and UserBuffer; with
// METHOD_BUFFERED one system buffer serves both directions. The tests need a code of each kind
// because the transfer method is part of the code itself.
#define IOCTL_NEITHER_CONTROL CTL_CODE(0x22, 0x900, METHOD_NEITHER, FILE_ANY_ACCESS)
#define FSCTL_NEITHER_CONTROL CTL_CODE(9, 0x900, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_BUFFERED_CONTROL CTL_CODE(0x22, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS)

// A pointer no process has as valid memory.
PVOID const BogusPointer = (PVOID)(ULONG_PTR)0x10;

// Builds IRPs by hand and passes them straight to the buffer helpers, with no dispatch routine in
// between. CoreTest still has to boot the hosted kernel first, because the IRP and MDL calls run
// on it.
class BufferAccessTest : public CoreTest {
  protected:
    // The IRPs go before the base teardown, which shuts the hosted kernel down and then expects an
    // empty verifier report. Reversing the order would call IoFreeIrp after the shutdown.
    void TearDown() override {
        for (PIRP Irp : Irps) {
            IoFreeIrp(Irp);
        }
        CoreTest::TearDown();
    }

    // An IRP standing at its first stack location, never sent anywhere.
    PIRP MakeIrp(UCHAR Major, KPROCESSOR_MODE Mode = KernelMode) {
        PIRP Irp = IoAllocateIrp(1, FALSE);
        // A new IRP stands one past its last stack location, so without this step the current
        // location would lie outside the IRP. The single location allocated is enough because
        // nothing forwards the IRP.
        IoSetNextIrpStackLocation(Irp);
        IoGetCurrentIrpStackLocation(Irp)->MajorFunction = Major;
        Irp->RequestorMode = Mode;
        // Hands the IRP to TearDown, so tests must not free what MakeIrp, MakeControl or
        // MakeAnswer return.
        Irps.push_back(Irp);
        return Irp;
    }
    PIRP MakeControl(UCHAR Major, ULONG Code, ULONG InputLength, ULONG OutputLength,
                     KPROCESSOR_MODE Mode = KernelMode) {
        PIRP Irp = MakeIrp(Major, Mode);
        PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
        // Each control major has its own member of the Parameters union. Other majors take the
        // second branch, so a read built here also carries the given lengths in the
        // DeviceIoControl fields, which the helpers are expected to ignore.
        if (Major == IRP_MJ_FILE_SYSTEM_CONTROL) {
            IrpSp->Parameters.FileSystemControl.FsControlCode = Code;
            IrpSp->Parameters.FileSystemControl.InputBufferLength = InputLength;
            IrpSp->Parameters.FileSystemControl.OutputBufferLength = OutputLength;
        } else {
            IrpSp->Parameters.DeviceIoControl.IoControlCode = Code;
            IrpSp->Parameters.DeviceIoControl.InputBufferLength = InputLength;
            IrpSp->Parameters.DeviceIoControl.OutputBufferLength = OutputLength;
        }
        return Irp;
    }
    // An answer being built in a METHOD_BUFFERED output of Length bytes.
    PIRP MakeAnswer(ULONG Length) {
        PIRP Irp = MakeControl(IRP_MJ_DEVICE_CONTROL, IOCTL_BUFFERED_CONTROL, 0, Length);
        // The fill makes zeroed, copied and untouched bytes distinguishable, also beyond Length,
        // since the array is larger than the answers the tests ask for. Output is shared, so a
        // second MakeAnswer wipes the first answer's bytes.
        memset(Output, 0xCC, sizeof(Output));
        Irp->AssociatedIrp.SystemBuffer = Output;
        return Irp;
    }

    std::vector<PIRP> Irps;
    // Output plays the system buffer and Other the caller's own pointer. They are separate arrays
    // so that comparing addresses shows which IRP field a helper picked.
    UCHAR Output[128];
    UCHAR Other[128];
};

TEST_F(BufferAccessTest, InputBufferFollowsTheTransferMethod) {
    struct Case {
        const char* Name;
        UCHAR Major;
        ULONG Code;
        bool UsesType3;
        ULONG Length;
    };
    const Case Cases[] = {
        {"BufferedDeviceControl", IRP_MJ_DEVICE_CONTROL, IOCTL_BUFFERED_CONTROL, false, 24},
        {"NeitherDeviceControl", IRP_MJ_DEVICE_CONTROL, IOCTL_NEITHER_CONTROL, true, 24},
        {"NeitherFsControl", IRP_MJ_FILE_SYSTEM_CONTROL, FSCTL_NEITHER_CONTROL, true, 24},
        {"BufferedFsControl", IRP_MJ_FILE_SYSTEM_CONTROL, FSCTL_NOTIFY_PATH, false, 24},
        {"Read", IRP_MJ_READ, 0, false, 0},
        {"SetInformation", IRP_MJ_SET_INFORMATION, 0, false, 0},
    };
    for (const Case& C : Cases) {
        // Each row stores an input length of 24, yet Read and SetInformation expect 0: the length
        // counts only for the two control majors, while the buffer still falls back to the system
        // buffer.
        PIRP Irp = MakeControl(C.Major, C.Code, 24, 0);
        Irp->AssociatedIrp.SystemBuffer = Output;
        PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
        if (C.Major == IRP_MJ_FILE_SYSTEM_CONTROL) {
            IrpSp->Parameters.FileSystemControl.Type3InputBuffer = Other;
        } else if (C.Major == IRP_MJ_DEVICE_CONTROL) {
            IrpSp->Parameters.DeviceIoControl.Type3InputBuffer = Other;
        }
        EXPECT_EQ(TarvoGetInputBuffer(Irp), C.UsesType3 ? (PVOID)Other : (PVOID)Output) << C.Name;
        EXPECT_EQ(TarvoGetInputLength(Irp), C.Length) << C.Name;
    }
}

TEST_F(BufferAccessTest, OutputBufferFollowsTheMajorAndMethod) {
    struct Case {
        const char* Name;
        UCHAR Major;
        ULONG Code;
        bool UsesUserBuffer;
    };
    const Case Cases[] = {
        {"BufferedDeviceControl", IRP_MJ_DEVICE_CONTROL, IOCTL_BUFFERED_CONTROL, false},
        {"NeitherDeviceControl", IRP_MJ_DEVICE_CONTROL, IOCTL_NEITHER_CONTROL, true},
        {"NeitherFsControl", IRP_MJ_FILE_SYSTEM_CONTROL, FSCTL_NEITHER_CONTROL, true},
        {"QueryInformation", IRP_MJ_QUERY_INFORMATION, 0, false},
        {"QueryVolume", IRP_MJ_QUERY_VOLUME_INFORMATION, 0, false},
        {"QuerySecurity", IRP_MJ_QUERY_SECURITY, 0, true},
        {"DirectoryWithoutMdl", IRP_MJ_DIRECTORY_CONTROL, 0, true},
    };
    for (const Case& C : Cases) {
        PIRP Irp = MakeControl(C.Major, C.Code, 0, 0);
        // Both candidates are set in each row, so a wrong choice shows up as the other array's
        // address and not merely as NULL. MdlAddress stays null, which is why the directory row
        // ends at UserBuffer.
        Irp->AssociatedIrp.SystemBuffer = Output;
        Irp->UserBuffer = Other;
        EXPECT_EQ(TarvoGetOutputBuffer(Irp), C.UsesUserBuffer ? (PVOID)Other : (PVOID)Output)
            << C.Name;
    }
}

TEST_F(BufferAccessTest, OutputLengthComesFromEachMajorsOwnField) {
    struct Case {
        const char* Name;
        UCHAR Major;
        // Writes the length into the field that belongs to the row's major. Read and
        // query-information keep Length at the same place in the Parameters union, so the rows
        // expecting 0 show that the major decides, not just whatever number is stored there.
        void (*Set)(PIO_STACK_LOCATION);
        ULONG Expected;
    };
    const Case Cases[] = {
        {"QueryInformation", IRP_MJ_QUERY_INFORMATION,
         [](PIO_STACK_LOCATION S) { S->Parameters.QueryFile.Length = 11; }, 11},
        {"QueryVolume", IRP_MJ_QUERY_VOLUME_INFORMATION,
         [](PIO_STACK_LOCATION S) { S->Parameters.QueryVolume.Length = 12; }, 12},
        {"Directory", IRP_MJ_DIRECTORY_CONTROL,
         [](PIO_STACK_LOCATION S) { S->Parameters.QueryDirectory.Length = 13; }, 13},
        {"FsControl", IRP_MJ_FILE_SYSTEM_CONTROL,
         [](PIO_STACK_LOCATION S) { S->Parameters.FileSystemControl.OutputBufferLength = 14; }, 14},
        {"DeviceControl", IRP_MJ_DEVICE_CONTROL,
         [](PIO_STACK_LOCATION S) { S->Parameters.DeviceIoControl.OutputBufferLength = 15; }, 15},
        {"QuerySecurity", IRP_MJ_QUERY_SECURITY,
         [](PIO_STACK_LOCATION S) { S->Parameters.QuerySecurity.Length = 16; }, 16},
        {"Read", IRP_MJ_READ, [](PIO_STACK_LOCATION S) { S->Parameters.Read.Length = 17; }, 0},
        {"SetInformation", IRP_MJ_SET_INFORMATION,
         [](PIO_STACK_LOCATION S) { S->Parameters.SetFile.Length = 18; }, 0},
    };
    for (const Case& C : Cases) {
        PIRP Irp = MakeIrp(C.Major);
        C.Set(IoGetCurrentIrpStackLocation(Irp));
        EXPECT_EQ(TarvoGetOutputLength(Irp), C.Expected) << C.Name;
    }
}

TEST_F(BufferAccessTest, DirectoryListingUsesTheSystemAddressOfItsMdl) {
    PIRP Irp = MakeIrp(IRP_MJ_DIRECTORY_CONTROL);
    // A decoy: with an MDL present, its system address must win over UserBuffer.
    Irp->UserBuffer = Other;
    PMDL Mdl = IoAllocateMdl(Output, sizeof(Output), FALSE, FALSE, nullptr);
    ASSERT_NE(Mdl, nullptr);
    // Gives the MDL the buffer's existing address as its system address, so the helper can be
    // expected to return exactly Output.
    MmBuildMdlForNonPagedPool(Mdl);
    Irp->MdlAddress = Mdl;
    EXPECT_EQ(TarvoGetOutputBuffer(Irp), (PVOID)Output);
    // The IRP lives until TearDown, so it is detached before the MDL is freed and never holds a
    // stale pointer.
    Irp->MdlAddress = nullptr;
    IoFreeMdl(Mdl);

    // An MDL over locked pages without a system mapping gets one.
    Mdl = IoAllocateMdl(Output, sizeof(Output), FALSE, FALSE, nullptr);
    ASSERT_NE(Mdl, nullptr);
    MmProbeAndLockPages(Mdl, KernelMode, IoWriteAccess);
    Irp->MdlAddress = Mdl;
    // The mapping may land at a different address than Output, so only NULL and the UserBuffer
    // decoy are ruled out.
    PVOID Mapped = TarvoGetOutputBuffer(Irp);
    EXPECT_NE(Mapped, nullptr);
    EXPECT_NE(Mapped, (PVOID)Other);
    Irp->MdlAddress = nullptr;
    // The expectations above do not stop the test, so a failed mapping reaches this point and must
    // not be unmapped. The cleanup undoes the setup in reverse: unmap, unlock, free.
    if (Mapped != nullptr) {
        MmUnmapLockedPages(Mapped, Mdl);
    }
    MmUnlockPages(Mdl);
    IoFreeMdl(Mdl);
}

TEST_F(BufferAccessTest, BogusUserPointersGiveNullAfterTheExceptionReport) {
    struct Case {
        const char* Name;
        UCHAR Major;
        ULONG Code;
        bool Input;
    };
    const Case Cases[] = {
        {"NeitherInput", IRP_MJ_DEVICE_CONTROL, IOCTL_NEITHER_CONTROL, true},
        {"NeitherFsInput", IRP_MJ_FILE_SYSTEM_CONTROL, FSCTL_NEITHER_CONTROL, true},
        {"NeitherOutput", IRP_MJ_DEVICE_CONTROL, IOCTL_NEITHER_CONTROL, false},
        {"SecurityOutput", IRP_MJ_QUERY_SECURITY, 0, false},
    };
    for (const Case& C : Cases) {
        // Each row counts its own report lines, so those of the previous row must be gone.
        hosted::debugger::Clear();
        PIRP Irp = MakeControl(C.Major, C.Code, 8, 8, UserMode);
        PIO_STACK_LOCATION IrpSp = IoGetCurrentIrpStackLocation(Irp);
        if (C.Major == IRP_MJ_QUERY_SECURITY) {
            IrpSp->Parameters.QuerySecurity.Length = 8;
        }
        // Also serves the file system control row, because both control structures keep
        // Type3InputBuffer at the same offset in the union.
        IrpSp->Parameters.DeviceIoControl.Type3InputBuffer = BogusPointer;
        Irp->UserBuffer = BogusPointer;
        // Just one helper runs per row, so the four lines counted below come from a single failed
        // probe.
        PVOID Buffer = C.Input ? TarvoGetInputBuffer(Irp) : TarvoGetOutputBuffer(Irp);
        EXPECT_EQ(Buffer, nullptr) << C.Name;
        auto Lines = DebuggerLines();
        // Stops the test on a wrong count, because Lines[1] would otherwise be read from a vector
        // that may be too short.
        ASSERT_EQ(Lines.size(), 4u) << C.Name;
        EXPECT_EQ(Lines[1], "Exception happends in Tarvo (code c0000005h):\n") << C.Name;
    }
}

TEST_F(BufferAccessTest, UserMemoryPassesItsProbeOnlyWithinItsLength) {
    // Only the first 16 bytes of the 128-byte array count as user memory. Length 17 therefore
    // fails because of this registration, not because the array ends.
    hosted::user::UserMemory Registered(Other, 16);
    struct Case {
        const char* Name;
        PVOID Pointer;
        ULONG Length;
        bool Passes;
    };
    const Case Cases[] = {
        {"Within", Other, 16, true},
        {"Empty", Other, 0, true},
        {"Beyond", Other, 17, false},
        {"NoAccess", hosted::user::NoAccessAddress(), 4, false},
    };
    for (const Case& C : Cases) {
        // The same length and pointer are used for input and output, so one IRP checks both
        // helpers.
        PIRP Irp =
            MakeControl(IRP_MJ_DEVICE_CONTROL, IOCTL_NEITHER_CONTROL, C.Length, C.Length, UserMode);
        IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.Type3InputBuffer = C.Pointer;
        Irp->UserBuffer = C.Pointer;
        EXPECT_EQ(TarvoGetInputBuffer(Irp), C.Passes ? C.Pointer : nullptr) << C.Name;
        EXPECT_EQ(TarvoGetOutputBuffer(Irp), C.Passes ? C.Pointer : nullptr) << C.Name;
    }
    // A user buffer too short for the answer still gets no more than its
    // length: the answer is refused, not written past it.
    PIRP Irp = MakeControl(IRP_MJ_DEVICE_CONTROL, IOCTL_NEITHER_CONTROL, 0, 16, UserMode);
    Irp->UserBuffer = Other;
    // The 16-byte buffer itself would pass its probe; the refusal comes from asking for 24 bytes.
    // TRUE makes the call leave those 24 in Information as the size needed.
    EXPECT_EQ(TarvoPrepareOutput(Irp, 24, TRUE), nullptr);
    EXPECT_EQ(Irp->IoStatus.Information, 24u);
}

TEST_F(BufferAccessTest, KernelCallersAndSystemBuffersAreNotProbed) {
    PIRP Irp = MakeControl(IRP_MJ_DEVICE_CONTROL, IOCTL_NEITHER_CONTROL, 8, 8, KernelMode);
    IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.Type3InputBuffer = Other;
    // Other is not registered as user memory in this test, so a probe would fail, return NULL and
    // print a report. The same holds for Output in the user-mode half.
    Irp->UserBuffer = Other;
    EXPECT_EQ(TarvoGetInputBuffer(Irp), (PVOID)Other);
    EXPECT_EQ(TarvoGetOutputBuffer(Irp), (PVOID)Other);

    // From user mode, a buffered control's system buffer is the kernel's own.
    Irp = MakeControl(IRP_MJ_DEVICE_CONTROL, IOCTL_BUFFERED_CONTROL, 8, 8, UserMode);
    Irp->AssociatedIrp.SystemBuffer = Output;
    EXPECT_EQ(TarvoGetInputBuffer(Irp), (PVOID)Output);
    EXPECT_EQ(TarvoGetOutputBuffer(Irp), (PVOID)Output);
    EXPECT_TRUE(hosted::debugger::Output().empty());
}

TEST_F(BufferAccessTest, PrepareOutputReportsTheSizeNeeded) {
    PIRP Irp = MakeAnswer(40);
    // 56 bytes do not fit in 40. With TRUE the needed 56 is reported, with FALSE Information drops
    // to 0, and neither call touches the buffer.
    EXPECT_EQ(TarvoPrepareOutput(Irp, 56, TRUE), nullptr);
    EXPECT_EQ(Irp->IoStatus.Information, 56u);
    EXPECT_EQ(TarvoPrepareOutput(Irp, 56, FALSE), nullptr);
    EXPECT_EQ(Irp->IoStatus.Information, 0u);
    EXPECT_EQ(Output[0], 0xCC);

    // An exact fit succeeds: bytes 0 to 39 are zeroed, byte 40 keeps its fill, and Information
    // becomes 40 even though FALSE was passed.
    EXPECT_EQ(TarvoPrepareOutput(Irp, 40, FALSE), (PVOID)Output);
    EXPECT_EQ(Irp->IoStatus.Information, 40u);
    EXPECT_EQ(Output[0], 0);
    EXPECT_EQ(Output[39], 0);
    EXPECT_EQ(Output[40], 0xCC);

    // No buffer at all: nothing is reported.
    Irp->AssociatedIrp.SystemBuffer = nullptr;
    // 3 is neither 0 nor the requested 8, so either kind of report would be noticed.
    Irp->IoStatus.Information = 3;
    EXPECT_EQ(TarvoPrepareOutput(Irp, 8, TRUE), nullptr);
    EXPECT_EQ(Irp->IoStatus.Information, 3u);
}

TEST_F(BufferAccessTest, AppendZeroesGrowsTheAnswer) {
    PIRP Irp = MakeAnswer(16);
    // Information doubles as the append position: 10 bytes are in use, and 6 more fill the 16-byte
    // buffer exactly.
    Irp->IoStatus.Information = 10;
    EXPECT_TRUE(TarvoAppendZeroes(Irp, 6, FALSE));
    EXPECT_EQ(Irp->IoStatus.Information, 16u);
    EXPECT_EQ(Output[9], 0xCC);
    EXPECT_EQ(Output[10], 0);
    EXPECT_EQ(Output[15], 0);
    EXPECT_EQ(Output[16], 0xCC);

    EXPECT_FALSE(TarvoAppendZeroes(Irp, 1, FALSE));
    EXPECT_EQ(Irp->IoStatus.Information, 16u);
    // The refused append still reports 16 + 4 = 20, so Information can exceed the buffer
    // afterwards. Later appends must not take it for the number of bytes really present.
    EXPECT_FALSE(TarvoAppendZeroes(Irp, 4, TRUE));
    EXPECT_EQ(Irp->IoStatus.Information, 20u);
    EXPECT_EQ(Output[16], 0xCC);
}

TEST_F(BufferAccessTest, AppendStringCopiesWholeOrPartialText) {
    UNICODE_STRING Name = RTL_CONSTANT_STRING(u"0123456789"); // 20 bytes
    struct Case {
        const char* Name;
        BOOLEAN Report;
        BOOLEAN Partial;
        BOOLEAN Result;
        ULONG_PTR Information;
        ULONG Copied;
    };
    // The answer holds 17 bytes of a 32-byte buffer; the name goes at its
    // end, where 15 bytes remain.
    const Case Cases[] = {
        {"Whole", FALSE, FALSE, FALSE, 17, 0},
        {"WholeReported", TRUE, FALSE, FALSE, 37, 0},
        {"Partial", FALSE, TRUE, FALSE, 17 + 14, 14},
        {"PartialReported", TRUE, TRUE, FALSE, 17 + 14, 14},
    };
    for (const Case& C : Cases) {
        PIRP Irp = MakeAnswer(32);
        Irp->IoStatus.Information = 17;
        // The whole name would end at 17 + 20 = 37, past 32. A partial copy rounds the 15 free
        // bytes down to whole two-byte characters, so 14 are copied and Information becomes 31.
        // Partial takes precedence over reporting, and a shortened copy still returns FALSE.
        EXPECT_EQ(TarvoAppendString(Irp, Output + 17, &Name, C.Report, C.Partial), C.Result)
            << C.Name;
        EXPECT_EQ(Irp->IoStatus.Information, C.Information) << C.Name;
        EXPECT_EQ(memcmp(Output + 17, Name.Buffer, C.Copied), 0) << C.Name;
        // With Copied at 0 the memcmp above compares nothing, so the fill byte is what proves that
        // no text was written.
        if (C.Copied == 0) {
            EXPECT_EQ(Output[17], 0xCC) << C.Name << ": copied without room";
        }
        EXPECT_EQ(Output[32], 0xCC) << C.Name << ": wrote past the buffer";
    }
}

TEST_F(BufferAccessTest, AppendStringEdges) {
    UNICODE_STRING Name = RTL_CONSTANT_STRING(u"abcd"); // 8 bytes
    UNICODE_STRING Empty = RTL_CONSTANT_STRING(u"");

    PIRP Irp = MakeAnswer(32);
    Irp->IoStatus.Information = 8;
    // Outside the answer so far: refused.
    EXPECT_FALSE(TarvoAppendString(Irp, Output + 9, &Name, TRUE, TRUE));
    // Unlike a string that merely lacks room, one starting outside the answer leaves Information
    // alone, even with both flags set.
    EXPECT_FALSE(TarvoAppendString(Irp, Other, &Name, TRUE, TRUE));
    EXPECT_EQ(Irp->IoStatus.Information, 8u);
    // Nothing to copy.
    EXPECT_TRUE(TarvoAppendString(Irp, Output + 8, &Empty, FALSE, FALSE));
    // Inside the answer: overwrites without growing it.
    EXPECT_TRUE(TarvoAppendString(Irp, Output, &Name, FALSE, FALSE));
    EXPECT_EQ(Irp->IoStatus.Information, 8u);
    EXPECT_EQ(memcmp(Output, Name.Buffer, 8), 0);
    // Partly inside: grows by the rest only.
    EXPECT_TRUE(TarvoAppendString(Irp, Output + 4, &Name, FALSE, FALSE));
    // The string covers bytes 4 to 11. Four of them were already counted, so the answer grows from
    // 8 to 12, not to 16.
    EXPECT_EQ(Irp->IoStatus.Information, 12u);

    // An answer that already reports more than its buffer (the size a
    // failed append asked for) holds no bytes beyond the buffer: nothing is
    // written past it, whether the string starts past the end or inside.
    Irp = MakeAnswer(16);
    Irp->IoStatus.Information = 24;
    EXPECT_FALSE(TarvoAppendString(Irp, Output + 20, &Name, TRUE, TRUE));
    // No byte fits at offset 20 of a 16-byte buffer, so the partial copy is empty and Information
    // becomes the start plus nothing copied: 20.
    EXPECT_EQ(Irp->IoStatus.Information, 20u);
    Irp->IoStatus.Information = 24;
    EXPECT_FALSE(TarvoAppendString(Irp, Output + 12, &Name, FALSE, FALSE));
    EXPECT_EQ(Irp->IoStatus.Information, 24u);
    EXPECT_EQ(Output[12], 0xCC);
    EXPECT_FALSE(TarvoAppendString(Irp, Output + 12, &Name, FALSE, TRUE));
    // From offset 12 only 4 bytes remain, which is two characters. Information falls from the
    // overstated 24 to 12 + 4 = 16, the real end of the data.
    EXPECT_EQ(Irp->IoStatus.Information, 16u);
    EXPECT_EQ(memcmp(Output + 12, Name.Buffer, 4), 0);
    EXPECT_EQ(Output[16], 0xCC);
    EXPECT_EQ(Output[20], 0xCC);
}

// Needs no fixture, since it only reads a constant and never calls the kernel.
TEST(ProtocolTest, InterfaceVersionBytes) {
    const UCHAR Expected[16] = {0x66, 0x98, 0x2B, 0xF0, 0x78, 0x6D, 0x8B, 0x34,
                                0xAD, 0x99, 0x2A, 0x55, 0xAA, 0x54, 0xA8, 0x50};
    EXPECT_EQ(memcmp(&TARVO_INTERFACE_VERSION, Expected, 16), 0);
    ULONGLONG Words[2];
    // Copying avoids any alignment assumption about the constant. The words are read
    // little-endian, so the first byte, 0x66, ends up as the lowest byte of Words[0].
    memcpy(Words, &TARVO_INTERFACE_VERSION, 16);
    EXPECT_EQ(Words[0], 0x348B6D78F02B9866ull);
    EXPECT_EQ(Words[1], 0x50A854AA552A99ADull);
}

} // namespace
} // namespace tarvo_test

// Transfer methods of controls and reads: buffered (input copied in, the
// first Information bytes of output copied back, nothing beyond), direct (an
// MDL over the caller's buffer), neither (the caller's own pointers, which
// only the driver's probes check), bad pointers caught by the I/O manager or
// by the probes, and the probes' own rules.
#include <algorithm>
#include <cstring>
#include <vector>

#include "io_fixture.h"
#include "platform/guard.h"

namespace {

using iotest::TheState;

// Sends controls, file system controls and reads to the test driver, then compares the returned
// status, the caller's buffers and the status block with what the driver recorded in TheState().
// That record describes the last request the driver saw, so a test reads it before sending
// another, and a test that expects a request to be stopped early clears LastStack first. Tests
// that switch the verifier's extra checks off turn them on again at the end. The last two tests
// use no driver: they call the probes and MmProbeAndLockPages directly while attached to App.
class TransferTest : public IoTest {};

// Echo reverses 4 input bytes and reports Information = 4, so of the 8 output bytes the first four
// become 4, 3, 2, 1 and the other four must keep their fill.
TEST_F(TransferTest, BufferedCopiesInputAndOnlyInformationBytesBack) {
    HANDLE Handle = OpenOrFail();
    UCHAR In[4] = {1, 2, 3, 4};
    UCHAR Out[8];
    // The fill differs from the input bytes and from zero, so a copy that ran past Information
    // would show, even if it copied zeros.
    memset(Out, 0xEE, sizeof(Out));
    IO_STATUS_BLOCK Iosb = {};
    ASSERT_EQ(Control(Handle, iotest::IoctlEcho, In, sizeof(In), Out, sizeof(Out), &Iosb),
              STATUS_SUCCESS);
    EXPECT_EQ(Iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(Iosb.Information, 4u);
    const UCHAR Expected[8] = {4, 3, 2, 1, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(memcmp(Out, Expected, sizeof(Out)), 0);
    // The driver saw a system buffer, not the caller's buffers.
    EXPECT_NE(TheState().LastSystemBuffer, nullptr);
    // Read before Close, whose own requests to the driver would replace the record.
    EXPECT_NE(TheState().LastSystemBuffer, static_cast<void*>(In));
    EXPECT_NE(TheState().LastSystemBuffer, static_cast<void*>(Out));
    EXPECT_EQ(TheState().LastStack.Parameters.DeviceIoControl.InputBufferLength, 4u);
    EXPECT_EQ(TheState().LastStack.Parameters.DeviceIoControl.OutputBufferLength, 8u);
    EXPECT_EQ(TheState().LastRequestorMode, UserMode);
    EXPECT_EQ(Close(Handle), STATUS_SUCCESS);
}

// A driver may report output it never wrote: the caller gets zeros there,
// never what an earlier request left in the memory, also when the system
// buffer is one the thread kept from that request (as it does with the
// verifier's extra checks off).
TEST_F(TransferTest, BufferedOutputTheDriverNeverWroteComesBackAsZeros) {
    for (bool Checks : {true, false}) {
        SCOPED_TRACE(Checks ? "extra checks on" : "extra checks off");
        hosted::verifier::SetExtraChecks(Checks);
        HANDLE Handle = OpenOrFail();
        IO_STATUS_BLOCK Iosb = {};
        // Both calls of a pass use the same length, so the second can be given the very memory the
        // first one filled.
        for (ULONG Length : {64u, 4096u, 65536u}) {
            std::vector<UCHAR> Secret(Length, 0xAB);
            std::vector<UCHAR> Out(Length, 0xEE);
            // Reversing equal bytes changes nothing, so the system buffer and Out both end up full
            // of 0xAB.
            ASSERT_EQ(Control(Handle, iotest::IoctlEcho, Secret.data(), Length, Out.data(), Length,
                              &Iosb),
                      STATUS_SUCCESS);
            // Without input nothing is copied in, yet the driver reports all Length bytes as
            // written.
            ASSERT_EQ(Control(Handle, iotest::IoctlReportUnwritten, nullptr, 0, Out.data(), Length,
                              &Iosb),
                      STATUS_SUCCESS);
            EXPECT_EQ(Iosb.Information, Length);
            // Out held 0xAB from the echo, so one wrong byte fails the count, whether it leaked
            // from the system buffer or was not copied back at all. The cast matches the signed
            // type std::count returns.
            EXPECT_EQ(std::count(Out.begin(), Out.end(), 0), ptrdiff_t(Length)) << Length;
        }
        // With input the buffer holds it, and zeros after it.
        UCHAR In[3] = {7, 8, 9};
        UCHAR Out[16];
        memset(Out, 0xEE, sizeof(Out));
        ASSERT_EQ(
            Control(Handle, iotest::IoctlReportUnwritten, In, sizeof(In), Out, sizeof(Out), &Iosb),
            STATUS_SUCCESS);
        // The initializer sets three bytes and the language zeroes the other 13, which is just
        // what is expected after the input.
        const UCHAR Expected[16] = {7, 8, 9};
        EXPECT_EQ(memcmp(Out, Expected, sizeof(Out)), 0);
        EXPECT_EQ(Close(Handle), STATUS_SUCCESS);
    }
    // The loop's last pass left the checks off.
    hosted::verifier::SetExtraChecks(true);
}

// Eight bytes cannot be echoed into two, so the driver fails the request at once. For an error
// returned without pending, the I/O manager does not write the status block; a caller has to go by
// the returned status.
TEST_F(TransferTest, FailureWithoutPendingLeavesTheStatusBlockAlone) {
    HANDLE Handle = OpenOrFail();
    UCHAR In[8] = {};
    UCHAR Out[2];
    // Marker values that this call would not produce, so finding them afterwards shows that
    // nothing was written.
    IO_STATUS_BLOCK Iosb = {STATUS_ALERTED, 77};
    EXPECT_EQ(Control(Handle, iotest::IoctlEcho, In, sizeof(In), Out, sizeof(Out), &Iosb),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Iosb.Status, STATUS_ALERTED);
    EXPECT_EQ(Iosb.Information, 77u);
    Close(Handle);
}

// Out has 12 bytes but the call is told of 8, so the last four serve as a guard area inside the
// test's own array.
TEST_F(TransferTest, OverreportedOutputIsCutAtTheCallersBuffer) {
    HANDLE Handle = OpenOrFail();
    UCHAR Out[12];
    memset(Out, 0, sizeof(Out));
    IO_STATUS_BLOCK Iosb = {};
    EXPECT_EQ(Control(Handle, iotest::IoctlOverreport, nullptr, 0, Out, 8, &Iosb), STATUS_SUCCESS);
    // The last byte the caller offered is filled, so the copy is cut at 8 and not dropped.
    EXPECT_EQ(Out[7], 'O');
    EXPECT_EQ(Out[8], 0); // beyond the 8 bytes the caller gave: untouched
    Close(Handle);
    // The caller sees plain success, so the driver's mistake shows only as this verifier finding,
    // which the test declares as expected.
    ExpectedFindings = {"Information exceeds the caller's output buffer"};
}

TEST_F(TransferTest, DirectOutputGoesThroughAnMdlOverTheCallersBuffer) {
    HANDLE Handle = OpenOrFail();
    UCHAR Out[100];
    memset(Out, 0, sizeof(Out));
    IO_STATUS_BLOCK Iosb = {};
    ASSERT_EQ(Control(Handle, iotest::IoctlFillDirect, nullptr, 0, Out, sizeof(Out), &Iosb),
              STATUS_SUCCESS);
    EXPECT_EQ(Iosb.Information, sizeof(Out));
    // ASSERT stops at the first wrong byte instead of reporting up to 100 failures.
    for (UCHAR B : Out) {
        ASSERT_EQ(B, 0x5A);
    }
    // Compare the pointer only: the I/O manager frees the MDL when the request completes, so it
    // must not be followed here.
    EXPECT_NE(TheState().LastMdl, nullptr);
    Close(Handle);
}

// With METHOD_IN_DIRECT the data to be read travels in the output buffer argument, so the input is
// empty. The driver leaves its result in LastSum: 1+2+3+4+5 = 15.
TEST_F(TransferTest, InDirectBufferIsReadableThroughItsMdl) {
    HANDLE Handle = OpenOrFail();
    UCHAR Data[5] = {1, 2, 3, 4, 5};
    IO_STATUS_BLOCK Iosb = {};
    ASSERT_EQ(Control(Handle, iotest::IoctlSumInDirect, nullptr, 0, Data, sizeof(Data), &Iosb),
              STATUS_SUCCESS);
    EXPECT_EQ(TheState().LastSum, 15u);
    Close(Handle);
}

// METHOD_NEITHER hands the driver the caller's pointers, for its probes to
// check. A valid buffer arrives at its own offset in a page (with the
// verifier's extra checks, in a view of the request: the caller's address
// is not the driver's to use, see AddressSpaceTest); a bogus one arrives as
// it is.
TEST_F(TransferTest, NeitherPassesTheCallersPointersToTheDriversProbes) {
    // Keeps just the offset bits of each address. With 4096-byte pages, 0x12345 and 0x7F345 both
    // give 0x345 and count as equal.
    auto SamePageOffset = [](PVOID A, PVOID B) {
        return (reinterpret_cast<uintptr_t>(A) & (PAGE_SIZE - 1)) ==
               (reinterpret_cast<uintptr_t>(B) & (PAGE_SIZE - 1));
    };
    HANDLE Handle = OpenOrFail();
    for (bool Extra : {true, false}) {
        hosted::verifier::SetExtraChecks(Extra);
        // Six bytes hold the text and its terminator, so a full copy leaves Out a valid string.
        char In[6] = "hello";
        char Out[6] = {};
        PVOID Bad = hosted::user::NoAccessAddress(64);
        // The wrapping pointer starts three bytes below the top of the address space; adding its
        // length of 6 gives 3, so a check of the end address alone would accept it. The case
        // without buffers succeeds because a probe of zero length checks nothing.
        struct Case {
            const char* Name;
            PVOID Input;
            ULONG InputLength;
            PVOID Output;
            ULONG OutputLength;
            NTSTATUS Expected;
        } Cases[] = {
            {"valid pointers", In, sizeof(In), Out, sizeof(Out), STATUS_SUCCESS},
            {"bad input pointer", Bad, 6, Out, sizeof(Out), STATUS_ACCESS_VIOLATION},
            {"bad output pointer", In, sizeof(In), Bad, 6, STATUS_ACCESS_VIOLATION},
            {"NULL input with a length", nullptr, 6, Out, sizeof(Out), STATUS_ACCESS_VIOLATION},
            {"pointer that wraps around", reinterpret_cast<PVOID>(~ULONG_PTR(0) - 2), 6, Out,
             sizeof(Out), STATUS_ACCESS_VIOLATION},
            {"no buffers at all", nullptr, 0, nullptr, 0, STATUS_SUCCESS},
        };
        for (const Case& C : Cases) {
            IO_STATUS_BLOCK Iosb = {};
            EXPECT_EQ(Control(Handle, iotest::IoctlNeither, C.Input, C.InputLength, C.Output,
                              C.OutputLength, &Iosb),
                      C.Expected)
                << C.Name;
            // Checked for failing cases too, since the driver records the pointers whether or not
            // its probes then raise.
            for (auto [Seen, Passed] :
                 {std::pair{TheState().LastUserBuffer, C.Output},
                  std::pair{TheState().LastStack.Parameters.DeviceIoControl.Type3InputBuffer,
                            C.Input}}) {
                // Picks out the two real buffers by address. NULL and bogus pointers take the
                // other branch and must arrive unchanged in both modes.
                if (Passed == In || Passed == Out) {
                    EXPECT_TRUE(Extra ? SamePageOffset(Seen, Passed) : Seen == Passed) << C.Name;
                } else {
                    EXPECT_EQ(Seen, Passed) << C.Name;
                }
            }
        }
        // The first case wrote the text; the failing cases after it must not have damaged it.
        EXPECT_STREQ(Out, "hello");
    }
    hosted::verifier::SetExtraChecks(true);
    Close(Handle);
}

TEST_F(TransferTest, BadBuffersOfBufferedAndDirectCallsNeverReachTheDriver) {
    HANDLE Handle = OpenOrFail();
    UCHAR Good[8] = {};
    PVOID Bad = hosted::user::NoAccessAddress();
    // Each case has a single bad buffer, so the failure can be blamed on it. NULL counts as bad
    // once it has a length, and a direct control's input is still copied like a buffered one, so
    // it is checked as well.
    struct Case {
        const char* Name;
        ULONG Code;
        PVOID Input;
        ULONG InputLength;
        PVOID Output;
        ULONG OutputLength;
    } Cases[] = {
        {"buffered, bad input", iotest::IoctlEcho, Bad, 8, Good, 8},
        {"buffered, bad output", iotest::IoctlEcho, Good, 8, Bad, 8},
        {"buffered, NULL output with a length", iotest::IoctlEcho, Good, 8, nullptr, 8},
        {"direct, bad output", iotest::IoctlFillDirect, nullptr, 0, Bad, 8},
        {"direct, bad input", iotest::IoctlFillDirect, Bad, 8, Good, 8},
    };
    for (const Case& C : Cases) {
        // Clearing the record makes a control code of 0 after the call mean that the driver did
        // not see this request.
        TheState().LastStack = {};
        IO_STATUS_BLOCK Iosb = {};
        EXPECT_EQ(Control(Handle, C.Code, C.Input, C.InputLength, C.Output, C.OutputLength, &Iosb),
                  STATUS_ACCESS_VIOLATION)
            << C.Name;
        EXPECT_EQ(TheState().LastStack.Parameters.DeviceIoControl.IoControlCode, 0u) << C.Name;
    }
    Close(Handle);
}

// NtFsControlFile carries buffers by the same transfer methods as the
// device controls: a buffered copy, an MDL over the caller's buffer, or the
// caller's own pointers, whose bad ones only the driver's guarded probe
// finds (and turns into STATUS_ACCESS_VIOLATION); a bad buffer of a
// buffered or direct control never reaches the driver.
TEST_F(TransferTest, FileSystemControlsCarryTheirBuffersByTheSameMethods) {
    HANDLE Handle = OpenOrFail();
    PVOID Bad = hosted::user::NoAccessAddress(64);
    UCHAR In[4] = {1, 2, 3, 4};
    struct Case {
        const char* Name;
        ULONG Code;
        PVOID Input;
        ULONG InputLength;
        PVOID Bad; // output: Bad or a good buffer of 4 bytes (nullptr)
        NTSTATUS Expected;
        bool ReachesDriver;
        // Compared only when the output is good. For the faulting input it equals the 0xEE fill,
        // as nothing may be written once reading the input has failed.
        UCHAR Filled[4]; // the good output after the call
    } Cases[] = {
        {"buffered", iotest::IoctlEcho, In, 4, nullptr, STATUS_SUCCESS, true, {4, 3, 2, 1}},
        {"out direct",
         iotest::IoctlFillDirect,
         nullptr,
         0,
         nullptr,
         STATUS_SUCCESS,
         true,
         {0x5A, 0x5A, 0x5A, 0x5A}},
        {"neither", iotest::IoctlNeither, In, 4, nullptr, STATUS_SUCCESS, true, {1, 2, 3, 4}},
        {"neither, faulting input",
         iotest::IoctlNeither,
         Bad,
         4,
         nullptr,
         STATUS_ACCESS_VIOLATION,
         true,
         {0xEE, 0xEE, 0xEE, 0xEE}},
        {"neither, faulting output",
         iotest::IoctlNeither,
         In,
         4,
         Bad,
         STATUS_ACCESS_VIOLATION,
         true,
         {}},
        {"buffered, faulting output",
         iotest::IoctlEcho,
         In,
         4,
         Bad,
         STATUS_ACCESS_VIOLATION,
         false,
         {}},
        {"out direct, faulting output",
         iotest::IoctlFillDirect,
         nullptr,
         0,
         Bad,
         STATUS_ACCESS_VIOLATION,
         false,
         {}},
    };
    for (const Case& C : Cases) {
        TheState().LastStack = {};
        UCHAR Out[4];
        memset(Out, 0xEE, sizeof(Out));
        IO_STATUS_BLOCK Iosb = {};
        NTSTATUS Status;
        {
            // NtFsControlFile is called directly, so the test attaches to App itself; the inner
            // block ends that before the results are checked.
            hosted::ps::Attach As(App);
            // A nullptr in C.Bad selects the local Out; it does not pass a NULL output.
            Status = NtFsControlFile(Handle, nullptr, nullptr, nullptr, &Iosb, C.Code, C.Input,
                                     C.InputLength, C.Bad != nullptr ? C.Bad : Out, 4);
        }
        EXPECT_EQ(Status, C.Expected) << C.Name;
        if (C.ReachesDriver) {
            EXPECT_EQ(TheState().LastStack.MajorFunction, IRP_MJ_FILE_SYSTEM_CONTROL) << C.Name;
            EXPECT_EQ(TheState().LastStack.Parameters.FileSystemControl.FsControlCode, C.Code)
                << C.Name;
        } else {
            EXPECT_EQ(TheState().LastStack.Parameters.FileSystemControl.FsControlCode, 0u)
                << C.Name;
        }
        if (C.Bad == nullptr) {
            EXPECT_EQ(memcmp(Out, C.Filled, sizeof(Out)), 0) << C.Name;
        }
    }
    Close(Handle);
}

// The handle is opened without read access, while the control code itself demands it through
// FILE_READ_ACCESS.
TEST_F(TransferTest, ControlAccessBitsNeedTheRightOnTheHandle) {
    HANDLE Handle = nullptr;
    ASSERT_EQ(Open(&Handle, u"\\Device\\IoTest", FILE_WRITE_DATA | SYNCHRONIZE), STATUS_SUCCESS);
    IO_STATUS_BLOCK Iosb = {};
    EXPECT_EQ(Control(Handle, iotest::IoctlNeedsRead, nullptr, 0, nullptr, 0, &Iosb),
              STATUS_ACCESS_DENIED);
    // A FILE_ANY_ACCESS control on the same handle succeeds, so the refusal came from the code's
    // access bits and not from a useless handle.
    EXPECT_EQ(Control(Handle, iotest::IoctlEcho, nullptr, 0, nullptr, 0, &Iosb), STATUS_SUCCESS);
    Close(Handle);
}

TEST_F(TransferTest, ReadOfADirectDeviceFillsTheCallersBufferThroughAnMdl) {
    HANDLE Handle = OpenOrFail(FILE_SYNCHRONOUS_IO_NONALERT);
    UCHAR Buffer[16] = {};
    IO_STATUS_BLOCK Iosb = {};
    {
        hosted::ps::Attach As(App);
        LARGE_INTEGER Offset;
        Offset.QuadPart = 4096;
        ULONG Key = 9;
        ASSERT_EQ(NtReadFile(Handle, nullptr, nullptr, nullptr, &Iosb, Buffer, sizeof(Buffer),
                             &Offset, &Key),
                  STATUS_SUCCESS);
        // This read must fail before it reaches the driver. It passes no key, so the checks below,
        // which expect key 9 and 16 bytes, also show that the first read's record and status block
        // survived.
        EXPECT_EQ(NtReadFile(Handle, nullptr, nullptr, nullptr, &Iosb,
                             hosted::user::NoAccessAddress(), 16, &Offset, nullptr),
                  STATUS_ACCESS_VIOLATION);
    }
    EXPECT_EQ(Iosb.Information, sizeof(Buffer));
    // The buffer began as zeros, so its last byte shows that the fill reached the end.
    EXPECT_EQ(Buffer[15], 0x33);
    EXPECT_EQ(TheState().LastStack.MajorFunction, IRP_MJ_READ);
    EXPECT_EQ(TheState().LastStack.Parameters.Read.ByteOffset.QuadPart, 4096);
    EXPECT_EQ(TheState().LastStack.Parameters.Read.Key, 9u);
    EXPECT_TRUE(TheState().LastIrpFlags & IRP_READ_OPERATION);
    Close(Handle);
}

// A file opened for asynchronous I/O keeps no current position, so a read has to name its offset.
TEST_F(TransferTest, ReadWithoutOffsetNeedsASynchronousFile) {
    HANDLE Handle = OpenOrFail();
    UCHAR Buffer[4];
    IO_STATUS_BLOCK Iosb = {};
    hosted::ps::Attach As(App);
    EXPECT_EQ(NtReadFile(Handle, nullptr, nullptr, nullptr, &Iosb, Buffer, sizeof(Buffer), nullptr,
                         nullptr),
              STATUS_INVALID_PARAMETER);
    // The attachment lasts to the end of the test, so the handle is closed directly.
    NtClose(Handle);
}

TEST_F(TransferTest, ProbesRaiseForUnregisteredMemoryAndMisalignment) {
    hosted::ps::Attach As(App);
    // Aligned to 8 so that the first case passes its alignment check and Buffer + 1 is certain to
    // be misaligned.
    alignas(8) UCHAR Buffer[32];
    // Registers only the first half. The rest is ordinary memory of this test, so the probes must
    // go by registration and not by whether an access would fault.
    hosted::user::UserMemory Registered(Buffer, 16);
    // The misaligned range, bytes 1 to 4, lies inside the registered 16, so alignment alone can
    // fail it. Length 17 passes the end by one byte.
    struct Case {
        const char* Name;
        PVOID Address;
        SIZE_T Length;
        ULONG Alignment;
        NTSTATUS Expected;
    } Cases[] = {
        {"inside", Buffer, 16, 8, STATUS_SUCCESS},
        {"zero length anywhere", hosted::user::NoAccessAddress(), 0, 4, STATUS_SUCCESS},
        {"one byte too long", Buffer, 17, 1, STATUS_ACCESS_VIOLATION},
        {"unregistered tail", Buffer + 16, 4, 1, STATUS_ACCESS_VIOLATION},
        {"misaligned", Buffer + 1, 4, 4, STATUS_DATATYPE_MISALIGNMENT},
        {"kernel memory", &Registered, 8, 1, STATUS_ACCESS_VIOLATION},
    };
    for (const Case& C : Cases) {
        for (bool Write : {false, true}) {
            // Stays at success when the probe returns normally, so one comparison serves both
            // outcomes.
            NTSTATUS Raised = STATUS_SUCCESS;
            SEH_TRY {
                if (Write) {
                    ProbeForWrite(C.Address, C.Length, C.Alignment);
                } else {
                    ProbeForRead(C.Address, C.Length, C.Alignment);
                }
            }
            SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
                Raised = GetExceptionCode();
            }
            SEH_END;
            EXPECT_EQ(Raised, C.Expected) << C.Name << (Write ? " (write)" : " (read)");
        }
    }
}

TEST_F(TransferTest, ProbeAndLockOfAUserMdlRaisesForUnregisteredMemory) {
    hosted::ps::Attach As(App);
    UCHAR Buffer[64];
    // Allocating an MDL only describes the range; nothing is checked or locked yet, so this
    // succeeds for unregistered memory.
    PMDL Mdl = IoAllocateMdl(Buffer, sizeof(Buffer), FALSE, FALSE, nullptr);
    ASSERT_NE(Mdl, nullptr);
    NTSTATUS Raised = STATUS_SUCCESS;
    // MmProbeAndLockPages returns no status and reports failure by raising, hence the guard.
    SEH_TRY {
        MmProbeAndLockPages(Mdl, UserMode, IoWriteAccess);
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        Raised = GetExceptionCode();
    }
    SEH_END;
    EXPECT_EQ(Raised, STATUS_ACCESS_VIOLATION);
    // The failed call left nothing locked, so there is nothing to unlock and the same MDL can be
    // tried again below.
    EXPECT_FALSE(Mdl->MdlFlags & MDL_PAGES_LOCKED);
    {
        // The registration outlives the lock: the pages are unlocked before this block ends.
        hosted::user::UserMemory Registered(Buffer, sizeof(Buffer));
        MmProbeAndLockPages(Mdl, UserMode, IoWriteAccess);
        EXPECT_TRUE(Mdl->MdlFlags & MDL_PAGES_LOCKED);
        // Here the system mapping is expected to be the buffer's own address, not a second view.
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(Mdl, NormalPagePriority | MdlMappingNoExecute),
                  static_cast<PVOID>(Buffer));
        EXPECT_TRUE(Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
        MmUnlockPages(Mdl);
    }
    // Unlocking also drops the system mapping, so both flags must be gone before the MDL is freed.
    EXPECT_FALSE(Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA));
    IoFreeMdl(Mdl);
}

} // namespace

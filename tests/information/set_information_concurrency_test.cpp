// Setting information with real threads on a memfs volume (CI runs this
// suite under ThreadSanitizer too): renames racing opens of the old and the
// new name, renames while paging writes of the same file run, many handles
// of a file marked for deletion closing at once, and a file cut and
// extended while it is read. Counts bound every loop; nothing sleeps. Each
// test ends with the verifier check.
#include <atomic>
#include <latch>
#include <thread>

#include "platform/information.h"
#include "readwrite/readwrite_fixture.h"
#include "support/irp_outcome.h"
#include "support/rename_record.h"

namespace tarvo_readwrite_test {
namespace {

// Helpers shared by the races below. The threads do not assert; they count what went wrong in an
// atomic that the test compares with 0 after joining them. The final state is then read directly
// from memfs, and each loop ends on an index of known parity so that this state is predictable.
class SetInformationConcurrencyTest : public ReadWriteTest {
  protected:
    void TearDown() override {
        // A test that failed before its volume was served has nothing to unmount. The unmount has
        // to come before the base class takes its environment down.
        if (Served) {
            EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
        }
        ReadWriteTest::TearDown();
    }
    // Hands the status back instead of expecting success, because an opener racing a rename may
    // rightly find no file. Synchronous I/O on a handle requires SYNCHRONIZE, so it is added for
    // all callers.
    HANDLE OpenShared(const std::u16string& Path, ACCESS_MASK Access, NTSTATUS* Status) {
        tarvo_files_test::OpenArgs Args;
        Args.Access = Access | SYNCHRONIZE;
        Args.Options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;
        tarvo_files_test::AppOpen Open = OpenFile(Path, Args);
        *Status = Open.Status;
        return Open.Handle;
    }
    // The tests pass a bare name, which renames within the file's own directory.
    NTSTATUS RenameTo(HANDLE Handle, std::u16string_view Name) {
        std::vector<UCHAR> Record = tarvo::testing::RenameRecord(Name);
        return SetInformation(Handle, Record.data(), (ULONG)Record.size(), FileRenameInformation);
    }
    // A paging write of Data at Offset on the handle's file object, as the
    // memory manager sends one, waited for.
    NTSTATUS PagingWrite(PFILE_OBJECT File, std::vector<UCHAR> Data, LONGLONG Offset) {
        // Data is taken by value, so the bytes under the MDL belong to this call. They, the MDL
        // and the outcome must live until WaitDone returns.
        tarvo::testing::IrpOutcome Outcome;
        PIRP Irp = IoAllocateIrp(Volume->StackSize, FALSE);
        PMDL Mdl = IoAllocateMdl(Data.data(), (ULONG)Data.size(), FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(Mdl);
        Irp->MdlAddress = Mdl;
        Irp->Flags |= IRP_PAGING_IO | IRP_NOCACHE;
        PIO_STACK_LOCATION Sp = IoGetNextIrpStackLocation(Irp);
        Sp->MajorFunction = IRP_MJ_WRITE;
        Sp->DeviceObject = Volume;
        Sp->FileObject = File;
        Sp->Parameters.Write.Length = (ULONG)Data.size();
        Sp->Parameters.Write.ByteOffset.QuadPart = Offset;
        // Registered while the location is still the next one; after the following line it would
        // land in the wrong place.
        IoSetCompletionRoutine(Irp, tarvo::testing::RecordIrpOutcome, &Outcome, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(Irp);
        // Goes straight to the dispatch routine, as paging I/O has no user handle and needs only
        // the file object.
        TarvoTopLevelDispatch(Volume, Irp);
        EXPECT_TRUE(Outcome.WaitDone());
        IoFreeMdl(Mdl);
        IoFreeIrp(Irp);
        // The status is written by whichever thread completes the request, so it is read under the
        // same lock.
        std::lock_guard Guard(Outcome.Lock);
        return Outcome.Status;
    }
};

// One handle renames the file back and forth while three threads open both names. An opener may
// miss the file, but once it has opened it, it must read the full 1000 bytes whatever the name is
// by then.
TEST_F(SetInformationConcurrencyTest, RenamesRaceOpensOfTheOldAndTheNewName) {
    MountMemfs(4);
    NTSTATUS Status;
    ASSERT_TRUE(Fs.Add(u"\\a", false));
    HANDLE Renamer = OpenShared(u"\\a", FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE, &Status);
    ASSERT_EQ(Status, STATUS_SUCCESS);
    ASSERT_EQ(Write(Renamer, Pattern(1000), 0).Status, STATUS_SUCCESS);
    std::atomic<int> Failures{0};
    std::atomic<bool> Renaming{true};
    std::thread Renames([&] {
        for (int I = 0; I < 150; ++I) {
            // Even passes rename to b and odd ones to a. The last pass is 149, which is odd, so
            // the file ends as a.
            if (RenameTo(Renamer, I % 2 == 0 ? u"b" : u"a") != STATUS_SUCCESS) {
                Failures++;
            }
        }
        Renaming = false;
    });
    std::vector<std::thread> Openers;
    for (int T = 0; T < 3; ++T) {
        Openers.emplace_back([&, T] {
            // At least 150 opens, and more while renames still run, so that the race lasts to the
            // end. The check on 2000 bounds the loop if the renames are slow.
            for (int I = 0; I < 150 || Renaming; ++I) {
                if (I > 2000) {
                    break;
                }
                NTSTATUS Got;
                // Adding T shifts the phase: threads 0 and 2 begin with the name a, thread 1 with
                // b.
                HANDLE H = OpenShared((I + T) % 2 == 0 ? u"\\a" : u"\\b", FILE_GENERIC_READ, &Got);
                // The only failure that is allowed: the name was not in use at that moment. Other
                // statuses are counted below.
                if (Got == STATUS_OBJECT_NAME_NOT_FOUND) {
                    continue;
                }
                std::vector<UCHAR> Back(1000);
                // The order matters: when the open failed, the test stops at the first condition
                // and H is not read from.
                if (Got != STATUS_SUCCESS || Read(H, Back, 0).Status != STATUS_SUCCESS ||
                    Back != Pattern(1000)) {
                    Failures++;
                }
                if (Got == STATUS_SUCCESS) {
                    CloseFile(H);
                }
            }
        });
    }
    Renames.join();
    for (auto& O : Openers) {
        O.join();
    }
    EXPECT_EQ(Failures.load(), 0);
    EXPECT_EQ(Fs.Contents(u"\\a"), Pattern(1000)) << "150 renames: back at its first name";
    EXPECT_EQ(Fs.Find(u"\\b"), nullptr);
}

TEST_F(SetInformationConcurrencyTest, RenamesWhilePagingWritesOfTheSameFileRun) {
    MountMemfs(4);
    NTSTATUS Status;
    ASSERT_TRUE(Fs.Add(u"\\paged", false));
    HANDLE H = OpenShared(u"\\paged", FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE, &Status);
    ASSERT_EQ(Status, STATUS_SUCCESS);
    // Both pages must exist beforehand, because paging writes do not extend a file.
    ASSERT_EQ(Write(H, std::vector<UCHAR>(8192), 0).Status, STATUS_SUCCESS);
    // The memory manager writes pages through the file object of the
    // section, not through the handle being renamed.
    HANDLE Paging = OpenShared(u"\\paged", FILE_GENERIC_READ | FILE_GENERIC_WRITE, &Status);
    ASSERT_EQ(Status, STATUS_SUCCESS);
    PFILE_OBJECT File = FileObjectOf(Paging);
    std::atomic<int> Failures{0};
    std::thread Writer([&] {
        for (int I = 0; I < 100; ++I) {
            // Even passes write the page at 0 and odd ones the page at 4096, each with a pattern
            // that depends on the pass. The last writes are therefore 98 for the first page and 99
            // for the second, which is what the contents are compared with.
            if (PagingWrite(File, Pattern(4096, I), (I % 2) * 4096) != STATUS_SUCCESS) {
                Failures++;
            }
        }
    });
    for (int I = 0; I < 100; ++I) {
        // Pass 99 is the last and renames back to paged, so the file is looked up under that name
        // afterwards.
        if (RenameTo(H, I % 2 == 0 ? u"moved" : u"paged") != STATUS_SUCCESS) {
            Failures++;
        }
    }
    Writer.join();
    EXPECT_EQ(Failures.load(), 0);
    std::vector<UCHAR> Expected = Pattern(4096, 98);
    std::vector<UCHAR> Second = Pattern(4096, 99);
    Expected.insert(Expected.end(), Second.begin(), Second.end());
    EXPECT_EQ(Fs.Contents(u"\\paged"), Expected) << "every page written, under its last name";
}

TEST_F(SetInformationConcurrencyTest, ManyHandlesOfAFileMarkedForDeletionCloseAtOnce) {
    MountMemfs(4);
    constexpr int Count = 16;
    ASSERT_TRUE(Fs.Add(u"\\doomed", false));
    std::vector<HANDLE> Handles;
    for (int I = 0; I < Count; ++I) {
        NTSTATUS Status;
        // All 16 handles are opened before the mark is set, since a file pending deletion accepts
        // no new opens. DELETE is what permits the mark.
        Handles.push_back(OpenShared(u"\\doomed", FILE_GENERIC_READ | DELETE, &Status));
        ASSERT_EQ(Status, STATUS_SUCCESS);
    }
    FILE_DISPOSITION_INFORMATION Disposition{TRUE};
    // The mark is set through one handle but belongs to the file, so it must take effect at the
    // last close, whichever thread makes it.
    ASSERT_EQ(
        SetInformation(Handles[5], &Disposition, sizeof(Disposition), FileDispositionInformation),
        STATUS_SUCCESS);
    // Holds the threads until all 16 have started, so that the closes overlap instead of following
    // thread creation.
    std::latch Start(Count);
    std::vector<std::thread> Closers;
    std::atomic<int> Failures{0};
    for (int I = 0; I < Count; ++I) {
        Closers.emplace_back([&, I] {
            Start.arrive_and_wait();
            if (CloseFile(Handles[I]) != STATUS_SUCCESS) {
                Failures++;
            }
        });
    }
    for (auto& C : Closers) {
        C.join();
    }
    EXPECT_EQ(Failures.load(), 0);
    // Waited for rather than checked once, because the service may finish with a handle after the
    // application's close has returned.
    EXPECT_TRUE(WaitFor([&] { return Fs.Stats().OpenContexts == 0; }));
    EXPECT_EQ(Fs.Find(u"\\doomed"), nullptr);
    EXPECT_EQ(Fs.Stats().UnknownHandles, 0u);
}

TEST_F(SetInformationConcurrencyTest, AFileCutAndExtendedWhileItIsRead) {
    MountMemfs(4);
    NTSTATUS Status;
    ASSERT_TRUE(Fs.Add(u"\\f", false));
    HANDLE Sizer = OpenShared(u"\\f", FILE_GENERIC_READ | FILE_GENERIC_WRITE, &Status);
    ASSERT_EQ(Status, STATUS_SUCCESS);
    ASSERT_EQ(Write(Sizer, Pattern(8192), 0).Status, STATUS_SUCCESS);
    std::atomic<int> Failures{0};
    std::atomic<bool> Sizing{true};
    std::thread Sizes([&] {
        for (int I = 0; I < 150; ++I) {
            // Even passes cut to 4096 and odd ones extend to 8192; pass 149 is the last, so the
            // file ends at 8192 bytes.
            if (SetEndOfFile(Sizer, I % 2 == 0 ? 4096 : 8192) != STATUS_SUCCESS) {
                Failures++;
            }
        }
        Sizing = false;
    });
    std::vector<std::thread> Readers;
    for (int T = 0; T < 2; ++T) {
        Readers.emplace_back([&] {
            NTSTATUS Got;
            HANDLE R = OpenShared(u"\\f", FILE_GENERIC_READ, &Got);
            if (Got != STATUS_SUCCESS) {
                Failures++;
                return;
            }
            const std::vector<UCHAR> Head = Pattern(8192);
            // At least 100 reads, then more while the size still changes, and 2000 at most.
            for (int I = 0; I < 2000 && (I < 100 || Sizing); ++I) {
                // Filled anew for each read, so bytes left by an earlier read cannot pass for data
                // from this one.
                std::vector<UCHAR> Back(8192, 0xEE);
                Transfer Done = Read(R, Back, 0);
                // Either size, and the first 4096 bytes never change.
                if (Done.Status != STATUS_SUCCESS ||
                    (Done.Information != 4096 && Done.Information != 8192) ||
                    !std::equal(Head.begin(), Head.begin() + 4096, Back.begin())) {
                    Failures++;
                }
            }
            CloseFile(R);
        });
    }
    Sizes.join();
    for (auto& R : Readers) {
        R.join();
    }
    EXPECT_EQ(Failures.load(), 0);
    std::vector<UCHAR> Expected = Pattern(8192);
    // The cut discards the second half of the pattern, and the extension brings back zeros, not
    // the old bytes.
    std::fill(Expected.begin() + 4096, Expected.end(), 0);
    EXPECT_EQ(Fs.Contents(u"\\f"), Expected) << "cut, then extended with zeros";
}

} // namespace
} // namespace tarvo_readwrite_test

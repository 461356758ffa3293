// The armed keepalive handle closed while applications' opens and reads
// are in flight on a memfs volume, with real threads: the cleanup's unmount
// races requests being dispatched, parked and answered. Each application
// thread ends on a failed request, the volume is gone, and the verifier
// finds every IRP completed once and nothing leaked. CI runs it under
// ThreadSanitizer.
#include <atomic>
#include <thread>

#include "fsctl_fixture.h"

namespace tarvo_fsctl_test {
namespace {

class KeepaliveRaceTest : public FsctlTest {};

TEST_F(KeepaliveRaceTest, TheArmedHandleClosedWhileRequestsAreInFlight) {
    ASSERT_TRUE(Fs.Add(u"\\f", false));
    ASSERT_NO_FATAL_FAILURE(MountMemfs(4));
    // The fixture marks the volume armed so that time-outs never unmount;
    // here a real handle arms it.
    Vcb->IsKeepaliveActive = FALSE;
    AppOpen Keepalive = OpenKeepalive(Service);
    ASSERT_EQ(Keepalive.Status, STATUS_SUCCESS);
    ASSERT_EQ(ControlAs(Service, Keepalive.Handle, FSCTL_ACTIVATE_KEEPALIVE, nullptr, 0, nullptr, 0)
                  .Status,
              STATUS_SUCCESS);

    constexpr int Readers = 4;
    std::atomic<int> Running{0};
    NTSTATUS Ended[Readers];
    std::vector<std::thread> Threads;
    for (int I = 0; I < Readers; ++I) {
        Threads.emplace_back([&, I] {
            for (bool First = true;; First = false) {
                AppOpen Open = OpenFile(u"\\f");
                if (!NT_SUCCESS(Open.Status)) {
                    Ended[I] = Open.Status;
                    break;
                }
                UCHAR Buffer[64];
                LARGE_INTEGER Zero{};
                tarvo_readwrite_test::Transfer T =
                    ReadAt(Open.Handle, Buffer, sizeof(Buffer), &Zero);
                CloseFile(Open.Handle);
                if (First) {
                    Running++;
                }
                if (NT_ERROR(T.Status) && T.Status != STATUS_END_OF_FILE) {
                    Ended[I] = T.Status;
                    break;
                }
            }
        });
    }
    while (Running.load() < Readers) {
        std::this_thread::yield();
    }
    ExpectUnmountedBy([&] { EXPECT_EQ(CloseAs(Service, Keepalive.Handle), STATUS_SUCCESS); });
    for (std::thread& T : Threads) {
        T.join();
    }
    for (NTSTATUS Status : Ended) {
        EXPECT_TRUE(NT_ERROR(Status)) << std::hex << Status;
    }
}

} // namespace
} // namespace tarvo_fsctl_test

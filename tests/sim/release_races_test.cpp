// Releases of one volume racing each other in the simulation mode: two
// releases on the volume and one by its mount point on the global device,
// run under the scheduler, one schedule per seed, each in a fresh mount
// whose tear-down ends with the verifier's check. Exactly one of them runs
// the release; the others leave at the claim (or find the volume, its
// entry or its device already gone) and say so, and the devices and links
// go once. The exploration must let each racer win and must put a loser
// both inside the release and after it. The threaded variant stays in
// tests/mount/release_test.cpp, under ThreadSanitizer.
//
// The volume's delivery and time-out threads were started by the mount,
// before the scenario, so they would run outside the scheduler, and a
// release waiting for their end would wait on threads it cannot wake: the
// scenario stops them before the race. The race itself (the claim, the
// mount point's removal on its system thread, the cancels and the
// hand-over to deletion) runs on the scenario's threads.
#include "mount/mount_fixture.h"
#include "support/simulation.h"

namespace tarvo_mount_test {
namespace {

using tarvo_test::Exploration;
using tarvo_test::ExploreOptions;
using tarvo_test::Schedule;

constexpr unsigned Schedules = 1000;

// Which racer the running scenario thread is; the hook below reads it on
// the thread that gets past the claim.
thread_local int Racer = -1;

class SimulatedReleaseTest : public MountTest {
  protected:
    // Each schedule brings up and takes down its own mount.
    void SetUp() override {}
    void TearDown() override {}
    void StartSchedule() {
        GlobalHandle = nullptr; // closed with the last schedule's handles
        MountTest::SetUp();
    }

    Exploration Explore(const std::function<std::string(Schedule&)>& Scenario) {
        ExploreOptions O;
        O.Schedules = Schedules;
        O.Base.ExpectedSteps = 120;
        return tarvo_test::Explore(
            O, [this] { StartSchedule(); }, [this] { MountTest::TearDown(); }, Scenario);
    }

    static std::string Unexpected(const char* What, NTSTATUS Status) {
        char Text[96];
        std::snprintf(Text, sizeof(Text), "%s: unexpected status 0x%08X", What, (unsigned)Status);
        return Text;
    }
};

TEST_F(SimulatedReleaseTest, ConcurrentReleasesRunOneRelease) {
    constexpr int ByName = 2; // racers 0 and 1 release on the volume
    unsigned Won[3] = {};
    unsigned SawClaim = 0, SawDeviceGone = 0;
    // What the release by mount point got when it lost: the release found
    // running, the entry gone, the device gone, the volume unmounted.
    unsigned NamedFoundRunning = 0, NamedFoundNoEntry = 0, NamedFoundGone = 0,
             NamedFoundUnmounted = 0;
    Exploration E = Explore([&](Schedule& S) -> std::string {
        StartOutcome Mount = Start(MakeRequest(u"X"));
        if (!Mount.Mounted()) {
            return Unexpected("mount", Mount.Status);
        }
        PDCB Dcb = DcbOf(Mount);
        PDEVICE_OBJECT Volume = Dcb->Vcb->DeviceObject;
        // The volume's threads run outside the scheduler: stopped here, the
        // release finds them gone instead of waiting for a thread that the
        // scheduler cannot wake.
        TarvoStopTimeoutThread(Dcb);
        TarvoStopDeliveryThread(Dcb);
        GlobalDevice(); // opened before the race, not inside it
        // The release starts its link removal on a system thread; the
        // thread that gets that far is the one that runs the release.
        int Winner = -1;
        hosted::fault::OnCall("PsCreateSystemThread", 1, [&] { Winner = Racer; });
        NTSTATUS Status[3] = {STATUS_PENDING, STATUS_PENDING, STATUS_PENDING};
        S.Run({[&] {
                   Racer = 0;
                   Status[0] = TarvoEventRelease(Volume, nullptr);
               },
               [&] {
                   Racer = 1;
                   Status[1] = TarvoEventRelease(Volume, nullptr);
               },
               [&] {
                   Racer = ByName;
                   Status[ByName] = ReleaseByName(u"X");
               }});
        hosted::fault::Reset();
        if (Winner < 0) {
            return "no racer ran the release";
        }
        ++Won[Winner];
        if (CountLogged(u"Starting unmount for device") != 1 ||
            CountLogged(u"Finished event release.") != 1) {
            return "the release did not run exactly once";
        }
        // Every racer that reached the volume's release and lost says why.
        unsigned Reached = 0;
        for (int I = 0; I < 3; ++I) {
            if (I == Winner || I != ByName) {
                if (Status[I] != STATUS_SUCCESS) {
                    return Unexpected(I == Winner ? "winner" : "loser on the volume", Status[I]);
                }
                Reached += I != Winner;
                continue;
            }
            switch (Status[I]) {
            case STATUS_SUCCESS:
                ++NamedFoundRunning;
                ++Reached;
                break;
            case STATUS_BUFFER_TOO_SMALL:
                ++NamedFoundNoEntry;
                break;
            case STATUS_DEVICE_REMOVED:
                ++NamedFoundGone;
                break;
            case STATUS_DEVICE_BUSY:
                ++NamedFoundUnmounted;
                break;
            default:
                return Unexpected("loser by mount point", Status[I]);
            }
        }
        size_t Claimed = CountLogged(u"Event release is already running for this volume.");
        size_t Gone = CountLogged(u"Event release is already running for this device.");
        if (Claimed + Gone != Reached) {
            return "a losing release did not say why it left";
        }
        SawClaim += Claimed != 0;
        SawDeviceGone += Gone != 0;
        RunDeletionPasses();
        if (MountEntries() != 0 || NameExists(Mount.DiskDeviceName()) ||
            NameExists(u"\\??" + Mount.DeviceName())) {
            return "a device or link of the mount is left";
        }
        return "";
    });
    EXPECT_EQ(E.FailedSeed, 0u);
    for (int I = 0; I < 3; ++I) {
        EXPECT_GT(Won[I], 0u) << "racer " << I << " never won";
    }
    EXPECT_GT(SawClaim, 0u);
    EXPECT_GT(SawDeviceGone, 0u);
    EXPECT_GT(NamedFoundRunning, 0u);
    EXPECT_GT(NamedFoundNoEntry, 0u);
    EXPECT_GT(NamedFoundUnmounted, 0u);
    RecordProperty("won by volume 0", (int)Won[0]);
    RecordProperty("won by volume 1", (int)Won[1]);
    RecordProperty("won by mount point", (int)Won[ByName]);
    RecordProperty("loser saw the claim", (int)SawClaim);
    RecordProperty("loser saw the device gone", (int)SawDeviceGone);
    RecordProperty("by mount point: running", (int)NamedFoundRunning);
    RecordProperty("by mount point: no entry", (int)NamedFoundNoEntry);
    RecordProperty("by mount point: device gone", (int)NamedFoundGone);
    RecordProperty("by mount point: unmounted", (int)NamedFoundUnmounted);
}

} // namespace
} // namespace tarvo_mount_test

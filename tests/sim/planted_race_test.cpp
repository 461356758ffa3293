// The simulation finds a race planted in the I/O manager's test driver: a
// parked request taken back from its cancel routine in two steps
// (TakeParkedInTwoSteps) while its requester cancels it, which completes
// the request twice in the orders where the cancel falls between the steps.
// The exploration must find such a schedule within its budget, and its
// seed must replay the same failure in the same number of steps.
#include "io/io_fixture.h"
#include "support/simulation.h"

namespace {

using tarvo_test::Exploration;
using tarvo_test::ExploreOptions;
using tarvo_test::Schedule;

class SimulatedPlantedRaceTest : public IoTest {
  protected:
    // Each schedule brings up and takes down its own kernel and driver.
    void SetUp() override {}
    void TearDown() override {}

    Exploration Explore(uint64_t FirstSeed, unsigned Schedules) {
        ExploreOptions O;
        O.Schedules = Schedules;
        O.FirstSeed = FirstSeed;
        O.Base.ExpectedSteps = 40;
        O.FailureExpected = true;
        return tarvo_test::Explore(
            O, [this] { IoTest::SetUp(); }, [this] { IoTest::TearDown(); },
            [this](Schedule& S) { return TakeRacesCancel(S); });
    }

    std::string TakeRacesCancel(Schedule& S) {
        HANDLE Handle = OpenOrFail();
        IO_STATUS_BLOCK Iosb = {};
        NTSTATUS Sent = STATUS_UNSUCCESSFUL;
        S.Run({[] {
                   // The driver's side: takes the request once it is parked.
                   KeWaitForSingleObject(&iotest::TheState().ParkedEvent, Executive, KernelMode,
                                         FALSE, nullptr);
                   if (PIRP Taken = iotest::TakeParkedInTwoSteps()) {
                       iotest::CompleteParked(Taken, STATUS_SUCCESS);
                   }
               },
               [&] {
                   // The requester: sends the request and cancels it.
                   Sent = Control(Handle, iotest::IoctlPend, nullptr, 0, nullptr, 0, &Iosb);
                   IO_STATUS_BLOCK CancelIosb = {};
                   hosted::ps::Attach As(App);
                   NtCancelIoFile(Handle, &CancelIosb);
               }});
        if (Sent != STATUS_PENDING) {
            return "the request did not pend";
        }
        // The requester's final stage runs as its next call returns.
        Close(Handle);
        std::string Wrong;
        if (Iosb.Status != STATUS_SUCCESS && Iosb.Status != STATUS_CANCELLED) {
            Wrong = "the request ended with an unexpected status";
        }
        for (const hosted::verifier::Violation& V : hosted::verifier::Violations()) {
            if (V.Call == "IoCompleteRequest" &&
                V.Text.find("already completed") != std::string::npos) {
                Wrong = "the request was completed twice";
            } else if (Wrong.empty()) {
                Wrong = V.Call + ": " + V.Text;
            }
        }
        // What this schedule found is reported here; the fixture's own check
        // then looks at the rest.
        hosted::verifier::ClearViolations();
        return Wrong;
    }
};

TEST_F(SimulatedPlantedRaceTest, TakeInTwoStepsAgainstCancelIsFoundAndReplayed) {
    Exploration Found = Explore(1, 1000);
    ASSERT_NE(Found.FailedSeed, 0u)
        << "no schedule of " << Found.Schedules << " completed the request twice";
    EXPECT_EQ(Found.Failure, "the request was completed twice");
    RecordProperty("schedules_to_find", (int)Found.Schedules);
    std::printf("found after %u schedules: seed %llu, %llu steps\n", Found.Schedules,
                (unsigned long long)Found.FailedSeed, (unsigned long long)Found.FailedSteps);

    Exploration Replayed = Explore(Found.FailedSeed, 1);
    EXPECT_EQ(Replayed.FailedSeed, Found.FailedSeed);
    EXPECT_EQ(Replayed.FailedSteps, Found.FailedSteps);
    EXPECT_EQ(Replayed.Failure, Found.Failure);
}

} // namespace

// Volume and security requests with real threads (CI runs this suite under
// ThreadSanitizer too): label sets racing the volume queries whose answers
// the set label replaces, and security sets racing queries of one file.
// Every answer must be whole, one of the values set, never a mix. Bounded by
// operation counts; every test ends with the verifier check.
#include <atomic>
#include <thread>

#include "volume_security_fixture.h"

namespace tarvo_information_test {
namespace {

class VolumeSecurityConcurrencyTest : public VolumeSecurityTest {};

// Threads 0 and 1 set labels while threads 2 and 3 query, each through its own handle. The handles
// are all opened before the first thread starts, so the vector is only read while they run.
TEST_F(VolumeSecurityConcurrencyTest, LabelSetsRaceTheQueriesTheyChange) {
    MountMemfs(4);
    // The lengths 5, 16 and 0 differ, so a length taken from one label and text from another would
    // not match. The longest needs 18 + 32 = 50 bytes, so no answer is cut by the 64-byte buffer.
    const std::u16string Labels[] = {u"FIRST", u"THE-SECOND-LABEL", u""};
    constexpr int Rounds = 60;
    std::vector<HANDLE> Handles;
    for (int T = 0; T < 4; ++T) {
        Handles.push_back(OpenVolume());
    }
    std::atomic<int> Failures{0};
    std::vector<std::thread> Workers;
    for (int T = 0; T < 4; ++T) {
        Workers.emplace_back([&, T] {
            for (int Round = 0; Round < Rounds; ++Round) {
                if (T < 2) {
                    // In any one round the two setters pick different labels: in round 0, thread 0
                    // sets FIRST and thread 1 THE-SECOND-LABEL.
                    if (SetLabel(Handles[T], Labels[(Round + T) % 3]) != STATUS_SUCCESS) {
                        Failures++;
                    }
                    continue;
                }
                std::vector<UCHAR> B(64, 0);
                Answer A = QueryVolume(Handles[T], B, FileFsVolumeInformation);
                std::u16string Label = LabelOf(B, A.Information);
                // The service's own label is a right answer as long as no set has come through.
                bool Known = Label == u"MEMFS";
                for (const auto& L : Labels) {
                    Known = Known || Label == L;
                }
                // The returned size must agree with the label read: 28 for FIRST, 18 for the empty
                // one.
                if (A.Status != STATUS_SUCCESS || A.Information != 18 + Label.size() * 2 ||
                    !Known) {
                    Failures++;
                }
            }
        });
    }
    // Joining first makes the count final and keeps the unmount clear of running requests.
    for (auto& W : Workers) {
        W.join();
    }
    EXPECT_EQ(Failures.load(), 0);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

TEST_F(VolumeSecurityConcurrencyTest, SecuritySetsRaceQueriesOfOneFile) {
    MountMemfs(4);
    // A query may run before the first set, and no further owner is accepted below, so the file's
    // initial owner has to be one of these three.
    const char* Owners[] = {"S-1-5-18", "S-1-5-32-544", "S-1-5-32-545"};
    std::vector<HANDLE> Handles;
    for (int T = 0; T < 4; ++T) {
        Handles.push_back(OpenForSecurity(u"\\shared"));
    }
    std::atomic<int> Failures{0};
    std::vector<std::thread> Workers;
    for (int T = 0; T < 4; ++T) {
        Workers.emplace_back([&, T] {
            for (int Round = 0; Round < 60; ++Round) {
                if (T < 2) {
                    std::vector<UCHAR> D =
                        *tarvo::BuildSecurityDescriptor(Owners[(Round + T) % 3], "", {});
                    if (SetSecurity(Handles[T], OWNER_SECURITY_INFORMATION, D) != STATUS_SUCCESS) {
                        Failures++;
                    }
                    continue;
                }
                std::vector<UCHAR> B(512, 0);
                Answer A = QuerySecurity(Handles[T], OWNER_SECURITY_INFORMATION, B);
                // Only the bytes returned are parsed. A failed query leaves an empty buffer, so
                // the unused zeros are never read as a descriptor.
                B.resize(A.Status == STATUS_SUCCESS ? A.Information : 0);
                std::string Owner = tarvo::SecurityOwner(B);
                bool Known = false;
                for (const char* O : Owners) {
                    Known = Known || Owner == O;
                }
                if (A.Status != STATUS_SUCCESS || !Known) {
                    Failures++;
                }
            }
        });
    }
    for (auto& W : Workers) {
        W.join();
    }
    EXPECT_EQ(Failures.load(), 0);
    EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
}

} // namespace
} // namespace tarvo_information_test

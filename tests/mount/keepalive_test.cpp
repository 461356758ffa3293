// The service library's keepalive on a real mount served by memfs: armed
// by default once the workers wait (and only when asked for otherwise); a
// service that ends without a release — it stops, or its process ends —
// takes its volume down with the keepalive's close. Every test ends with
// the verifier check.
#include "readwrite/readwrite_fixture.h"

namespace tarvo_readwrite_test {
namespace {

using tarvo::service::ServiceSettings;

class KeepaliveTest : public ReadWriteTest {
  protected:
    // TRUE once the volume M: served is no longer there for anyone: its
    // workers ended, its mount entry gone, an application's open refused.
    bool VolumeGone() {
        if (!Served->WaitUntilVolumeGone(std::chrono::seconds(30))) {
            ADD_FAILURE() << "the service's workers still serve";
            return false;
        }
        EXPECT_EQ(MountEntries(), 0u);
        tarvo_files_test::AppOpen Late = OpenFile(u"\\late.txt");
        EXPECT_FALSE(NT_SUCCESS(Late.Status)) << "an open reached a volume that is gone";
        return MountEntries() == 0 && !NT_SUCCESS(Late.Status);
    }
};

TEST_F(KeepaliveTest, TheLibraryArmsItByDefaultAndOnlyWhenAsked) {
    struct Case {
        const char* Name;
        bool Ask;
        bool Armed;
    } Cases[] = {{"default", true, true}, {"turned off", false, false}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        hosted::eventlog::Clear();
        ServiceSettings Settings;
        if (!C.Ask) {
            Settings.Keepalive = false;
        }
        ASSERT_NO_FATAL_FAILURE(MountMemfs(2, {}, Settings));
        EXPECT_EQ(Served->Channel().KeepaliveArmed(), C.Armed);
        EXPECT_EQ(Logged(u"Activating keepalive handle from process"), C.Armed);
        // The service stops without a release: only the armed keepalive
        // takes the volume with it.
        WithClock([&] { Served->Stop(); });
        EXPECT_EQ(Logged(u"Unmounting due to keepalive close."), C.Armed);
        EXPECT_EQ(MountEntries(), C.Armed ? 0u : 1u);
        if (!C.Armed) {
            hosted::ps::Attach As(Service);
            EXPECT_EQ(tarvo::service::UnmountByMountPoint(u"M"), STATUS_SUCCESS);
        }
        Served.reset();
        RunDeletionPasses();
    }
}

// Both ways a service ends without a release: its own stop, and the end of
// its process, which closes its handles (the keepalive's among them).
TEST_F(KeepaliveTest, AServiceThatEndsWithoutAReleaseTakesItsVolumeDown) {
    enum class Road { Stop, ProcessEnds };
    struct Case {
        const char* Name;
        Road How;
    } Cases[] = {{"stop", Road::Stop}, {"process ends", Road::ProcessEnds}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        hosted::eventlog::Clear();
        ServiceSettings Settings;
        PEPROCESS Own = NewProcess("doomed service");
        Settings.Process = Own;
        ASSERT_NO_FATAL_FAILURE(MountMemfs(2, {}, Settings));
        ASSERT_TRUE(Served->Channel().KeepaliveArmed());
        HANDLE Open = OpenReadWrite(u"\\open.txt");
        ASSERT_NE(Open, nullptr);
        WithClock([&] {
            if (C.How == Road::Stop) {
                Served->Stop();
            } else {
                hosted::ps::TerminateProcess(Own);
            }
        });
        EXPECT_TRUE(Logged(u"Unmounting due to keepalive close."));
        EXPECT_TRUE(VolumeGone());
        // The application's handle outlives the volume; its requests are
        // refused.
        std::vector<UCHAR> Buffer(16);
        EXPECT_FALSE(NT_SUCCESS(Read(Open, Buffer, 0).Status));
        EXPECT_EQ(CloseFile(Open), STATUS_SUCCESS);
        Served->Stop();
        Served.reset();
        RunDeletionPasses();
    }
}

} // namespace
} // namespace tarvo_readwrite_test

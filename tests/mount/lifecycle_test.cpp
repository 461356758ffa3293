// A mount's whole life without a service: the mount request makes the disk
// device, its link, the volume and the mount point; the release and the
// deletion passes take all of it away again.
#include "mount_fixture.h"

namespace tarvo_mount_test {
namespace {

class LifecycleTest : public MountTest {};

TEST_F(LifecycleTest, DriveLetterMountAndReleaseLeaveNothing) {
    StartOutcome Mount = Start(MakeRequest(u"q"));
    ASSERT_TRUE(Mount.Mounted()) << std::hex << Mount.Status;
    EXPECT_EQ(Mount.Information, sizeof(EVENT_START_RESULT));
    EXPECT_EQ(Mount.DeviceName(), u"\\Volume" + TestGuidText);
    EXPECT_EQ(LinkTarget(u"\\??\\Q:"), u"\\Device\\Volume" + TestGuidText);
    EXPECT_TRUE(NameExists(u"\\Device\\Volume" + TestGuidText));
    PDCB Dcb = DcbOf(Mount);
    ASSERT_NE(Dcb, nullptr);
    ASSERT_NE(Dcb->Vcb, nullptr);
    EXPECT_EQ(Text(Dcb->MountPoint), u"\\DosDevices\\Q:");

    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    EXPECT_EQ(MountEntries(), 0u);
    RunDeletionPasses();
    EXPECT_FALSE(NameExists(u"\\Device\\Volume" + TestGuidText));
    EXPECT_FALSE(NameExists(u"\\??\\Q:"));
    EXPECT_FALSE(NameExists(u"\\??\\Volume" + TestGuidText));
}

} // namespace
} // namespace tarvo_mount_test

// UNC provider registration: a network file system's device is registered
// under a handle and withdrawn with it; a device that does not exist is
// refused, a handle given back twice is reported, and a registration left
// at shutdown is a leak.
#include "hosted/fault.h"
#include "mountmgr_fixture.h"
#include "platform/fsrtl.h"

namespace {

// Registers devices by name as UNC providers with FsRtlRegisterUncProvider, withdraws them by
// handle, and checks the mount manager's own list through UncProviders. A disk of the test driver
// stands in for the redirector, because a registration here needs just a device object under the
// name. Misuse is judged by the verifier's findings rather than by a status, as deregistration
// gives none back.
class UncProviderTest : public MountManagerTest {};

TEST_F(UncProviderTest, RegisterAndDeregister) {
    mounttest::Disk* D = AddDisk(u"\\Device\\Redirector", 1);
    UNICODE_STRING Name = hosted::mountmgr::CountedString(D->Name);
    HANDLE First = nullptr;
    HANDLE Second = nullptr;
    ASSERT_EQ(FsRtlRegisterUncProvider(&First, &Name, FALSE), STATUS_SUCCESS);
    // A second registration of the same name is not a duplicate error: it gets its own handle and
    // its own entry, so the list holds the name twice and each handle has to be given back.
    ASSERT_EQ(FsRtlRegisterUncProvider(&Second, &Name, FALSE), STATUS_SUCCESS);
    EXPECT_NE(First, nullptr);
    EXPECT_NE(First, Second);
    EXPECT_EQ(hosted::mountmgr::UncProviders(), (std::vector<std::u16string>{D->Name, D->Name}));
    FsRtlDeregisterUncProvider(First);
    FsRtlDeregisterUncProvider(Second);
    EXPECT_TRUE(hosted::mountmgr::UncProviders().empty());
}

TEST_F(UncProviderTest, RefusedRegistrations) {
    HANDLE Handle = nullptr;
    UNICODE_STRING Missing = RTL_CONSTANT_STRING(u"\\Device\\NoSuchRedirector");
    EXPECT_EQ(FsRtlRegisterUncProvider(&Handle, &Missing, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    UNICODE_STRING Link = RTL_CONSTANT_STRING(u"\\??\\C:");
    EXPECT_EQ(FsRtlRegisterUncProvider(&Handle, &Link, FALSE), STATUS_OBJECT_TYPE_MISMATCH);
    // Link alone would give STATUS_OBJECT_TYPE_MISMATCH, as above, so this status shows that the
    // missing handle pointer is noticed before the name is looked up.
    EXPECT_EQ(FsRtlRegisterUncProvider(nullptr, &Link, FALSE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FsRtlRegisterUncProvider(&Handle, nullptr, FALSE), STATUS_INVALID_PARAMETER);

    mounttest::Disk* D = AddDisk(u"\\Device\\Redirector", 1);
    UNICODE_STRING Name = hosted::mountmgr::CountedString(D->Name);
    // The device exists this time, so the injected failure is the sole cause of the refusal. The
    // empty list at the end then covers all five refusals: none left an entry behind.
    hosted::fault::FailNth("FsRtlRegisterUncProvider", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(FsRtlRegisterUncProvider(&Handle, &Name, FALSE), STATUS_INSUFFICIENT_RESOURCES);
    hosted::fault::Reset();
    EXPECT_TRUE(hosted::mountmgr::UncProviders().empty());
}

TEST_F(UncProviderTest, HandleGivenBackTwiceIsReported) {
    mounttest::Disk* D = AddDisk(u"\\Device\\Redirector", 1);
    UNICODE_STRING Name = hosted::mountmgr::CountedString(D->Name);
    HANDLE Handle = nullptr;
    ASSERT_EQ(FsRtlRegisterUncProvider(&Handle, &Name, FALSE), STATUS_SUCCESS);
    FsRtlDeregisterUncProvider(Handle);
    FsRtlDeregisterUncProvider(Handle);
    ExpectedFindings = {"FsRtlDeregisterUncProvider"};
}

TEST_F(UncProviderTest, RegistrationLeftAtStopIsReported) {
    mounttest::Disk* D = AddDisk(u"\\Device\\Redirector", 1);
    UNICODE_STRING Name = hosted::mountmgr::CountedString(D->Name);
    HANDLE Handle = nullptr;
    ASSERT_EQ(FsRtlRegisterUncProvider(&Handle, &Name, FALSE), STATUS_SUCCESS);
    // Stop runs while the handle is still registered, which is what makes it a leak. The finding
    // is read before the manager is started again for whatever runs next.
    hosted::mountmgr::Stop();
    std::string Found = hosted::verifier::Check();
    EXPECT_NE(Found.find("UNC provider \\Device\\Redirector was never deregistered"),
              std::string::npos)
        << Found;
    hosted::mountmgr::Start();
}

} // namespace

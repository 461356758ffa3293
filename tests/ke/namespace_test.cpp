// The object namespace and symbolic links: names resolve through links in
// every prefix ("\DosDevices\Global\X" reaches "\??\X"), case does not
// matter, what is left after a device comes back, and links created
// permanent or temporary keep or lose their names as they should.
#include "hosted/object.h"
#include "kernel_fixture.h"
#include "platform/ex.h"

namespace {

// Checks how the hosted object namespace stores, resolves and removes names, both through
// hosted::ob calls and through the Zw calls on link handles. The fixture puts one device object at
// \Device\Disk7, and the tests lay symbolic links over it and compare statuses, the object reached
// and the text left over. The name holds the device's only lasting reference, so it must be
// removed before the families stop. TearDown does that unless the test has already called Finish.
OBJECT_TYPE TestDeviceType = {"TestDevice", nullptr, nullptr};

UNICODE_STRING Str(const char16_t* Text) {
    UNICODE_STRING s;
    size_t n = std::char_traits<char16_t>::length(Text);
    s.Length = USHORT(n * 2);
    s.MaximumLength = USHORT(n * 2 + 2);
    s.Buffer = const_cast<PWSTR>(Text);
    return s;
}

class NamespaceTest : public KernelTest {
  protected:
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_EQ(hosted::ob::CreateObject(&TestDeviceType, 16, &Device), STATUS_SUCCESS);
        UNICODE_STRING name = Str(u"\\Device\\Disk7");
        ASSERT_EQ(hosted::ob::InsertName(&name, Device), STATUS_SUCCESS);
        ObDereferenceObject(Device); // the name keeps it
    }
    void TearDown() override {
        if (!Finished) {
            // The name has to go before the base class stops the families and expects an empty
            // report. A test that called Finish itself must remove it beforehand.
            EXPECT_EQ(hosted::ob::RemoveName(Device), STATUS_SUCCESS);
        }
        KernelTest::TearDown();
    }
    PVOID Device = nullptr;
};

// Remaining is the path text left after the object that was reached. It is compared, like
// ReachesDevice, only when Status is a success.
struct ResolveCase {
    const char16_t* Name;
    NTSTATUS Status;
    bool ReachesDevice;
    const char16_t* Remaining;
};

TEST_F(NamespaceTest, ResolveFollowsLinksInEveryPrefix) {
    UNICODE_STRING link = Str(u"\\DosDevices\\Global\\Q:");
    UNICODE_STRING target = Str(u"\\Device\\Disk7");
    ASSERT_EQ(hosted::ob::CreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    UNICODE_STRING chained = Str(u"\\??\\Chain");
    UNICODE_STRING chainTarget = Str(u"\\DosDevices\\Q:\\sub");
    ASSERT_EQ(hosted::ob::CreateSymbolicLink(&chained, &chainTarget), STATUS_SUCCESS);

    const ResolveCase cases[] = {
        {u"\\Device\\Disk7", STATUS_SUCCESS, true, u""},
        {u"\\device\\DISK7\\dir\\File.txt", STATUS_SUCCESS, true, u"\\dir\\File.txt"},
        {u"\\Device\\Disk7\\", STATUS_SUCCESS, true, u"\\"},
        {u"\\??\\Q:", STATUS_SUCCESS, true, u""},
        {u"\\DosDevices\\q:\\a", STATUS_SUCCESS, true, u"\\a"},
        {u"\\DosDevices\\Global\\Q:\\a\\b", STATUS_SUCCESS, true, u"\\a\\b"},
        {u"\\GLOBAL??\\Q:", STATUS_SUCCESS, true, u""},
        {u"\\??\\Chain\\x", STATUS_SUCCESS, true, u"\\sub\\x"},
        {u"\\Device\\Nothing", STATUS_OBJECT_NAME_NOT_FOUND, false, u""},
        {u"\\Nowhere\\Disk7", STATUS_OBJECT_PATH_NOT_FOUND, false, u""},
        {u"\\Device\\\\Disk7", STATUS_OBJECT_NAME_INVALID, false, u""},
        {u"Device\\Disk7", STATUS_OBJECT_PATH_SYNTAX_BAD, false, u""},
    };
    for (const auto& c : cases) {
        UNICODE_STRING name = Str(c.Name);
        // Narrows each UTF-16 unit to a char for the trace message, which is enough because the
        // names in the table are plain ASCII.
        SCOPED_TRACE(std::string(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name)));
        PVOID body = nullptr;
        // The marker text proves that a successful call writes the result even when nothing is
        // left over, since it must then become empty.
        std::u16string remaining = u"unset";
        EXPECT_EQ(hosted::ob::ResolveName(&name, &body, &remaining), c.Status);
        if (NT_SUCCESS(c.Status)) {
            EXPECT_EQ(body == Device, c.ReachesDevice);
            EXPECT_EQ(remaining, c.Remaining);
            ObDereferenceObject(body);
        }
    }
    EXPECT_EQ(hosted::ob::DeleteSymbolicLink(&link), STATUS_SUCCESS);
    EXPECT_EQ(hosted::ob::DeleteSymbolicLink(&chained), STATUS_SUCCESS);
    PVOID body;
    EXPECT_EQ(hosted::ob::ResolveName(&link, &body, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(hosted::ob::DeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(NamespaceTest, NamesCollideAndLookupDoesNotFollowTheLastLink) {
    PVOID second;
    ASSERT_EQ(hosted::ob::CreateObject(&TestDeviceType, 8, &second), STATUS_SUCCESS);
    // Differs from the fixture's name only in case, so the collision shows that insertion ignores
    // case too.
    UNICODE_STRING sameName = Str(u"\\DEVICE\\disk7");
    EXPECT_EQ(hosted::ob::InsertName(&sameName, second), STATUS_OBJECT_NAME_COLLISION);
    ObDereferenceObject(second);

    UNICODE_STRING link = Str(u"\\??\\L:");
    UNICODE_STRING target = Str(u"\\Device\\Disk7");
    ASSERT_EQ(hosted::ob::CreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    PVOID found = nullptr;
    ASSERT_EQ(hosted::ob::LookupName(&link, &found), STATUS_SUCCESS);
    // LookupName must return the link object itself, where ResolveName would have gone on to the
    // device.
    EXPECT_EQ(hosted::ob::TypeOf(found), &HostedSymbolicLinkType);
    ObDereferenceObject(found);
    bool listed = false;
    for (auto& e : hosted::ob::ListNames()) {
        if (e.Name == u"\\??\\L:") {
            listed = e.Type == "SymbolicLink" && e.Target == u"\\Device\\Disk7";
        }
    }
    EXPECT_TRUE(listed);
    hosted::ob::DeleteSymbolicLink(&link);
}

TEST_F(NamespaceTest, ZwLinksByHandle) {
    UNICODE_STRING name = Str(u"\\DosDevices\\Global\\Temp1");
    UNICODE_STRING target = Str(u"\\Device\\Disk7");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE handle;
    ASSERT_EQ(ZwCreateSymbolicLinkObject(&handle, GENERIC_ALL, &oa, &target), STATUS_SUCCESS);

    WCHAR small[4];
    UNICODE_STRING shortBuffer = {0, sizeof(small), small};
    ULONG needed = 0;
    EXPECT_EQ(ZwQuerySymbolicLinkObject(handle, &shortBuffer, &needed), STATUS_BUFFER_TOO_SMALL);
    // The target has 13 characters, or 26 bytes, so the size asked for is 28 with the terminator.
    // The 8-byte buffer above is too small.
    EXPECT_EQ(needed, target.Length + 2u);
    WCHAR big[64];
    UNICODE_STRING buffer = {0, sizeof(big), big};
    ASSERT_EQ(ZwQuerySymbolicLinkObject(handle, &buffer, &needed), STATUS_SUCCESS);
    // Length is in bytes, so halving it gives the number of characters.
    EXPECT_EQ(std::u16string(big, buffer.Length / 2), u"\\Device\\Disk7");

    // Temporary: the name goes with the last handle.
    ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
    PVOID body;
    EXPECT_EQ(hosted::ob::LookupName(&name, &body), STATUS_OBJECT_NAME_NOT_FOUND);

    // Permanent: stays after close, until made temporary.
    InitializeObjectAttributes(&oa, &name, OBJ_PERMANENT | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ASSERT_EQ(ZwCreateSymbolicLinkObject(&handle, GENERIC_ALL, &oa, &target), STATUS_SUCCESS);
    ZwClose(handle);
    // The creating handle is already closed, so opening by name succeeds only if the permanent
    // link outlived it.
    ASSERT_EQ(ZwOpenSymbolicLinkObject(&handle, GENERIC_ALL, &oa), STATUS_SUCCESS);
    EXPECT_EQ(ZwMakeTemporaryObject(handle), STATUS_SUCCESS);
    // Making the link temporary does not remove the name at once. It goes when the handle opened
    // above is closed.
    ASSERT_EQ(hosted::ob::LookupName(&name, &body), STATUS_SUCCESS); // a handle is still open
    ObDereferenceObject(body);
    ZwClose(handle);
    EXPECT_EQ(hosted::ob::LookupName(&name, &body), STATUS_OBJECT_NAME_NOT_FOUND);

    UNICODE_STRING device = Str(u"\\Device\\Disk7");
    InitializeObjectAttributes(&oa, &device, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    // The name exists but belongs to a device, so the failure is about the type, not a missing
    // name.
    EXPECT_EQ(ZwOpenSymbolicLinkObject(&handle, GENERIC_ALL, &oa), STATUS_OBJECT_TYPE_MISMATCH);
    UNICODE_STRING collide = Str(u"\\Device\\Disk7");
    InitializeObjectAttributes(&oa, &collide, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    EXPECT_EQ(ZwCreateSymbolicLinkObject(&handle, GENERIC_ALL, &oa, &target),
              STATUS_OBJECT_NAME_COLLISION);
}

TEST_F(NamespaceTest, LinkLeftAtStopIsReported) {
    UNICODE_STRING link = Str(u"\\DosDevices\\Global\\Forgotten");
    UNICODE_STRING target = Str(u"\\Device\\Disk7");
    ASSERT_EQ(hosted::ob::CreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    hosted::ob::RemoveName(Device);
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"symbolic link \\??\\Forgotten -> \\Device\\Disk7", "left"}))
        << findings;
}

} // namespace

// What an open hands the file system: the security context and access
// state (mapped desired access, the subject, the object and type names, the
// captured descriptor, backup intent), case sensitivity, relative opens
// through the related file object, the status block the caller gets back,
// extra create parameters from kernel and user callers, and the
// target-directory open of a rename.
#include <cstring>

#include "hosted/ecp.h"
#include "hosted/rename_target.h"
#include "hosted/security.h"
#include "open_fixture.h"
#include "platform/fsrtl.h"

namespace {

// Opens files on the test file system and checks the snapshot it took of each create request, read
// back with LastCreate. Opens made through the fixture's Open and OpenOrFail arrive as user
// requests, while those made with IoCreateFile or IoCreateFileEx arrive as kernel ones. What the
// file system answers, and which extra parameter it looks for, is set in TheState before the open.
// CreateCount, Closes and Cleanups then show which requests got through and whether each opened
// file was given back.
TEST_F(OpenTest, TheAccessStateCarriesWhatTheCallerAsked) {
    OpenArgs a;
    a.Access = GENERIC_READ | SYNCHRONIZE;
    a.Options = FILE_NON_DIRECTORY_FILE;
    HANDLE handle = OpenOrFail(a);
    testfs::CreateSeen seen = testfs::LastCreate();
    EXPECT_EQ(seen.RequestorMode, UserMode);
    ASSERT_TRUE(seen.HasAccessState);
    // The generic right arrives already mapped to file rights, in the original mask as well.
    // FILE_GENERIC_READ includes SYNCHRONIZE, so the extra bit asked for does not show separately.
    EXPECT_EQ(seen.DesiredAccess, FILE_GENERIC_READ);
    EXPECT_EQ(seen.OriginalDesiredAccess, FILE_GENERIC_READ);
    // Nothing has been granted in advance, so the whole mask is still open for the file system to
    // check.
    EXPECT_EQ(seen.RemainingDesiredAccess, FILE_GENERIC_READ);
    EXPECT_EQ(seen.PreviouslyGrantedAccess, 0u);
    EXPECT_EQ(seen.FullCreateOptions, (ULONG)FILE_NON_DIRECTORY_FILE);
    EXPECT_TRUE(seen.SubjectIsRequestor);
    EXPECT_TRUE(seen.ObjectName == u"\\Device\\TestFs\\a.txt");
    EXPECT_TRUE(seen.ObjectTypeName == u"File");
    EXPECT_EQ(seen.AccessFlags & TOKEN_HAS_TRAVERSE_PRIVILEGE, (ULONG)TOKEN_HAS_TRAVERSE_PRIVILEGE);
    EXPECT_EQ(seen.AccessFlags & TOKEN_HAS_BACKUP_PRIVILEGE, 0u);
    EXPECT_EQ(seen.Descriptor, nullptr);
    EXPECT_EQ(Close(handle), STATUS_SUCCESS);
}

// The mapped mask is the same in both rows, FILE_GENERIC_READ | FILE_WRITE_DATA. Without the
// backup option all of it stays in Remaining; with the option all of it moves to Granted and
// Remaining is 0.
TEST_F(OpenTest, BackupIntentGrantsWhatTheSystemsPrivilegesCover) {
    struct Case {
        ULONG Options;
        ACCESS_MASK Granted;
        ACCESS_MASK Remaining;
    } cases[] = {
        {0, 0, FILE_GENERIC_READ | FILE_WRITE_DATA},
        {FILE_OPEN_FOR_BACKUP_INTENT, FILE_GENERIC_READ | FILE_WRITE_DATA, 0},
    };
    for (const Case& c : cases) {
        std::u16string text = u"\\Device\\TestFs\\backup";
        UNICODE_STRING name = Counted(text);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb;
        HANDLE handle = nullptr;
        // IO_FORCE_ACCESS_CHECK asks for access checks although the caller is the kernel. The
        // request must still arrive with KernelMode as its requestor mode.
        ASSERT_EQ(IoCreateFile(&handle, GENERIC_READ | FILE_WRITE_DATA, &attributes, &iosb, nullptr,
                               0, 0, FILE_OPEN, c.Options, nullptr, 0, CreateFileTypeNone, nullptr,
                               IO_FORCE_ACCESS_CHECK),
                  STATUS_SUCCESS);
        testfs::CreateSeen seen = testfs::LastCreate();
        EXPECT_EQ(seen.RequestorMode, KernelMode);
        // Expected in both rows: holding the backup privilege sets the flag, but the access is
        // granted only when the caller also states backup intent.
        EXPECT_NE(seen.AccessFlags & TOKEN_HAS_BACKUP_PRIVILEGE, 0u);
        EXPECT_EQ(seen.PreviouslyGrantedAccess, c.Granted) << c.Options;
        EXPECT_EQ(seen.RemainingDesiredAccess, c.Remaining) << c.Options;
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
}

TEST_F(OpenTest, CaseSensitivityFollowsTheObjectAttributes) {
    for (ULONG attributes : {0u, (ULONG)OBJ_CASE_INSENSITIVE}) {
        OpenArgs a;
        a.Attributes = attributes;
        HANDLE handle = OpenOrFail(a);
        testfs::CreateSeen seen = testfs::LastCreate();
        // Case sensitivity is the default, and OBJ_CASE_INSENSITIVE turns it off. The choice has
        // to show in two places, the create request's flags and the file object's.
        bool sensitive = attributes == 0;
        EXPECT_EQ((seen.Flags & SL_CASE_SENSITIVE) != 0, sensitive);
        EXPECT_EQ((seen.FileObjectFlags & FO_OPENED_CASE_SENSITIVE) != 0, sensitive);
        EXPECT_EQ(Close(handle), STATUS_SUCCESS);
    }
}

TEST_F(OpenTest, TheCreatorsDescriptorIsCapturedForTheFileSystem) {
    // BA is the built-in Administrators group, whose SID S-1-5-32-544 is the owner expected below.
    std::u16string sddl = u"O:BAG:BAD:(A;;FA;;;WD)";
    UNICODE_STRING text = Counted(sddl);
    PSECURITY_DESCRIPTOR given = nullptr;
    ULONG length = 0;
    ASSERT_EQ(hosted::se::DescriptorFromString(&text, &given, &length), STATUS_SUCCESS);
    OpenArgs a;
    a.Disposition = FILE_CREATE;
    a.Descriptor = given;
    HANDLE handle = OpenOrFail(a);
    testfs::CreateSeen seen = testfs::LastCreate();
    EXPECT_NE(seen.Descriptor, nullptr);
    EXPECT_NE(seen.Descriptor, given) << "the file system must get the kernel's own copy";
    EXPECT_EQ(seen.DescriptorLength, length);
    EXPECT_EQ(seen.AssignedOwner, "S-1-5-32-544");
    EXPECT_EQ(Close(handle), STATUS_SUCCESS);

    // A descriptor that is not one never reaches the file system.
    UCHAR bad[SECURITY_DESCRIPTOR_MIN_LENGTH] = {9};
    // The first byte, the revision, is 9 and the rest are zeros. CreateCount stays at 1
    // afterwards, which is the good open above.
    a.Descriptor = bad;
    HANDLE none = nullptr;
    EXPECT_EQ(Open(a, &none), STATUS_INVALID_SECURITY_DESCR);
    EXPECT_EQ(testfs::CreateCount(), 1u);
    // Freed by the test, since the open worked on a copy and took no ownership of the original.
    hosted::se::FreeDescriptor(given);
}

TEST_F(OpenTest, RelativeOpensCarryTheRelatedFileObject) {
    OpenArgs dir;
    dir.Name = u"\\Device\\TestFs\\dir";
    dir.Options = FILE_DIRECTORY_FILE;
    // Stays open through the loop, because each name below is resolved from this handle.
    HANDLE root = OpenOrFail(dir);

    // The name is passed on exactly as given, without being joined to the directory's. Even the
    // empty name and the one starting with a backslash arrive unchanged, with \dir found only in
    // the related file object.
    struct Case {
        std::u16string Name;
        std::u16string FileName; // as the file system sees it
    } cases[] = {
        {u"b.txt", u"b.txt"},
        {u"", u""},
        // A name relative to a file is the file system's to judge, even an
        // absolute one.
        {u"\\abs", u"\\abs"},
        {u":stream", u":stream"},
    };
    for (const Case& c : cases) {
        OpenArgs a;
        a.Name = c.Name;
        a.Root = root;
        HANDLE handle = nullptr;
        ASSERT_EQ(Open(a, &handle), STATUS_SUCCESS);
        testfs::CreateSeen seen = testfs::LastCreate();
        EXPECT_TRUE(seen.HasRelated);
        EXPECT_TRUE(seen.RelatedName == u"\\dir");
        EXPECT_TRUE(seen.FileName == c.FileName);
        // A relative name says nothing of a device, so the request must go to the one the root
        // handle was opened on.
        EXPECT_EQ(seen.Device, testfs::TheState().Device);
        EXPECT_EQ(Close(handle), STATUS_SUCCESS);
    }
    EXPECT_EQ(Close(root), STATUS_SUCCESS);

    // A closed handle relates to nothing.
    OpenArgs stale;
    stale.Name = u"b.txt";
    stale.Root = root;
    HANDLE handle = nullptr;
    EXPECT_EQ(Open(stale, &handle), STATUS_INVALID_HANDLE);
}

TEST_F(OpenTest, TheStatusBlockCarriesTheFileSystemsAnswer) {
    struct Case {
        NTSTATUS Answer;
        ULONG_PTR Information;
    } cases[] = {
        {STATUS_SUCCESS, FILE_CREATED},
        {STATUS_SUCCESS, FILE_OVERWRITTEN},
        {STATUS_SUCCESS, FILE_SUPERSEDED},
        {STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS},
        {STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST},
    };
    // Three of the five rows succeed, and just those give a handle to close. This is where the
    // counts of 3 after the loop come from.
    for (const Case& c : cases) {
        testfs::TheState().Answer = c.Answer;
        testfs::TheState().Information = c.Information;
        OpenArgs a;
        a.Disposition = FILE_OPEN_IF;
        HANDLE handle = nullptr;
        // Zeroed before each open, so a status or Information left by an earlier row cannot pass
        // for this one's. The failing rows expect both fields to be filled in as well.
        IO_STATUS_BLOCK iosb = {};
        EXPECT_EQ(Open(a, &handle, &iosb), c.Answer);
        EXPECT_EQ(iosb.Status, c.Answer);
        EXPECT_EQ(iosb.Information, c.Information);
        EXPECT_EQ(handle != nullptr, NT_SUCCESS(c.Answer));
        if (handle != nullptr) {
            EXPECT_EQ(Close(handle), STATUS_SUCCESS);
        }
    }
    // Failed opens are never cleaned up or closed: nothing was opened.
    EXPECT_EQ(testfs::TheState().Closes, 3);
    EXPECT_EQ(testfs::TheState().Cleanups, 3);
}

constexpr GUID TestEcpType = {0x1d2b3c4d, 0x5e6f, 0x4a1b, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from TestEcpType in the last eight bytes alone, so a lookup that compared only the
// leading fields would confuse the two.
constexpr GUID OtherEcpType = {0x1d2b3c4d, 0x5e6f, 0x4a1b, {8, 7, 6, 5, 4, 3, 2, 1}};

TEST_F(OpenTest, AnOpenWithoutParametersCarriesNoList) {
    // Gives the file system a type to look for, so the missing list is a real finding. Asking for
    // the list still succeeds: having none is not an error.
    testfs::TheState().EcpType = TestEcpType;
    HANDLE handle = OpenOrFail(OpenArgs{});
    testfs::CreateSeen seen = testfs::LastCreate();
    EXPECT_EQ(seen.EcpListStatus, STATUS_SUCCESS);
    EXPECT_FALSE(seen.HasEcpList);
    EXPECT_EQ(Close(handle), STATUS_SUCCESS);
}

TEST_F(OpenTest, KernelCallersHandParametersThroughTheDriverContext) {
    testfs::TheState().EcpType = TestEcpType;
    PECP_LIST list = nullptr;
    ASSERT_EQ(FsRtlAllocateExtraCreateParameterList(0, &list), STATUS_SUCCESS);
    // Two parameters go into the list, so the file system has to pick the right one by its type.
    for (const GUID* type : {&OtherEcpType, &TestEcpType}) {
        PVOID context = nullptr;
        ASSERT_EQ(FsRtlAllocateExtraCreateParameter(type, 6, 0, nullptr,
                                                    POOL_TAG('T', 'e', 'c', 'p'), &context),
                  STATUS_SUCCESS);
        // Both contents are 6 bytes long, without a terminating null, so only the bytes themselves
        // tell which parameter was found.
        memcpy(context, type == &TestEcpType ? "kernel" : "other!", 6);
        ASSERT_EQ(FsRtlInsertExtraCreateParameter(list, context), STATUS_SUCCESS);
    }
    IO_DRIVER_CREATE_CONTEXT driverContext;
    // Sets Size and clears the other fields, so it has to run before the list is stored. Running
    // it again below also drops the list before it is freed.
    IoInitializeDriverCreateContext(&driverContext);
    driverContext.ExtraCreateParameter = list;
    std::u16string text = u"\\Device\\TestFs\\ecp";
    UNICODE_STRING name = Counted(text);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb;
    HANDLE handle = nullptr;
    ASSERT_EQ(IoCreateFileEx(&handle, FILE_READ_DATA | SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                             0, FILE_OPEN, 0, nullptr, 0, CreateFileTypeNone, nullptr, 0,
                             &driverContext),
              STATUS_SUCCESS);
    testfs::CreateSeen seen = testfs::LastCreate();
    EXPECT_TRUE(seen.HasEcpList);
    ASSERT_TRUE(seen.EcpFound);
    EXPECT_FALSE(seen.EcpFromUserMode);
    EXPECT_EQ(std::string(seen.EcpBytes.begin(), seen.EcpBytes.end()), "kernel");
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // The list stays the caller's.
    EXPECT_EQ(hosted::fsrtl::EcpCount(list), 2u);
    FsRtlFreeExtraCreateParameterList(list);

    // Contexts the hosted kernel cannot honour are refused.
    IoInitializeDriverCreateContext(&driverContext);
    // Too small for the structure, so it is refused as a malformed argument. The device hint
    // further down is well formed but not supported, and gets a status of its own.
    driverContext.Size = 8;
    EXPECT_EQ(IoCreateFileEx(&handle, FILE_READ_DATA | SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                             0, FILE_OPEN, 0, nullptr, 0, CreateFileTypeNone, nullptr, 0,
                             &driverContext),
              STATUS_INVALID_PARAMETER);
    IoInitializeDriverCreateContext(&driverContext);
    driverContext.DeviceObjectHint = testfs::TheState().Device;
    EXPECT_EQ(IoCreateFileEx(&handle, FILE_READ_DATA | SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                             0, FILE_OPEN, 0, nullptr, 0, CreateFileTypeNone, nullptr, 0,
                             &driverContext),
              STATUS_NOT_SUPPORTED);
    // The one create is the successful open, so both refusals came before the file system.
    EXPECT_EQ(testfs::CreateCount(), 1u);
}

TEST_F(OpenTest, ParametersFromUserModeAreMarkedSo) {
    testfs::TheState().EcpType = TestEcpType;
    // Lasts to the end of the test, so the close below also runs as App, the process in which the
    // handle was opened.
    hosted::ps::Attach As(App);
    std::u16string text = u"\\Device\\TestFs\\user";
    UNICODE_STRING name = Counted(text);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb;
    HANDLE handle = nullptr;
    // sizeof counts the terminating null, so the parameter is 10 bytes long, and all 10 are
    // expected to arrive.
    const char bytes[] = "from-user";
    hosted::user::CreateParameter parameter{TestEcpType, bytes, sizeof(bytes)};
    ASSERT_EQ(hosted::user::CreateFileWithParameters(&handle, FILE_READ_DATA | SYNCHRONIZE,
                                                     &attributes, &iosb, nullptr, 0, 0, FILE_OPEN,
                                                     0, &parameter, 1),
              STATUS_SUCCESS);
    testfs::CreateSeen seen = testfs::LastCreate();
    ASSERT_TRUE(seen.EcpFound);
    EXPECT_TRUE(seen.EcpFromUserMode);
    EXPECT_EQ(seen.EcpBytes.size(), sizeof(bytes));
    EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);

    // The same type twice in one call is refused as a whole, before the file system sees a create.
    hosted::user::CreateParameter twice[] = {parameter, parameter};
    EXPECT_EQ(hosted::user::CreateFileWithParameters(&handle, FILE_READ_DATA | SYNCHRONIZE,
                                                     &attributes, &iosb, nullptr, 0, 0, FILE_OPEN,
                                                     0, twice, 2),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(testfs::CreateCount(), 1u);
}

// Moving a file into the parent needs the right to add a file there, which is the same bit as
// FILE_WRITE_DATA. Moving a directory needs FILE_ADD_SUBDIRECTORY instead. The answer tells
// whether the target name is already taken, and has to come back in target.Information.
TEST_F(OpenTest, ARenameTargetOpensTheParentDirectory) {
    struct Case {
        bool SourceIsDirectory;
        ACCESS_MASK Access;
        ULONG_PTR Answer;
    } cases[] = {
        {false, FILE_WRITE_DATA | SYNCHRONIZE, FILE_DOES_NOT_EXIST},
        {true, FILE_ADD_SUBDIRECTORY | SYNCHRONIZE, FILE_EXISTS},
    };
    for (const Case& c : cases) {
        OpenArgs source;
        source.Name = u"\\Device\\TestFs\\a\\b";
        // Leaves out OBJ_CASE_INSENSITIVE, so the source is case-sensitive and the target open has
        // to follow it.
        source.Attributes = 0;
        HANDLE handle = OpenOrFail(source);
        PFILE_OBJECT file = FileOf(handle);
        // Set once the source is open, so that this row's answer goes to the target's open.
        testfs::TheState().Information = c.Answer;
        std::u16string text = u"\\Device\\TestFs\\c\\d";
        UNICODE_STRING name = Counted(text);
        hosted::io::TargetDirectory target;
        {
            hosted::ps::Attach As(App);
            ASSERT_EQ(
                hosted::io::OpenRenameTarget(file, nullptr, &name, c.SourceIsDirectory, &target),
                STATUS_SUCCESS);
        }
        testfs::CreateSeen seen = testfs::LastCreate();
        EXPECT_NE(seen.Flags & SL_OPEN_TARGET_DIRECTORY, 0);
        EXPECT_NE(seen.Flags & SL_CASE_SENSITIVE, 0) << "the source was opened case-sensitively";
        // The file system receives the full target name. SL_OPEN_TARGET_DIRECTORY is what tells it
        // to open the parent, \c, and not \c\d itself.
        EXPECT_TRUE(seen.FileName == u"\\c\\d");
        EXPECT_EQ(seen.DesiredAccess, c.Access);
        // Options holds the disposition in its top 8 bits and the create options in the lower 24:
        // FILE_OPEN is 1, so the value is 0x01004000.
        EXPECT_EQ(seen.Options, (FILE_OPEN << 24) | FILE_OPEN_FOR_BACKUP_INTENT);
        EXPECT_EQ(seen.ShareAccess, FILE_SHARE_READ | FILE_SHARE_WRITE);
        // The call was made while attached to App, but the target open is the kernel's own and
        // must not arrive as a user request.
        EXPECT_EQ(seen.RequestorMode, KernelMode);
        EXPECT_EQ(target.Information, c.Answer);
        EXPECT_EQ(testfs::NameOf(target.FileObject), u"\\c\\d");
        hosted::io::CloseRenameTarget(&target);
        // Gives back the reference from FileOf. While it is held, closing the handle does not
        // bring the file object's close, and the count below would fall short.
        ObDereferenceObject(file);
        EXPECT_EQ(Close(handle), STATUS_SUCCESS);
    }
    // Two rows with two file objects each, the target and the source.
    EXPECT_EQ(testfs::TheState().Closes, 4);
}

TEST_F(OpenTest, ARenameTargetOnAnotherVolumeIsRefused) {
    HANDLE handle = OpenOrFail(OpenArgs{});
    PFILE_OBJECT file = FileOf(handle);
    std::u16string text = u"\\Device\\TestFsOther\\x";
    UNICODE_STRING name = Counted(text);
    hosted::io::TargetDirectory target;
    {
        hosted::ps::Attach As(App);
        // The name is opened first and its device compared afterwards: the last create recorded is
        // the one on the other device.
        EXPECT_EQ(hosted::io::OpenRenameTarget(file, nullptr, &name, false, &target),
                  STATUS_NOT_SAME_DEVICE);
    }
    // A refusal leaves nothing in target, so there is no CloseRenameTarget call here.
    EXPECT_EQ(target.Handle, nullptr);
    EXPECT_EQ(testfs::LastCreate().Device, testfs::TheState().Other);
    // The other volume's open was undone: cleaned up and closed.
    EXPECT_EQ(testfs::TheState().Closes, 1);
    // The source is given back only now, after Closes was read, so the one close counted above
    // cannot be its own.
    ObDereferenceObject(file);
    EXPECT_EQ(Close(handle), STATUS_SUCCESS);
}

} // namespace

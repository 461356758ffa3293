// Fixture of the open-path tests: boots the hosted kernel, loads the test
// file system and gives a user process to act for; teardown ends the
// process, unloads, shuts down and ends with the verifier's check.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hosted/kernel.h"
#include "hosted/process.h"
#include "hosted/user.h"
#include "hosted/verifier.h"
#include "test_fs.h"

// An open's parameters, defaulting to a plain user-mode open of a file
// that shares everything.
struct OpenArgs {
    std::u16string Name = u"\\Device\\TestFs\\a.txt";
    ACCESS_MASK Access = GENERIC_READ | SYNCHRONIZE;
    ULONG Attributes = OBJ_CASE_INSENSITIVE;
    HANDLE Root = nullptr;
    PVOID Descriptor = nullptr;
    ULONG FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ULONG Share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    ULONG Disposition = FILE_OPEN;
    ULONG Options = 0;
    PVOID Ea = nullptr;
    ULONG EaLength = 0;
};

class OpenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hosted::verifier::ClearViolations();
        hosted::Boot();
        testfs::Reset();
        ASSERT_EQ(hosted::LoadDriver(u"TestFs", testfs::DriverEntry, &Driver), STATUS_SUCCESS);
        App = hosted::ps::CreateProcess("app");
    }

    void TearDown() override {
        hosted::ps::TerminateProcess(App);
        hosted::ps::ReleaseProcess(App);
        hosted::UnloadDriver(Driver);
        hosted::Shutdown();
        EXPECT_EQ(hosted::verifier::Check(), "");
        hosted::verifier::ClearViolations();
    }

    static UNICODE_STRING Counted(const std::u16string& Text) {
        UNICODE_STRING S;
        S.Buffer = const_cast<PWSTR>(Text.data());
        S.Length = (USHORT)(Text.size() * sizeof(WCHAR));
        S.MaximumLength = S.Length;
        return S;
    }

    // NtCreateFile as the app.
    NTSTATUS Open(const OpenArgs& A, HANDLE* Handle, IO_STATUS_BLOCK* Iosb = nullptr) {
        hosted::ps::Attach As(App);
        UNICODE_STRING Name = Counted(A.Name);
        OBJECT_ATTRIBUTES Attributes;
        InitializeObjectAttributes(&Attributes, &Name, A.Attributes, A.Root, A.Descriptor);
        IO_STATUS_BLOCK Local = {};
        return NtCreateFile(Handle, A.Access, &Attributes, Iosb != nullptr ? Iosb : &Local, nullptr,
                            A.FileAttributes, A.Share, A.Disposition, A.Options, A.Ea, A.EaLength);
    }

    HANDLE OpenOrFail(const OpenArgs& A) {
        HANDLE Handle = nullptr;
        EXPECT_EQ(Open(A, &Handle), STATUS_SUCCESS);
        return Handle;
    }

    NTSTATUS Close(HANDLE Handle) {
        hosted::ps::Attach As(App);
        return NtClose(Handle);
    }

    // The file object behind one of the app's handles, referenced.
    PFILE_OBJECT FileOf(HANDLE Handle) {
        hosted::ps::Attach As(App);
        PVOID Body = nullptr;
        EXPECT_EQ(
            ObReferenceObjectByHandle(Handle, 0, *IoFileObjectType, KernelMode, &Body, nullptr),
            STATUS_SUCCESS);
        return static_cast<PFILE_OBJECT>(Body);
    }

    PDRIVER_OBJECT Driver = nullptr;
    PEPROCESS App = nullptr;
};

// The fixture of the I/O manager's tests: boots the hosted kernel, loads the
// test driver, and gives a user process to act for. Teardown ends the
// process, unloads the driver, shuts down and runs the verifier's check,
// which must come out clean unless the test said which findings to expect.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosted/kernel.h"
#include "hosted/process.h"
#include "hosted/user.h"
#include "hosted/verifier.h"
#include "test_driver.h"

class IoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hosted::verifier::ClearViolations();
        hosted::verifier::SetExtraChecks(true);
        hosted::Boot();
        iotest::Reset();
        ASSERT_EQ(hosted::LoadDriver(u"IoTest", iotest::DriverEntry, &Driver), STATUS_SUCCESS);
        App = hosted::ps::CreateProcess("app");
    }

    void TearDown() override {
        if (App != nullptr) {
            hosted::ps::TerminateProcess(App);
            hosted::ps::ReleaseProcess(App);
        }
        if (Driver != nullptr) {
            hosted::UnloadDriver(Driver);
        }
        hosted::Shutdown();
        std::vector<std::string> Findings = hosted::verifier::Findings();
        for (const std::string& Expected : ExpectedFindings) {
            bool Seen = false;
            for (const std::string& Finding : Findings) {
                Seen = Seen || Finding.find(Expected) != std::string::npos;
            }
            EXPECT_TRUE(Seen) << "expected a finding containing: " << Expected;
        }
        if (ExpectedFindings.empty()) {
            EXPECT_EQ(hosted::verifier::Check(), "");
        }
        hosted::verifier::ClearViolations();
    }

    // Opens a device or file as the app, FILE_OPEN, sharing everything.
    NTSTATUS Open(HANDLE* Handle, const char16_t* Name = u"\\Device\\IoTest",
                  ACCESS_MASK Access = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE,
                  ULONG Options = 0) {
        hosted::ps::Attach As(App);
        UNICODE_STRING Counted;
        Counted.Buffer = const_cast<PWSTR>(Name);
        Counted.Length = (USHORT)(std::char_traits<char16_t>::length(Name) * sizeof(WCHAR));
        Counted.MaximumLength = Counted.Length;
        OBJECT_ATTRIBUTES Attributes;
        InitializeObjectAttributes(&Attributes, &Counted, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK Iosb = {};
        return NtCreateFile(Handle, Access, &Attributes, &Iosb, nullptr, 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                            Options, nullptr, 0);
    }

    HANDLE OpenOrFail(ULONG Options = 0) {
        HANDLE Handle = nullptr;
        EXPECT_EQ(
            Open(&Handle, u"\\Device\\IoTest", GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, Options),
            STATUS_SUCCESS);
        return Handle;
    }

    NTSTATUS Control(HANDLE Handle, ULONG Code, PVOID In, ULONG InLength, PVOID Out,
                     ULONG OutLength, PIO_STATUS_BLOCK Iosb, HANDLE Event = nullptr,
                     PIO_APC_ROUTINE Apc = nullptr, PVOID ApcContext = nullptr) {
        hosted::ps::Attach As(App);
        return NtDeviceIoControlFile(Handle, Event, Apc, ApcContext, Iosb, Code, In, InLength, Out,
                                     OutLength);
    }

    NTSTATUS Close(HANDLE Handle) {
        hosted::ps::Attach As(App);
        return NtClose(Handle);
    }

    // Waits (without a time-out) until the driver has parked N requests.
    void WaitParked(size_t N) {
        while (iotest::ParkedCount() < N) {
            KeWaitForSingleObject(&iotest::TheState().ParkedEvent, Executive, KernelMode, FALSE,
                                  nullptr);
            KeClearEvent(&iotest::TheState().ParkedEvent);
        }
    }

    PDRIVER_OBJECT Driver = nullptr;
    PEPROCESS App = nullptr;
    std::vector<std::string> ExpectedFindings;
};

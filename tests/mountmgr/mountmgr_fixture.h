// The fixture of the tests that use the mount manager and the system volume
// on a booted kernel: boots (the mount manager and C: start with it), loads
// the test storage driver and makes a user process. Teardown ends the
// process, unloads the storage driver, shuts down and runs the verifier's
// check, which must be clean unless the test named the findings it expects.
// It also builds the mount manager's wire records and sends them as the
// kernel does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device_queries.h"
#include "hosted/kernel.h"
#include "hosted/mountmgr.h"
#include "hosted/object.h"
#include "hosted/process.h"
#include "hosted/user.h"
#include "hosted/verifier.h"
#include "platform/mountmgr.h"
#include "test_storage.h"

using Bytes = std::vector<UCHAR>;

inline void Append(Bytes& Out, const std::u16string& Text) {
    const auto* P = reinterpret_cast<const UCHAR*>(Text.data());
    Out.insert(Out.end(), P, P + Text.size() * sizeof(WCHAR));
}

template <typename T> void Put(Bytes& Out, size_t Offset, T Value) {
    std::memcpy(Out.data() + Offset, &Value, sizeof(T));
}

template <typename T> T Get(const Bytes& In, size_t Offset) {
    T Value;
    std::memcpy(&Value, In.data() + Offset, sizeof(T));
    return Value;
}

inline std::u16string TextAt(const Bytes& In, size_t Offset, size_t Length) {
    std::u16string Text(Length / sizeof(WCHAR), u'\0');
    std::memcpy(Text.data(), In.data() + Offset, Text.size() * sizeof(WCHAR));
    return Text;
}

inline std::string Narrow(const std::u16string& Text) {
    return std::string(Text.begin(), Text.end());
}

// MOUNTMGR_TARGET_NAME with a trailing zero byte, as file systems send it.
inline Bytes ArrivalInput(const std::u16string& Device) {
    Bytes In(2);
    Put<USHORT>(In, 0, (USHORT)(Device.size() * 2));
    Append(In, Device);
    In.push_back(0);
    return In;
}

// MOUNTMGR_CREATE_POINT_INPUT: the device name first, the link after it.
inline Bytes CreatePointInput(const std::u16string& Link, const std::u16string& Device) {
    Bytes In(sizeof(MOUNTMGR_CREATE_POINT_INPUT));
    Put<USHORT>(In, 4, (USHORT)In.size());
    Put<USHORT>(In, 6, (USHORT)(Device.size() * 2));
    Append(In, Device);
    Put<USHORT>(In, 0, (USHORT)In.size());
    Put<USHORT>(In, 2, (USHORT)(Link.size() * 2));
    Append(In, Link);
    return In;
}

// MOUNTMGR_MOUNT_POINT criteria; empty strings are absent.
inline Bytes PointInput(const std::u16string& Link, const std::u16string& Device,
                        const Bytes& UniqueId = {}) {
    Bytes In(sizeof(MOUNTMGR_MOUNT_POINT));
    if (!Link.empty()) {
        Put<ULONG>(In, offsetof(MOUNTMGR_MOUNT_POINT, SymbolicLinkNameOffset), (ULONG)In.size());
        Put<USHORT>(In, offsetof(MOUNTMGR_MOUNT_POINT, SymbolicLinkNameLength),
                    (USHORT)(Link.size() * 2));
        Append(In, Link);
    }
    if (!UniqueId.empty()) {
        Put<ULONG>(In, offsetof(MOUNTMGR_MOUNT_POINT, UniqueIdOffset), (ULONG)In.size());
        Put<USHORT>(In, offsetof(MOUNTMGR_MOUNT_POINT, UniqueIdLength), (USHORT)UniqueId.size());
        In.insert(In.end(), UniqueId.begin(), UniqueId.end());
    }
    if (!Device.empty()) {
        Put<ULONG>(In, offsetof(MOUNTMGR_MOUNT_POINT, DeviceNameOffset), (ULONG)In.size());
        Put<USHORT>(In, offsetof(MOUNTMGR_MOUNT_POINT, DeviceNameLength),
                    (USHORT)(Device.size() * 2));
        Append(In, Device);
    }
    return In;
}

inline Bytes VolumeMountPointInput(const std::u16string& Directory, const std::u16string& Volume) {
    Bytes In(sizeof(MOUNTMGR_VOLUME_MOUNT_POINT));
    Put<USHORT>(In, 0, (USHORT)In.size());
    Put<USHORT>(In, 2, (USHORT)(Directory.size() * 2));
    Append(In, Directory);
    Put<USHORT>(In, 4, (USHORT)In.size());
    Put<USHORT>(In, 6, (USHORT)(Volume.size() * 2));
    Append(In, Volume);
    return In;
}

// One point of a MOUNTMGR_MOUNT_POINTS answer, names read by their offsets.
struct AnsweredPoint {
    std::u16string Link;
    Bytes UniqueId;
    std::u16string Device;
};

inline std::vector<AnsweredPoint> ReadPoints(const Bytes& Out) {
    std::vector<AnsweredPoint> Points;
    ULONG Count = Get<ULONG>(Out, 4);
    for (ULONG I = 0; I < Count; ++I) {
        size_t At = 8 + I * sizeof(MOUNTMGR_MOUNT_POINT);
        auto P = Get<MOUNTMGR_MOUNT_POINT>(Out, At);
        AnsweredPoint A;
        A.Link = TextAt(Out, P.SymbolicLinkNameOffset, P.SymbolicLinkNameLength);
        A.UniqueId.assign(Out.begin() + P.UniqueIdOffset,
                          Out.begin() + P.UniqueIdOffset + P.UniqueIdLength);
        A.Device = TextAt(Out, P.DeviceNameOffset, P.DeviceNameLength);
        Points.push_back(A);
    }
    return Points;
}

class MountManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hosted::verifier::ClearViolations();
        hosted::Boot();
        ASSERT_TRUE(hosted::mountmgr::IsStarted());
        ASSERT_EQ(Storage.Load(), STATUS_SUCCESS);
        App = hosted::ps::CreateProcess("app");
    }

    void TearDown() override {
        if (App != nullptr) {
            hosted::ps::TerminateProcess(App);
            hosted::ps::ReleaseProcess(App);
        }
        if (!KeepStorageAtShutdown) {
            Storage.Unload();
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
        Storage.Unload();
        hosted::verifier::ClearViolations();
    }

    // Sends a control to the mount manager from kernel mode, as a file
    // system does; Out gets what the answer reported.
    NTSTATUS Send(ULONG Code, const Bytes& In, ULONG OutLength = 0, Bytes* Out = nullptr) {
        hosted::mountmgr::DeviceHandle Manager;
        NTSTATUS Status = Manager.Open(MOUNTMGR_DEVICE_NAME);
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
        return Manager.Send(Code, In, OutLength, Out);
    }

    mounttest::Disk* AddDisk(const std::u16string& Name, UCHAR Id,
                             std::optional<std::u16string> Suggested = std::nullopt,
                             bool UseOnlyIfNoOtherLinks = false) {
        mounttest::Disk Shape;
        Shape.Name = Name;
        Shape.UniqueId = {Id, 0x55, Id};
        Shape.Suggested = Suggested;
        Shape.UseOnlyIfNoOtherLinks = UseOnlyIfNoOtherLinks;
        mounttest::Disk* D = Storage.AddDisk(Shape);
        EXPECT_NE(D, nullptr);
        return D;
    }

    NTSTATUS Arrive(mounttest::Disk* D) {
        return Send(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, ArrivalInput(D->Name));
    }

    // The object a name leads to now (through links), NULL when none.
    static PVOID LeadsTo(const std::u16string& Name) {
        UNICODE_STRING Counted = hosted::mountmgr::CountedString(Name);
        PVOID Body = nullptr;
        std::u16string Remaining;
        if (!NT_SUCCESS(hosted::ob::ResolveName(&Counted, &Body, &Remaining))) {
            return nullptr;
        }
        ObfDereferenceObject(Body);
        return Remaining.empty() ? Body : nullptr;
    }

    mounttest::Driver Storage;
    PEPROCESS App = nullptr;
    std::vector<std::string> ExpectedFindings;
    bool KeepStorageAtShutdown = false;
};

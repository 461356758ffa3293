// EVENT_START_RESULT → MountedVolume: a good answer, each kind of refusal,
// and the bytes the driver leaves holding request data.
#include <gtest/gtest.h>

#include <cstring>

#include "service/mount_options.h"
#include "service/start_result.h"

namespace tarvo::service {
namespace {

// Both records are kept because the answer is written over the request: a result field the driver
// leaves alone still shows request bytes, and DecodeStartResult takes the original request so that
// such a field can be told from a written one.
struct Exchange {
    EVENT_START_REQUEST Request;
    EVENT_START_RESULT Result;
};

// A request for MountPoint and the driver's answer written over it.
Exchange Answered(const char16_t* MountPoint, ULONG Status, const char16_t* Name = u"\\Volume{x}") {
    MountOptions Options;
    Options.MountPoint = MountPoint;
    Outcome<StartRequest> Built = BuildStartRequest(Options, nullptr);
    EXPECT_TRUE(Built);
    Exchange E;
    E.Request = Built->Record;
    // The copy comes first, so a result field that is not assigned below, ActualDriveLetter among
    // them, keeps whatever the request had at that offset.
    std::memcpy(&E.Result, &E.Request, sizeof(E.Result));
    E.Result.InterfaceVersion = TARVO_INTERFACE_VERSION;
    E.Result.Status = Status;
    E.Result.ResultFlags = 0;
    if (Status == TARVO_START_MOUNTED) {
        E.Result.MountId = E.Result.DeviceNumber = 2;
        // The zeroes supply the terminator, since the next copy moves only the characters of Name,
        // two bytes each.
        std::memset(E.Result.DeviceName, 0, sizeof(E.Result.DeviceName));
        std::memcpy(E.Result.DeviceName, Name, std::char_traits<char16_t>::length(Name) * 2);
    }
    return E;
}

TEST(StartResult, MountedVolumeNamesItsDevices) {
    Exchange E =
        Answered(u"M", TARVO_START_MOUNTED, u"\\Volume{5d1c7a0e-3b42-4f6e-9a85-1c2e7b9d4f30}");
    E.Result.ResultFlags = TARVO_RESULT_AUTO_ASSIGN_FORCED | TARVO_RESULT_KEPT_OTHER_DRIVE;
    // 164 is the byte count of a complete answer; the failure cases below have 160 refused as too
    // short.
    Outcome<MountedVolume> V = DecodeStartResult(STATUS_SUCCESS, 164, E.Result, E.Request);
    ASSERT_TRUE(V) << V.Error().Message;
    EXPECT_EQ(V->MountId, 2u);
    EXPECT_EQ(V->DeviceNumber, 2u);
    EXPECT_EQ(V->DeviceName, u"\\Volume{5d1c7a0e-3b42-4f6e-9a85-1c2e7b9d4f30}");
    // Both paths are the device name behind a fixed prefix, \Device for the volume and
    // \DosDevices\Global for its link.
    EXPECT_EQ(V->VolumeDevicePath(), u"\\Device\\Volume{5d1c7a0e-3b42-4f6e-9a85-1c2e7b9d4f30}");
    EXPECT_EQ(V->VolumeLinkPath(),
              u"\\DosDevices\\Global\\Volume{5d1c7a0e-3b42-4f6e-9a85-1c2e7b9d4f30}");
    EXPECT_FALSE(V->ActualDriveLetter) << "the field still holds request bytes";
    EXPECT_EQ(DescribeResultFlags(V->ResultFlags), "auto-assign-forced kept-other-drive");
}

TEST(StartResult, ActualDriveLetterOnlyWhenTheDriverWroteIt) {
    Exchange E = Answered(u"M", TARVO_START_MOUNTED);
    // The letter differs from the requested M, so it cannot be a leftover of the request.
    E.Result.ActualDriveLetter = u'N';
    Outcome<MountedVolume> V = DecodeStartResult(STATUS_SUCCESS, 164, E.Result, E.Request);
    ASSERT_TRUE(V);
    ASSERT_TRUE(V->ActualDriveLetter);
    EXPECT_EQ(*V->ActualDriveLetter, u'N');

    // A long directory mount point reaches offset 160 of the request; the
    // driver never writes there for a directory, and the decoder must not
    // take the path's character for a drive letter.
    std::u16string Long = u"C:\\" + std::u16string(100, u'd');
    Exchange D = Answered(Long.c_str(), TARVO_START_MOUNTED);
    // Without this check the test could pass merely because the path, 103 characters long, had not
    // reached the field.
    ASSERT_NE(D.Result.ActualDriveLetter, 0);
    Outcome<MountedVolume> W = DecodeStartResult(STATUS_SUCCESS, 164, D.Result, D.Request);
    ASSERT_TRUE(W);
    EXPECT_FALSE(W->ActualDriveLetter);
}

TEST(StartResult, FailuresSayWhatFailedAndWhatToDo) {
    // Each case starts from a good mounted answer and changes one thing. A null Spoil leaves the
    // record good, so the status or the byte count alone has to cause the refusal. Says is a piece
    // of text the message must contain.
    struct Case {
        const char* Name;
        NTSTATUS Status;
        ULONG_PTR Information;
        void (*Spoil)(EVENT_START_RESULT&);
        const char* Says;
    };
    const Case Cases[] = {
        {"refused by driver", STATUS_SUCCESS, 164,
         [](EVENT_START_RESULT& R) { R.Status = TARVO_START_FAILED; }, "resolve-mount-conflicts"},
        {"unknown status", STATUS_SUCCESS, 164, [](EVENT_START_RESULT& R) { R.Status = 2; },
         "unknown status 2"},
        {"buffer sizes", STATUS_INSUFFICIENT_RESOURCES, 0, nullptr, "same version"},
        {"wrong device", STATUS_INVALID_PARAMETER, 0, nullptr, "VantorQuillon_3229"},
        {"other status", STATUS_ACCESS_DENIED, 0, nullptr, "0xC0000022"},
        {"short answer", STATUS_SUCCESS, 160, nullptr, "160 bytes"},
        {"other version", STATUS_SUCCESS, 164,
         [](EVENT_START_RESULT& R) { R.InterfaceVersion.Data1 ^= 1; }, "interface version"},
        {"unterminated name", STATUS_SUCCESS, 164,
         [](EVENT_START_RESULT& R) {
             // Filling the whole array leaves no terminator, so the decoder has to stop at the end
             // of the field and refuse the name.
             for (WCHAR& C : R.DeviceName) {
                 C = u'v';
             }
         },
         "volume name"},
        {"empty name", STATUS_SUCCESS, 164, [](EVENT_START_RESULT& R) { R.DeviceName[0] = 0; },
         "volume name"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        Exchange E = Answered(u"M", TARVO_START_MOUNTED);
        if (C.Spoil != nullptr) {
            C.Spoil(E.Result);
        }
        Outcome<MountedVolume> V = DecodeStartResult(C.Status, C.Information, E.Result, E.Request);
        ASSERT_FALSE(V);
        EXPECT_NE(V.Error().Message.find(C.Says), std::string::npos) << V.Error().Message;
        // A failed NTSTATUS must come back unchanged in the error. The cases with STATUS_SUCCESS
        // have no failure code to pass on, so only their text is checked.
        if (!NT_SUCCESS(C.Status)) {
            EXPECT_EQ(V.Error().Status, C.Status);
        }
    }
}

} // namespace
} // namespace tarvo::service

// The mount request's checks and results: buffer sizes, the interface
// version and unterminated names, the request time-out and the FCB
// garbage-collection interval rules, mount IDs and volume GUIDs, a taken
// mount point, and every failure step, each leaving no device behind.
#include "hosted/ke.h"
#include "hosted/security.h"
#include "mount_fixture.h"

namespace tarvo_mount_test {
namespace {

// Sends mount requests through Start and compares the reply, the event log, the mount counter and
// the object names with what each case expects. A test that mounts reads the live DCB or the
// result and then releases the volume, so the same mount point can be used again. Table-driven
// tests run their rows inside one test, so the log and the counter carry over from row to row.
// Loops that look for log messages therefore clear the log first, and counter checks count on from
// the earlier rows.
class EventStartTest : public MountTest {
  protected:
    // Mounts, reads what the DCB holds through Read, releases.
    void MountAndRead(const EVENT_START_REQUEST& Request, const std::function<void(PDCB)>& Read) {
        StartOutcome Mount = Start(Request);
        ASSERT_TRUE(Mount.Mounted());
        PDCB Dcb = DcbOf(Mount);
        ASSERT_NE(Dcb, nullptr);
        Read(Dcb);
        EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
    }

    bool AnyVolumeDevice() {
        for (auto& Entry : hosted::ob::ListNames()) {
            // rfind with position 0 can match only at the start of the name, which makes it a
            // prefix test: \Device\Volume{...} counts, while a name that holds the text further in
            // does not.
            if (Entry.Name.rfind(u"\\Device\\Volume", 0) == 0) {
                return true;
            }
        }
        return false;
    }
};

struct BufferCase {
    const char* Name;
    ULONG InputLength;
    ULONG OutputLength;
    bool Accepted;
};

TEST_F(EventStartTest, BufferSizesMustMatchTheRecords) {
    // The output length must be exactly 164, so 163 and 165 are both refused. The input length is
    // a minimum: one byte short fails, but one byte too many still mounts.
    const BufferCase Cases[] = {
        {"output one short", sizeof(EVENT_START_REQUEST), 163, false},
        {"output one long", sizeof(EVENT_START_REQUEST), 165, false},
        {"input one short", sizeof(EVENT_START_REQUEST) - 1, 164, false},
        {"no input", 0, 164, false},
        {"input one long", sizeof(EVENT_START_REQUEST) + 1, 164, true},
    };
    for (const BufferCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        hosted::eventlog::Clear();
        StartOutcome Outcome = Start(MakeRequest(u"M"), Case.InputLength, Case.OutputLength);
        if (!Case.Accepted) {
            // A wrong size fails the request itself, with no result bytes returned, unlike the
            // version and name checks, which complete with success and put the refusal in the
            // result record.
            EXPECT_EQ(Outcome.Status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(Outcome.Information, 0u);
            EXPECT_TRUE(Logged(u"Buffer IN/OUT received do not match the expected size."));
            EXPECT_FALSE(AnyVolumeDevice());
        } else {
            ASSERT_TRUE(Outcome.Mounted());
            EXPECT_EQ(ReleaseVolume(Outcome), STATUS_SUCCESS);
        }
    }
}

struct RefusedCase {
    const char* Name;
    bool WrongVersion;
    bool UnterminatedMountPoint;
    bool UnterminatedUncName;
};

// The refusal shows only in Result.Status: the request completes with STATUS_SUCCESS and a
// full-sized result, so a caller that looks at the completion status alone would take it for a
// mount.
TEST_F(EventStartTest, BadVersionAndUnterminatedNamesAnswerFailedWithSuccess) {
    const RefusedCase Cases[] = {
        {"wrong version", true, false, false},
        {"mount point without NUL", false, true, false},
        {"UNC name without NUL", false, false, true},
        {"all three", true, true, true},
    };
    for (const RefusedCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        hosted::eventlog::Clear();
        EVENT_START_REQUEST Request = MakeRequest(u"M");
        if (Case.WrongVersion) {
            // Flipping one bit gives a version that differs from the right one whatever its value
            // is, so this row holds when the interface version changes.
            Request.InterfaceVersion.Data1 ^= 1;
        }
        if (Case.UnterminatedMountPoint) {
            // The fill covers the last element too, so no NUL is left anywhere in the array.
            std::fill(std::begin(Request.MountPoint), std::end(Request.MountPoint), u'a');
        }
        if (Case.UnterminatedUncName) {
            std::fill(std::begin(Request.UNCName), std::end(Request.UNCName), u'u');
        }
        StartOutcome Outcome = Start(Request);
        EXPECT_EQ(Outcome.Status, STATUS_SUCCESS);
        EXPECT_EQ(Outcome.Information, sizeof(EVENT_START_RESULT));
        EXPECT_EQ(Outcome.Result.Status, TARVO_START_FAILED);
        EXPECT_EQ(Outcome.Result.ResultFlags, 0u);
        EXPECT_TRUE(RtlEqualMemory(&Outcome.Result.InterfaceVersion, &TARVO_INTERFACE_VERSION,
                                   sizeof(GUID)));
        // A failed result writes nothing else: the request's bytes stay.
        ULONG RequestBytes;
        // Takes the request's bytes at the offset where the result keeps DeviceNumber. Equal
        // values mean that this field was left alone when the result was laid over the request.
        std::memcpy(&RequestBytes, (PUCHAR)&Request + offsetof(EVENT_START_RESULT, DeviceNumber),
                    sizeof(RequestBytes));
        EXPECT_EQ(Outcome.Result.DeviceNumber, RequestBytes);
        // Comparing with the flag checks both directions: the message must be there when the
        // version is wrong and absent when it is right. The "all three" row needs both messages,
        // so a wrong version must not stop the name check.
        EXPECT_EQ(Logged(u"Driver version check in event start failed."), Case.WrongVersion);
        EXPECT_EQ(Logged(u"MountPoint / UNCName provided are not null terminated in event start."),
                  Case.UnterminatedMountPoint || Case.UnterminatedUncName);
        // The refusal comes before a mount ID is taken, so the counter stays at 0 through all the
        // rows.
        EXPECT_EQ(Global->MountCounter, 0u);
        EXPECT_FALSE(AnyVolumeDevice());
    }
}

TEST_F(EventStartTest, RequestTimeOutIsClamped) {
    // The accepted range is 15000 to 300000, both ends included. 0 is not a special value: it is
    // raised to 15000 just as 1 is, and 400000 is lowered to 300000.
    const std::pair<ULONG, ULONG> Cases[] = {
        {0, 15000}, {1, 15000}, {20000, 20000}, {300000, 300000}, {400000, 300000}};
    for (auto [Requested, Expected] : Cases) {
        SCOPED_TRACE(Requested);
        EVENT_START_REQUEST Request = MakeRequest(u"T");
        Request.IrpTimeout = Requested;
        MountAndRead(Request, [&](PDCB Dcb) { EXPECT_EQ(Dcb->IrpTimeout, Expected); });
    }
}

TEST_F(EventStartTest, GarbageCollectionIntervalBelow500IsDropped) {
    // 0 means that no collector is wanted and passes silently. 1 and 499 are too low, so they
    // become 0 and are reported; 500 is the first value kept.
    const std::tuple<ULONG, ULONG, bool> Cases[] = {
        {0, 0, false}, {1, 0, true}, {499, 0, true}, {500, 500, false}, {100000, 100000, false}};
    for (auto [Requested, Expected, Message] : Cases) {
        SCOPED_TRACE(Requested);
        hosted::eventlog::Clear();
        EVENT_START_REQUEST Request = MakeRequest(u"G");
        Request.FcbGarbageCollectionIntervalMs = Requested;
        MountAndRead(Request, [&](PDCB Dcb) {
            EXPECT_EQ(Dcb->FcbGarbageCollectionIntervalMs, Expected);
            // A collector runs exactly when the interval that stands asks for one.
            EXPECT_EQ(Dcb->Vcb->FcbGarbageCollectorThread != nullptr, Expected != 0);
        });
        // The rows for 0, 500 and 100000 look for the 499 text and expect it to be absent. Without
        // the Clear above, the 500 row would still find the message that the 499 row logged.
        EXPECT_EQ(Logged(u"Not using FCB garbage collection because the specified interval of " +
                         std::u16string(Requested == 1 ? u"1" : u"499") + u" is too low"),
                  Message);
    }
}

TEST_F(EventStartTest, AskingForACollectorStartsOneMoreThread) {
    unsigned Before = hosted::ke::RunningSystemThreads();
    EVENT_START_REQUEST Plain = MakeRequest(u"P");
    StartOutcome First = Start(Plain);
    ASSERT_TRUE(First.Mounted());
    // The threads of a plain mount are measured, not written as a number, so the test holds if
    // that count changes. With 3 threads per mount, for instance, the sum below would be 2 * 3 + 1
    // = 7.
    unsigned PerMount = hosted::ke::RunningSystemThreads() - Before;
    EVENT_START_REQUEST Collected = MakeRequest(u"Q");
    Collected.FcbGarbageCollectionIntervalMs = 500;
    StartOutcome Second = Start(Collected);
    ASSERT_TRUE(Second.Mounted());
    EXPECT_EQ(hosted::ke::RunningSystemThreads() - Before, 2 * PerMount + 1);
    EXPECT_EQ(ReleaseVolume(First), STATUS_SUCCESS);
    EXPECT_EQ(ReleaseVolume(Second), STATUS_SUCCESS);
    // The count is read straight after the releases, so it matches only if the threads of both
    // mounts, the collector included, have ended by then.
    EXPECT_EQ(hosted::ke::RunningSystemThreads(), Before);
}

TEST_F(EventStartTest, MountIdsCountAndGuidsFollowTheCounter) {
    StartOutcome First = Start(MakeRequest(u"F"));
    StartOutcome Second = Start(MakeRequest(u"S"));
    ASSERT_TRUE(First.Mounted());
    ASSERT_TRUE(Second.Mounted());
    EXPECT_EQ(First.Result.MountId, 1u);
    EXPECT_EQ(First.Result.DeviceNumber, 1u);
    EXPECT_EQ(Second.Result.MountId, 2u);
    EXPECT_EQ(Second.Result.DeviceNumber, 2u);
    // The first mount uses the base GUID; the second mixes the counter (1)
    // into Data2.
    EXPECT_EQ(First.DeviceName(), u"\\Volume" + TestGuidText);
    // The ID is the counter after this mount raised it, while the GUID mixes in the value from
    // before: the second mount has ID 2 but mixes 1, which shows in the second group, 89AA.
    EXPECT_EQ(Second.DeviceName(), u"\\Volume{01234567-89AA-CDEF-0123-456789ABCDEF}");
    EXPECT_EQ(DcbOf(First)->MountId, 1u);
    EXPECT_EQ(DcbOf(Second)->MountId, 2u);
    // The text stops inside the GUID, so Logged has to match on part of a message.
    EXPECT_TRUE(Logged(u"Event start using mount ID: 2; device name: \\Volume{01234567-89AA"));
    EXPECT_EQ(ReleaseVolume(First), STATUS_SUCCESS);
    EXPECT_EQ(ReleaseVolume(Second), STATUS_SUCCESS);
}

TEST_F(EventStartTest, TakenMountPointWithoutConflictResolutionFails) {
    StartOutcome First = Start(MakeRequest(u"e"));
    ASSERT_TRUE(First.Mounted());
    // The lower-case letter is stored in upper case with a colon added, which is the form the
    // spellings below must be compared in.
    EXPECT_EQ(Text(DcbOf(First)->MountPoint), u"\\DosDevices\\E:");
    // Every spelling that the mount stores as \DosDevices\E: finds it taken:
    // otherwise two entries would hold the letter and releasing the second
    // would take the first one's link.
    for (const char16_t* Spelling : {u"E", u"e:", u"E:", u"e:\\", u"E:\\"}) {
        // Narrows each UTF-16 unit to a char for the trace, which keeps the text intact because
        // the spellings are plain ASCII.
        SCOPED_TRACE(
            std::string(Spelling, Spelling + std::char_traits<char16_t>::length(Spelling)));
        hosted::eventlog::Clear();
        StartOutcome Second = Start(MakeRequest(Spelling));
        EXPECT_EQ(Second.Status, STATUS_SUCCESS);
        EXPECT_EQ(Second.Information, sizeof(EVENT_START_RESULT));
        EXPECT_EQ(Second.Result.Status, TARVO_START_FAILED);
        // Only First has taken an ID. The conflict is found before the counter moves, so five
        // refusals leave it at 1.
        EXPECT_EQ(Global->MountCounter, 1u);
        EXPECT_TRUE(Logged(u"Mount point exists; TARVO_EVENT_RESOLVE_MOUNT_CONFLICTS not set: "
                           u"\\DosDevices\\E:"));
        EXPECT_EQ(MountEntries(), 1u);
        // If a spelling does mount, the failure is already recorded; releasing it here keeps the
        // next spelling from meeting a second entry.
        if (Second.Mounted()) {
            EXPECT_EQ(ReleaseVolume(Second), STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(LinkTarget(u"\\??\\E:"), First.DiskDeviceName());
    EXPECT_EQ(ReleaseVolume(First), STATUS_SUCCESS);
}

TEST_F(EventStartTest, ResultCarriesTheVolumeNameAndKeepsUnwrittenBytes) {
    EVENT_START_REQUEST Request = MakeRequest(u"R");
    StartOutcome Mount = Start(Request);
    ASSERT_TRUE(Mount.Mounted());
    EXPECT_EQ(Mount.Result.ResultFlags, 0u);
    // Not forced: ActualDriveLetter and the reserved word keep the request.
    WCHAR RequestChars[2];
    std::memcpy(RequestChars, (PUCHAR)&Request + offsetof(EVENT_START_RESULT, ActualDriveLetter),
                sizeof(RequestChars));
    EXPECT_EQ(Mount.Result.ActualDriveLetter, RequestChars[0]);
    EXPECT_EQ(Mount.Result.Reserved, RequestChars[1]);
    EXPECT_TRUE(Logged(u"Finished event start successfully with flags: 0"));
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
}

TEST_F(EventStartTest, FlagsReachTheDcbAndTheDevices) {
    ULONG Flags = TARVO_EVENT_STREAM_NAMES | TARVO_EVENT_READ_ONLY_VOLUME |
                  TARVO_EVENT_REMOVABLE_VOLUME | TARVO_EVENT_LOCKS_IN_SERVICE |
                  TARVO_EVENT_LOCK_DEBUGGING | TARVO_EVENT_OPLOCKS | TARVO_EVENT_LOG_OPLOCKS |
                  TARVO_EVENT_OPEN_BEFORE_WAIT | TARVO_EVENT_PAGING_SET_INFO_UNLOCKED |
                  TARVO_EVENT_BATCHING | TARVO_EVENT_LINK_IN_CALLER_CONTEXT;
    MountAndRead(MakeRequest(u"K", Flags), [](PDCB Dcb) {
        EXPECT_TRUE(Dcb->StreamNamesEnabled);
        EXPECT_TRUE(Dcb->LocksInService);
        EXPECT_TRUE(Dcb->LockDebugEnabled);
        EXPECT_TRUE(Dcb->OplocksEnabled);
        EXPECT_TRUE(Dcb->LogOplocks);
        EXPECT_TRUE(Dcb->OpenBeforeWait);
        EXPECT_TRUE(Dcb->PagingSetInfoUnlocked);
        EXPECT_TRUE(Dcb->BatchingEnabled);
        // This flag works in reverse: asking for the link in the caller's context clears
        // LinkInSystemThread, which is TRUE in the mount without flags below.
        EXPECT_FALSE(Dcb->LinkInSystemThread);
        EXPECT_FALSE(Dcb->UseMountManager);
        EXPECT_FALSE(Dcb->ResolveMountConflicts);
        EXPECT_EQ(Dcb->DeviceCharacteristics,
                  (ULONG)(FILE_READ_ONLY_DEVICE | FILE_REMOVABLE_MEDIA));
        // The two low bits are FILE_REMOVABLE_MEDIA (1) and FILE_READ_ONLY_DEVICE (2). The mask
        // leaves room for other bits on the device object, whereas the DCB's own value must match
        // exactly.
        EXPECT_EQ(Dcb->DeviceObject->Characteristics & 0x3u, 0x3u);
        EXPECT_EQ(Dcb->DeviceObject->DeviceType, (ULONG)FILE_DEVICE_DISK);
        EXPECT_EQ(Dcb->Vcb->DeviceObject->DeviceType, (ULONG)FILE_DEVICE_DISK_FILE_SYSTEM);
    });
    EXPECT_TRUE(Logged(u"Enabling lock debugging. This should be disabled in normal use."));
    MountAndRead(MakeRequest(u"K"), [](PDCB Dcb) {
        EXPECT_FALSE(Dcb->StreamNamesEnabled);
        EXPECT_FALSE(Dcb->LockDebugEnabled);
        EXPECT_FALSE(Dcb->BatchingEnabled);
        EXPECT_TRUE(Dcb->LinkInSystemThread);
        EXPECT_EQ(Dcb->DeviceCharacteristics, 0u);
    });
}

// Arm sets the fault just before the request is sent. ConsumesMountId tells whether the step fails
// after the counter has moved.
struct FaultCase {
    const char* Name;
    std::function<void()> Arm;
    NTSTATUS Status;
    const char16_t* Message;
    bool ConsumesMountId;
};

TEST_F(EventStartTest, EveryFailureStepReportsAndLeavesNoDevice) {
    // Allocation faults are chosen by byte size, so a row tests its step only while no earlier
    // allocation in the mount has the same size.
    const FaultCase Cases[] = {
        {"request copy", [] { hosted::fault::FailAllocationsOfSize(sizeof(EVENT_START_REQUEST)); },
         STATUS_INSUFFICIENT_RESOURCES, u"Failed to allocate buffers in event start.", false},
        {"GUID text", [] { hosted::fault::FailNth("RtlStringFromGUID", 1, STATUS_NO_MEMORY); },
         STATUS_NO_MEMORY, u"Failed to convert GUID to string.", false},
        {"name buffers",
         [] { hosted::fault::FailAllocationsOfSize(TARVO_NAME_BUFFER_CHARS * sizeof(WCHAR)); },
         STATUS_INSUFFICIENT_RESOURCES, u"Could not allocate buffers while creating disk device.",
         true},
        {"disk device",
         [] { hosted::fault::FailNth("IoCreateDeviceSecure", 1, STATUS_OBJECT_NAME_COLLISION); },
         STATUS_OBJECT_NAME_COLLISION, u"IoCreateDeviceSecure(FILE_DEVICE_DISK) failed.", true},
        {"link",
         [] { hosted::fault::FailNth("IoCreateSymbolicLink", 1, STATUS_OBJECT_NAME_COLLISION); },
         STATUS_OBJECT_NAME_COLLISION, u"IoCreateSymbolicLink failed.", true},
        {"mount entry", [] { hosted::fault::FailAllocationsOfSize(sizeof(MountEntry)); },
         STATUS_INSUFFICIENT_RESOURCES, u"Failed to allocate new mount entry.", true},
    };
    // Failed mounts do not give their ID back, so the expected counter runs on across the rows: 0,
    // 0, 1, 2, 3, 4.
    ULONG Counter = 0;
    for (const FaultCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        hosted::eventlog::Clear();
        HANDLE Handle = GlobalDevice();
        // The global device is obtained before the fault is armed, so trouble there ends the test
        // as a setup failure and is not taken for the step's result.
        ASSERT_NE(Handle, nullptr);
        Case.Arm();
        StartOutcome Outcome = Start(MakeRequest(u"Z"));
        // Disarms before anything is checked, so a fault that is still armed cannot reach the next
        // row or the final mount.
        hosted::fault::Reset();
        EXPECT_EQ(Outcome.Status, Case.Status);
        EXPECT_EQ(Outcome.Information, 0u);
        EXPECT_TRUE(Logged(Case.Message));
        if (Case.ConsumesMountId) {
            ++Counter;
            // The mount entry is allocated after the disk device has been made, so that row is
            // excused from the creation message.
            EXPECT_TRUE(Logged(u"Disk device creation failed.") ||
                        std::u16string(Case.Message) == u"Failed to allocate new mount entry.");
        }
        EXPECT_EQ(Global->MountCounter, Counter);
        EXPECT_EQ(MountEntries(), 0u);
        EXPECT_FALSE(AnyVolumeDevice());
    }
    // The driver is whole afterwards: the next request mounts.
    StartOutcome Mount = Start(MakeRequest(u"Z"));
    ASSERT_TRUE(Mount.Mounted());
    EXPECT_EQ(ReleaseVolume(Mount), STATUS_SUCCESS);
}

TEST_F(EventStartTest, SuppliedSecurityDescriptorGuardsTheDisk) {
    // Only the system may open the disk device.
    std::u16string SddlText = u"D:P(A;;GA;;;SY)";
    UNICODE_STRING Sddl = Counted(SddlText);
    PSECURITY_DESCRIPTOR Descriptor = nullptr;
    ULONG Length = 0;
    ASSERT_EQ(hosted::se::DescriptorFromString(&Sddl, &Descriptor, &Length), STATUS_SUCCESS);
    EVENT_START_REQUEST Request = MakeRequest(u"S");
    Request.VolumeSecurityDescriptorLength = Length;
    // The request carries its own copy of the descriptor, which is why the original can be freed
    // before Start. Length must fit the fixed field.
    std::memcpy(Request.VolumeSecurityDescriptor, Descriptor, Length);
    hosted::se::FreeDescriptor(Descriptor);
    StartOutcome Mount = Start(Request);
    ASSERT_TRUE(Mount.Mounted());
    PDCB Dcb = DcbOf(Mount);
    // With this characteristic, Windows applies the device's descriptor to opens of names below
    // the device as well as to the device itself.
    EXPECT_TRUE(Dcb->DeviceCharacteristics & FILE_DEVICE_SECURE_OPEN);
    EXPECT_TRUE(Logged(u"Set volume security descriptor successfully."));
    HANDLE Handle = nullptr;
    {
        // The open runs as Service, and the braces end the attachment before the volume is
        // released.
        hosted::ps::Attach As(Service);
        EXPECT_EQ(Open(Mount.DiskDeviceName(), &Handle, FILE_READ_ATTRIBUTES),
                  STATUS_ACCESS_DENIED);
    }
    // The driver's own release still reaches it.
    PDEVICE_OBJECT Volume = Dcb->Vcb->DeviceObject;
    EXPECT_EQ(TarvoEventRelease(Volume, nullptr), STATUS_SUCCESS);
}

TEST_F(EventStartTest, SecurityDescriptorThatLeavesItsBytesIsRefused) {
    EVENT_START_REQUEST Request = MakeRequest(u"S");
    // A relative descriptor whose DACL offset points far beyond the field.
    SECURITY_DESCRIPTOR_RELATIVE Header{};
    Header.Revision = SECURITY_DESCRIPTOR_REVISION;
    // In a self-relative descriptor, Dacl is an offset from the descriptor's start, and it counts
    // only when SE_DACL_PRESENT is set. The other offsets stay zero, so the DACL alone is at
    // fault.
    Header.Control = SE_SELF_RELATIVE | SE_DACL_PRESENT;
    Header.Dacl = 0x7FFFFFF0;
    std::memcpy(Request.VolumeSecurityDescriptor, &Header, sizeof(Header));
    Request.VolumeSecurityDescriptorLength = sizeof(Header);
    StartOutcome Outcome = Start(Request);
    EXPECT_EQ(Outcome.Status, STATUS_INVALID_SECURITY_DESCR);
    EXPECT_TRUE(Logged(u"Failed to set volume security descriptor."));
    // Both messages are expected: the descriptor step reports its own failure, and the disk
    // creation around it reports that it failed in turn.
    EXPECT_TRUE(Logged(u"Disk device creation failed."));
    EXPECT_FALSE(AnyVolumeDevice());
}

} // namespace
} // namespace tarvo_mount_test

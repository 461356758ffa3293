// Loading and unloading the driver on the Windows versions it tells apart:
// the pool type, the no-execute mapping flag and the pre-1803 switch follow
// the reported version; the devices, link, dispatch table, fast I/O table
// and filter callbacks are in place; and unload leaves nothing behind.
#include "channel/protocol.h"
#include "core/dispatch.h"
#include "core/resource_lock.h"
#include "core_fixture.h"
#include "hosted/filter_callbacks.h"
#include "hosted/object.h"

namespace tarvo_test {
namespace {

// One row feeds both sides of the test: Major, Minor and Build go into the boot options before the
// load, and the last three fields are what the driver's globals must hold afterwards.
struct VersionCase {
    const char* Name;
    ULONG Major;
    ULONG Minor;
    ULONG Build;
    POOL_TYPE PoolType;
    ULONG NoExecuteFlag;
    BOOLEAN PreRs4;
};

// The rows sit on both sides of two changes: between builds 7601 and 9200 the pool type and the
// mapping flag change together, and between 16299 and 17134 just the PreRs4 switch flips.
const VersionCase VersionCases[] = {
    {"Windows7", 6, 1, 7601, NonPagedPool, 0, TRUE},
    {"Windows8", 6, 2, 9200, NonPagedPoolNx, MdlMappingNoExecute, TRUE},
    {"Windows10_1709", 10, 0, 16299, NonPagedPoolNx, MdlMappingNoExecute, TRUE},
    {"Windows10_1803", 10, 0, 17134, NonPagedPoolNx, MdlMappingNoExecute, FALSE},
};

class DriverLoadTest : public CoreTest, public ::testing::WithParamInterface<VersionCase> {
  protected:
    // Starts from the default options, so that the rows differ in nothing but the version the
    // driver sees when it loads.
    hosted::BootOptions Options() override {
        hosted::BootOptions O;
        O.MajorVersion = GetParam().Major;
        O.MinorVersion = GetParam().Minor;
        O.BuildNumber = GetParam().Build;
        return O;
    }
};

TEST_P(DriverLoadTest, VersionDecidesPoolTypeAndNoExecuteFlag) {
    EXPECT_EQ(DriverPoolType, GetParam().PoolType);
    EXPECT_EQ(MdlNoExecuteFlag, GetParam().NoExecuteFlag);
    EXPECT_EQ(PreRs4System, GetParam().PreRs4);
    // A lookaside list keeps the pool type given at its initialisation, so this also shows that
    // the type was decided before the lists were set up; chosen later, the lists could still carry
    // an older value.
    EXPECT_EQ(TarvoPendingEntryLookasideList.L.Type, GetParam().PoolType);
    EXPECT_EQ(TarvoFcbLookasideList.L.Type, GetParam().PoolType);
    EXPECT_EQ(TarvoCcbLookasideList.L.Size, sizeof(CCB));
    EXPECT_EQ(TarvoFcbLookasideList.L.Size, sizeof(FCB));
    EXPECT_EQ(TarvoFcbResourceLookasideList.L.Size, sizeof(ERESOURCE));
    EXPECT_EQ(TarvoPendingEntryLookasideList.L.Size, sizeof(PENDING_ENTRY));
    EXPECT_EQ(TarvoCcbLookasideList.L.Tag, TARVO_POOL_TAG);
}

INSTANTIATE_TEST_SUITE_P(Versions, DriverLoadTest, ::testing::ValuesIn(VersionCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

using DriverEntryTest = CoreTest;

TEST_F(DriverEntryTest, GlobalRecordDescribesTheThreeDevices) {
    EXPECT_EQ(Global->Identifier.Type, TARVO_TAG_GLOBAL);
    EXPECT_EQ(Global->Identifier.Size, sizeof(TARVO_GLOBAL));
    EXPECT_EQ(memcmp(&Global->InterfaceVersion, &TARVO_INTERFACE_VERSION, sizeof(GUID)), 0);
    EXPECT_EQ(Global->MountCounter, 0u);
    EXPECT_TRUE(IsListEmpty(&Global->MountEntryList));
    EXPECT_TRUE(IsListEmpty(&Global->PendingDeleteList));
    // A load succeeds even when this thread could not be started and then leaves the field null,
    // so the successful load in SetUp does not prove that it runs.
    EXPECT_NE(Global->DeviceDeletionThread, nullptr);

    struct DeviceCase {
        PDEVICE_OBJECT Device;
        DEVICE_TYPE Type;
        bool FileSystem;
    };
    const DeviceCase Devices[] = {
        {Global->DeviceObject, FILE_DEVICE_UNKNOWN, false},
        {Global->DiskFsDeviceObject, FILE_DEVICE_DISK_FILE_SYSTEM, true},
        {Global->CdFsDeviceObject, FILE_DEVICE_CD_ROM_FILE_SYSTEM, true},
    };
    for (const auto& D : Devices) {
        ASSERT_NE(D.Device, nullptr);
        EXPECT_EQ(D.Device->DeviceType, D.Type);
        EXPECT_EQ(D.Device->Characteristics, 0u);
        EXPECT_EQ(D.Device->DriverObject, Driver);
        if (D.FileSystem) {
            EXPECT_EQ(D.Device->DeviceExtension, nullptr);
            // The mask holds three flags and the expected value two, so this asks for direct I/O
            // and low priority to be set and for the initializing flag to be clear, while other
            // bits are ignored. A device still marked as initializing cannot be opened.
            EXPECT_EQ(D.Device->Flags &
                          (DO_DIRECT_IO | DO_LOW_PRIORITY_FILESYSTEM | DO_DEVICE_INITIALIZING),
                      (ULONG)(DO_DIRECT_IO | DO_LOW_PRIORITY_FILESYSTEM));
        }
    }
    EXPECT_EQ(Global->DeviceObject->DeviceExtension, Global);
}

TEST_F(DriverEntryTest, DevicesAndLinkHaveTheirNames) {
    std::vector<std::pair<std::u16string, std::u16string>> Expected = {
        {TARVO_GLOBAL_DEVICE_NAME, u""},
        {TARVO_DISK_FS_DEVICE_NAME, u""},
        {TARVO_CDROM_FS_DEVICE_NAME, u""},
    };
    bool FoundLink = false;
    size_t FoundDevices = 0;
    for (const auto& Name : hosted::ob::ListNames()) {
        for (const auto& E : Expected) {
            if (Name.Name == E.first) {
                // Object names are unique, so three matches mean that all three names were found;
                // a missing one leaves the count at 2.
                FoundDevices++;
            }
        }
        if (Name.Target == TARVO_GLOBAL_DEVICE_NAME) {
            FoundLink = true;
        }
    }
    EXPECT_EQ(FoundDevices, Expected.size());
    EXPECT_TRUE(FoundLink);
}

TEST_F(DriverEntryTest, DispatchTableCoversTheEighteenMajors) {
    const UCHAR Handled[] = {IRP_MJ_CREATE,
                             IRP_MJ_CLOSE,
                             IRP_MJ_READ,
                             IRP_MJ_WRITE,
                             IRP_MJ_QUERY_INFORMATION,
                             IRP_MJ_SET_INFORMATION,
                             IRP_MJ_FLUSH_BUFFERS,
                             IRP_MJ_QUERY_VOLUME_INFORMATION,
                             IRP_MJ_SET_VOLUME_INFORMATION,
                             IRP_MJ_DIRECTORY_CONTROL,
                             IRP_MJ_FILE_SYSTEM_CONTROL,
                             IRP_MJ_DEVICE_CONTROL,
                             IRP_MJ_SHUTDOWN,
                             IRP_MJ_LOCK_CONTROL,
                             IRP_MJ_CLEANUP,
                             IRP_MJ_QUERY_SECURITY,
                             IRP_MJ_SET_SECURITY,
                             IRP_MJ_PNP};
    int Count = 0;
    // MajorFunction has IRP_MJ_MAXIMUM_FUNCTION + 1 slots, 28 in all, so the loop includes the
    // upper bound: 18 slots must hold the driver's routine and the other 10 must not.
    for (int Major = 0; Major <= IRP_MJ_MAXIMUM_FUNCTION; Major++) {
        bool IsHandled =
            std::find(std::begin(Handled), std::end(Handled), Major) != std::end(Handled);
        if (IsHandled) {
            EXPECT_EQ(Driver->MajorFunction[Major], TarvoTopLevelDispatch) << Major;
            Count++;
        } else {
            EXPECT_NE(Driver->MajorFunction[Major], TarvoTopLevelDispatch) << Major;
        }
    }
    // Guards the list above: a code entered twice in place of another would match just one slot
    // and leave the count at 17.
    EXPECT_EQ(Count, 18);
    EXPECT_EQ(Driver->DriverUnload, TarvoUnload);
}

TEST_F(DriverEntryTest, FastIoTableAndFilterCallbacks) {
    ASSERT_EQ(Driver->FastIoDispatch, &TarvoFastIoDispatch);
    const FAST_IO_DISPATCH& F = TarvoFastIoDispatch;
    // On a 64-bit system the size field takes 8 bytes with its padding and the 27 routine pointers
    // take 216, together 224. The system reads this field to tell which entries the table has.
    EXPECT_EQ(F.SizeOfFastIoDispatch, 224u);
    EXPECT_EQ(F.FastIoCheckIfPossible, TarvoFastIoCheckIfPossible);
    EXPECT_EQ(F.FastIoRead, FsRtlCopyRead);
    EXPECT_EQ(F.FastIoWrite, FsRtlCopyWrite);
    EXPECT_EQ(F.AcquireFileForNtCreateSection, TarvoAcquireForCreateSection);
    EXPECT_EQ(F.ReleaseFileForNtCreateSection, TarvoReleaseForCreateSection);
    EXPECT_EQ(F.MdlRead, FsRtlMdlReadDev);
    EXPECT_EQ(F.MdlReadComplete, FsRtlMdlReadCompleteDev);
    EXPECT_EQ(F.PrepareMdlWrite, FsRtlPrepareMdlWriteDev);
    EXPECT_EQ(F.MdlWriteComplete, FsRtlMdlWriteCompleteDev);
    EXPECT_EQ(F.AcquireForCcFlush, TarvoAcquireForCcFlush);
    EXPECT_EQ(F.ReleaseForCcFlush, TarvoReleaseForCcFlush);
    // Everything else stays empty, so the system takes the IRP road.
    EXPECT_EQ(F.FastIoQueryBasicInfo, nullptr);
    EXPECT_EQ(F.FastIoLock, nullptr);
    EXPECT_EQ(F.FastIoDeviceControl, nullptr);
    EXPECT_EQ(F.FastIoQueryOpen, nullptr);
    EXPECT_EQ(F.AcquireForModWrite, nullptr);
    // Null arguments show that the answer does not depend on the file. FsRtlCopyRead and
    // FsRtlCopyWrite ask this routine when a file's header marks fast I/O as questionable, and
    // FALSE sends the request down as an IRP.
    EXPECT_FALSE(TarvoFastIoCheckIfPossible(nullptr, nullptr, 0, TRUE, 0, TRUE, nullptr, nullptr));

    const FS_FILTER_CALLBACKS* Callbacks = hosted::fsrtl::FilterCallbacks(Driver);
    ASSERT_NE(Callbacks, nullptr);
    // Two 4-byte fields and 14 callback pointers of 8 bytes: 8 + 112 = 120.
    EXPECT_EQ(Callbacks->SizeOfFsFilterCallbacks, 120u);
    EXPECT_EQ(Callbacks->PreAcquireForSectionSynchronization,
              TarvoFilterCallbackAcquireForCreateSection);
    // With no callback here, the system turns to AcquireForCcFlush in the fast I/O table for the
    // flush locks.
    EXPECT_EQ(Callbacks->PreAcquireForCcFlush, nullptr);
    EXPECT_EQ(Callbacks->PostAcquireForSectionSynchronization, nullptr);
}

TEST_F(DriverEntryTest, ReloadStartsFromFreshDriverWideValues) {
    // The driver's globals are linked into the test program and outlive an unload, so the 7
    // written here would still be seen after the reload unless the load or the unload puts the
    // value back to 0.
    InterlockedExchange(&DebugLevel, 7);
    hosted::UnloadDriver(Driver);
    Driver = nullptr;
    ASSERT_EQ(hosted::LoadDriver(DriverName, DriverEntry, &Driver), STATUS_SUCCESS);
    EXPECT_EQ(DebugLevel, 0);
    EXPECT_NE(TarvoGetGlobal(Driver), nullptr);
}

TEST_F(DriverEntryTest, GlobalRecordIsFoundWhateverDeviceHeadsTheList) {
    // The driver's device list is newest first: with a mount's devices at
    // its head the global record is still found, and unload still runs.
    TestMount& Mount = MakeMount();
    EXPECT_EQ(Driver->DeviceObject, Mount.VolumeDevice);
    EXPECT_EQ(TarvoGetGlobal(Driver), Global);
    EXPECT_EQ(TarvoGetGlobal(nullptr), nullptr);
}

} // namespace
} // namespace tarvo_test

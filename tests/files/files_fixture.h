// Fixture of the unit tests of files and handles: boots the hosted kernel on
// the test clock, loads the driver (for its lookaside lists) and builds one
// mount by hand (support/hand_made_mount.h), on which the tests call the FCB
// table, the collector and the name routines directly. TearDown stops the
// collector when one runs, tears the mount down (which releases every FCB
// left in the table), unloads and ends with the verifier's check.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "core/driver.h"
#include "core/resource_lock.h"
#include "files/files.h"
#include "hosted/clock.h"
#include "hosted/eventlog.h"
#include "hosted/fault.h"
#include "hosted/kernel.h"
#include "hosted/verifier.h"
#include "mount/mount.h"
#include "platform/rtl.h"
#include "support/hand_made_mount.h"

namespace tarvo_files_test {

using namespace std::chrono_literals;

inline std::u16string Text(PCUNICODE_STRING String) {
    if (String == nullptr || String->Buffer == nullptr) {
        return u"";
    }
    return std::u16string(String->Buffer, String->Length / sizeof(WCHAR));
}

// A full-name buffer as the open path hands it to TarvoGetFCB: pool, the
// name and a NUL.
inline PWCHAR PoolName(const std::u16string& Name) {
    auto* Buffer = (PWCHAR)ExAllocatePoolWithTag(NonPagedPool, (Name.size() + 1) * sizeof(WCHAR),
                                                 TARVO_POOL_TAG);
    std::memcpy(Buffer, Name.data(), Name.size() * sizeof(WCHAR));
    Buffer[Name.size()] = 0;
    return Buffer;
}

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hosted::Boot();
        hosted::eventlog::Clear();
        ASSERT_EQ(hosted::LoadDriver(u"VantorQuillon", DriverEntry, &Driver), STATUS_SUCCESS);
        Global = TarvoGetGlobal(Driver);
        ASSERT_NE(Global, nullptr);
        ASSERT_EQ(Mount.Create(Driver, Global), STATUS_SUCCESS);
        Dcb = Mount.Dcb;
        Vcb = Mount.Vcb;
        Vcb->FcbAddressMask = ~0ull;
    }

    void TearDown() override {
        StopCollector();
        Mount.StopThreads();
        Mount.Drain();
        Mount.Destroy();
        hosted::fault::Reset();
        hosted::UnloadDriver(Driver);
        hosted::Shutdown();
        EXPECT_EQ(hosted::verifier::Check(), "");
    }

    // Starts the volume's collector with IntervalMs, as the mount-volume
    // request does, and waits until it has logged its start.
    void StartCollector(ULONG IntervalMs) {
        Dcb->FcbGarbageCollectionIntervalMs = IntervalMs;
        KeInitializeEvent(&Vcb->FcbGarbageListNotEmpty, SynchronizationEvent, FALSE);
        KeInitializeEvent(&Vcb->FcbGarbageCollectorStopEvent, NotificationEvent, FALSE);
        TarvoStartFcbGarbageCollector(Vcb);
        ASSERT_NE(Vcb->FcbGarbageCollectorThread, nullptr);
        ASSERT_TRUE(WaitUntil([] { return Logged(u"Starting FCB garbage collector"); }));
    }
    // The collector's timer starts expired (due time 0), so a first run
    // deletes what it marks at once. One FCB through a run uses that expiry
    // up; the next run's second pass then waits for the clock.
    void ConsumePendingExpiry() {
        ULONGLONG Before = Deleted();
        PFCB Fcb = Get(u"\\expiry");
        ASSERT_NE(Fcb, nullptr);
        ASSERT_EQ(Free(Fcb), STATUS_SUCCESS);
        ASSERT_TRUE(WaitUntil([&] { return Deleted() == Before + 1; }));
    }
    // Stops it as the unmount does: ReleaseEvent, then the wait for its end.
    void StopCollector() {
        if (Vcb != nullptr) {
            TarvoWaitGarbageCollectorThread(Vcb);
        }
    }

    PFCB Get(const std::u16string& Name, BOOLEAN CaseSensitive = FALSE) {
        return TarvoGetFCB(Vcb, PoolName(Name), (USHORT)(Name.size() * sizeof(WCHAR)),
                           CaseSensitive);
    }
    NTSTATUS Free(PFCB Fcb) { return TarvoFreeFCB(Vcb, Fcb); }

    // Reads of state the collector changes, under the VCB resource.
    template <typename F> auto UnderVcb(F Read) {
        TarvoAcquireVcbResource(Vcb, TRUE, "test");
        auto Value = Read();
        TarvoReleaseVcbResource(Vcb);
        return Value;
    }
    ULONGLONG Deleted() {
        return UnderVcb([&] { return Vcb->FcbsDeletedMetric; });
    }
    size_t GarbageCount() {
        return UnderVcb([&] {
            size_t Count = 0;
            for (PLIST_ENTRY L = Vcb->FcbGarbageList.Flink; L != &Vcb->FcbGarbageList;
                 L = L->Flink) {
                ++Count;
            }
            return Count;
        });
    }
    size_t TableCount() {
        return UnderVcb([&] {
            size_t Count = 0;
            for (PLIST_ENTRY L = Vcb->FcbTable.Flink; L != &Vcb->FcbTable; L = L->Flink) {
                ++Count;
            }
            return Count;
        });
    }

    // Real-time wait for something another thread does; a hang guard only.
    template <typename F> static bool WaitUntil(F Done) {
        auto Limit = std::chrono::steady_clock::now() + 20s;
        while (!Done()) {
            if (std::chrono::steady_clock::now() > Limit) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    static bool Logged(const std::u16string& Message) {
        for (auto& Entry : hosted::eventlog::Entries()) {
            if (hosted::eventlog::Render(Entry).find(Message) != std::u16string::npos) {
                return true;
            }
        }
        return false;
    }

    PDRIVER_OBJECT Driver = nullptr;
    PTARVO_GLOBAL Global = nullptr;
    tarvo_test::HandMadeMount Mount;
    PDCB Dcb = nullptr;
    PVCB Vcb = nullptr;
};

} // namespace tarvo_files_test

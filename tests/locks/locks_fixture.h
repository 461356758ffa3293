// Fixture of flushes and byte-range locks on a real mount at M:, on top of
// the reads-and-writes fixture (the scripted service or memfs, an
// application process): the application's NtLockFile, NtUnlockFile and
// NtFlushBuffersFile, synchronous or waiting on an event, and the lock
// records the scripted service received. TearDown is the fixture's below,
// ending with the verifier check.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "readwrite/readwrite_fixture.h"

namespace tarvo_locks_test {

using tarvo_readwrite_test::Transfer;

// A range as NtLockFile takes it.
struct Range {
    LONGLONG Offset = 0;
    LONGLONG Length = 0;
};

// A lock request the scripted service received.
struct ReceivedLock {
    EVENT_REQUEST Header{};
    LOCK_REQUEST_PAYLOAD Payload{};
    std::u16string Name;
};

// A waiting lock request made on a handle without synchronous I/O: its
// status block and event, waited for by the thread that made it.
struct WaitingLock {
    NTSTATUS Returned = STATUS_UNSUCCESSFUL;
    IO_STATUS_BLOCK IoStatus{};
    HANDLE Event = nullptr;
};

class LocksTest : public tarvo_readwrite_test::ReadWriteTest {
  protected:
    NTSTATUS LockAs(PEPROCESS Process, HANDLE Handle, Range R, bool Exclusive = true, ULONG Key = 0,
                    bool FailImmediately = true) {
        hosted::ps::Attach As(Process);
        IO_STATUS_BLOCK IoStatus{};
        LARGE_INTEGER Offset, Length;
        Offset.QuadPart = R.Offset;
        Length.QuadPart = R.Length;
        return NtLockFile(Handle, nullptr, nullptr, nullptr, &IoStatus, &Offset, &Length, Key,
                          FailImmediately, Exclusive);
    }
    NTSTATUS Lock(HANDLE Handle, Range R, bool Exclusive = true, ULONG Key = 0) {
        return LockAs(App, Handle, R, Exclusive, Key);
    }
    NTSTATUS Unlock(HANDLE Handle, Range R, ULONG Key = 0) {
        hosted::ps::Attach As(App);
        IO_STATUS_BLOCK IoStatus{};
        LARGE_INTEGER Offset, Length;
        Offset.QuadPart = R.Offset;
        Length.QuadPart = R.Length;
        return NtUnlockFile(Handle, &IoStatus, &Offset, &Length, Key);
    }
    NTSTATUS Flush(HANDLE Handle) {
        hosted::ps::Attach As(App);
        IO_STATUS_BLOCK IoStatus{};
        return NtFlushBuffersFile(Handle, &IoStatus);
    }
    // Reads or writes Length bytes at Offset through the handle.
    NTSTATUS ReadRange(HANDLE Handle, LONGLONG Offset, ULONG Length) {
        std::vector<UCHAR> Buffer(Length);
        return Read(Handle, Buffer, Offset).Status;
    }
    NTSTATUS WriteRange(HANDLE Handle, LONGLONG Offset, ULONG Length) {
        return Write(Handle, std::vector<UCHAR>(Length, 0x3C), Offset).Status;
    }

    // Starts a lock that may wait, from the calling thread, on a handle
    // without synchronous I/O. Call within hosted::ps::Attach of App.
    static void StartWaitingLock(HANDLE Handle, Range R, WaitingLock& W, ULONG Key = 0) {
        ASSERT_EQ(NtCreateEvent(&W.Event, 0, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
        LARGE_INTEGER Offset, Length;
        Offset.QuadPart = R.Offset;
        Length.QuadPart = R.Length;
        W.Returned = NtLockFile(Handle, W.Event, nullptr, nullptr, &W.IoStatus, &Offset, &Length,
                                Key, FALSE, TRUE);
    }
    // Whether the waiting lock is still waiting (nothing blocks).
    static bool StillWaiting(WaitingLock& W) {
        LARGE_INTEGER Zero{};
        return NtWaitForSingleObject(W.Event, FALSE, &Zero) == STATUS_TIMEOUT;
    }
    // Waits for it to end (its thread, inside Attach) and closes its event.
    static NTSTATUS FinishWaitingLock(WaitingLock& W) {
        NtWaitForSingleObject(W.Event, FALSE, nullptr);
        NtClose(W.Event);
        W.Event = nullptr;
        return __atomic_load_n(&W.IoStatus.Status, __ATOMIC_ACQUIRE);
    }

    // A file handle opened by the application; Options without
    // FILE_SYNCHRONOUS_IO_NONALERT makes one whose requests may wait.
    HANDLE OpenAsync(const std::u16string& Path) { return OpenReadWrite(Path, 0); }

    std::vector<ReceivedLock> ReceivedLocks() {
        std::vector<ReceivedLock> Found;
        for (const std::vector<UCHAR>& Bytes : ReceivedRecords(IRP_MJ_LOCK_CONTROL)) {
            ReceivedLock L;
            std::memcpy(&L.Header, Bytes.data(), sizeof(L.Header));
            std::memcpy(&L.Payload, Bytes.data() + TARVO_REQUEST_HEADER_SIZE, sizeof(L.Payload));
            size_t At = TARVO_REQUEST_HEADER_SIZE + TARVO_LOCK_NAME_OFFSET;
            if (At + L.Payload.FileNameLength <= Bytes.size()) {
                L.Name.resize(L.Payload.FileNameLength / sizeof(WCHAR));
                std::memcpy(L.Name.data(), Bytes.data() + At, L.Payload.FileNameLength);
            }
            Found.push_back(L);
        }
        return Found;
    }
};

} // namespace tarvo_locks_test

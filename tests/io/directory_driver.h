// A small file-system-like driver for the tests of directory and
// information requests. It creates "\Device\DirTest"; every open names a
// directory ("\Device\DirTest\dir" watches "\dir") and gets its own
// context. Notify requests go to the FsRtl change-notification package,
// cleanup ends the handle's watch, a device control reports a change, and
// directory and information queries are recorded and answered with a
// filled buffer, so a test sees what reached the driver.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/fsrtl.h"
#include "platform/io.h"

namespace dirtest {

// Input: a ChangeReport record. Reports the change to the package.
constexpr ULONG IoctlReport =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x820, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct ChangeReport {
    ULONG Filter;
    ULONG Action;
    WCHAR Name[120]; // full name from the root, NUL-terminated
};

struct State {
    PDEVICE_OBJECT Device = nullptr;
    PNOTIFY_SYNC Sync = nullptr;
    LIST_ENTRY Watches;
    std::atomic<int> NotifiesParked{0}; // notify requests handed to the package
    std::atomic<int> Queries{0};        // query-information requests seen
    std::atomic<int> DirectoryQueries{0};
    std::mutex Lock;
    IO_STACK_LOCATION LastStack = {}; // the last query of either kind; under Lock
    std::u16string LastPattern;       // its search name; under Lock
};

State& TheState();
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

} // namespace dirtest

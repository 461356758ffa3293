// Booting and shutting down the hosted kernel, and loading drivers into it.
// A test or tool boots once per run of a scenario: Boot gives a fresh
// namespace, system process, clock mode and reported Windows version;
// Shutdown tears it all down, after which the verifier's leak checks speak.
#pragma once

#include "platform/types.h"

struct _DRIVER_OBJECT;
typedef NTSTATUS HOSTED_DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject,
                                          PUNICODE_STRING RegistryPath);

namespace hosted {

struct BootOptions {
    ULONG MajorVersion = 10; // reported by RtlGetVersion (6.1 = Windows 7)
    ULONG MinorVersion = 0;
    ULONG BuildNumber = 19045;
    bool TestClock = true; // tests run on the test clock; tools on the real one
};

void Boot(const BootOptions& Options = {});
void Shutdown();
bool IsBooted();
const BootOptions& CurrentBootOptions();

// Creates the driver object "\Driver\<Name>", calls Entry with it and
// returns it referenced; on a failure status the object is discarded.
NTSTATUS LoadDriver(const char16_t* Name, HOSTED_DRIVER_INITIALIZE* Entry,
                    struct _DRIVER_OBJECT** DriverObject);
// Calls DriverUnload and drops the driver object.
NTSTATUS UnloadDriver(struct _DRIVER_OBJECT* DriverObject);

// Per-family start and stop, called by Boot and Shutdown in this order
// (stop in reverse). Each family implements its own pair.
namespace ke {
void Start();
void Stop();
} // namespace ke
namespace ob {
void Start();
void Stop();
} // namespace ob
namespace io {
void Start();
void Stop();
// Waits until the I/O manager's deferred work queued so far is done: the
// final stages it finishes for requests without a requesting thread, and
// the closes of file objects whose last reference a final stage dropped
// (sent from a worker, as the kernel defers a deletion it cannot run inside
// an APC). A test that deletes a driver's devices by hand waits for them
// first, as a driver's own release waits for its volume's closes.
void WaitForDeferredWork();
} // namespace io
namespace mm {
void Start();
void Stop();
} // namespace mm
namespace rtl {
void Start();
void Stop();
} // namespace rtl

} // namespace hosted

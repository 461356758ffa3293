// UNC provider registration. FsRtlRegisterUncProvider records the device of
// a network file system under a fresh handle; FsRtlDeregisterUncProvider
// withdraws it. A handle given back twice, or one never handed out, is
// reported to the verifier; registrations left at shutdown are leaks.
#include "unc_providers.h"

#include <map>
#include <mutex>

#include "hosted/fault.h"
#include "hosted/mountmgr.h"
#include "hosted/object.h"
#include "hosted/verifier.h"
#include "names.h"
#include "platform/fsrtl.h"

namespace hosted::unc {
namespace {

using hosted::mountmgr::Narrow;

std::mutex Lock;
std::map<ULONG_PTR, std::u16string> Registered; // handle value -> device name
ULONG_PTR NextHandle = 0;                       // guarded by Lock

// Handle values of the registry: distinct, nonzero, never a real handle's.
constexpr ULONG_PTR HandleBase = 0x7C000000u;

} // namespace

void Start() {
    std::lock_guard<std::mutex> Guard(Lock);
    Registered.clear();
    NextHandle = 0;
}

void Stop(std::vector<std::string>& Leftovers) {
    std::lock_guard<std::mutex> Guard(Lock);
    for (const auto& [Handle, Device] : Registered) {
        Leftovers.push_back("UNC provider " + Narrow(Device) + " was never deregistered");
    }
    Registered.clear();
}

} // namespace hosted::unc

namespace hosted::mountmgr {

std::vector<std::u16string> UncProviders() {
    std::lock_guard<std::mutex> Guard(hosted::unc::Lock);
    std::vector<std::u16string> Devices;
    for (const auto& [Handle, Device] : hosted::unc::Registered) {
        Devices.push_back(Device);
    }
    return Devices;
}

} // namespace hosted::mountmgr

NTSTATUS FsRtlRegisterUncProvider(PHANDLE MupHandle, PCUNICODE_STRING RedirectorDeviceName,
                                  BOOLEAN MailslotsSupported) {
    using namespace hosted::unc;
    NTSTATUS Status;
    if (hosted::fault::ShouldFail("FsRtlRegisterUncProvider", &Status)) {
        return Status;
    }
    if (MupHandle == nullptr || RedirectorDeviceName == nullptr ||
        RedirectorDeviceName->Buffer == nullptr || RedirectorDeviceName->Length == 0 ||
        (RedirectorDeviceName->Length & 1) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID Body = nullptr;
    Status = hosted::ob::LookupName(RedirectorDeviceName, &Body);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    bool IsDevice = hosted::ob::TypeOf(Body) == &HostedDeviceType;
    ObfDereferenceObject(Body);
    if (!IsDevice) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    std::lock_guard<std::mutex> Guard(Lock);
    ULONG_PTR Handle = HandleBase + 4 * ++NextHandle;
    Registered[Handle] =
        std::u16string(RedirectorDeviceName->Buffer, RedirectorDeviceName->Length / sizeof(WCHAR));
    *MupHandle = reinterpret_cast<HANDLE>(Handle);
    return STATUS_SUCCESS;
}

void FsRtlDeregisterUncProvider(HANDLE Handle) {
    using namespace hosted::unc;
    std::lock_guard<std::mutex> Guard(Lock);
    if (Registered.erase(reinterpret_cast<ULONG_PTR>(Handle)) == 0) {
        hosted::verifier::Report("FsRtlDeregisterUncProvider", Handle, "UNC provider handle",
                                 "was not registered (or was deregistered twice)");
    }
}

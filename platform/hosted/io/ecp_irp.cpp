// The extra create parameters an open's IRP carries: the list a kernel
// caller gave IoCreateFileEx (or a filter set), found by the file system
// with FsRtlGetEcpListFromIrp. The list stays its maker's.
#include "hosted/ecp.h"
#include "internal.h"

using namespace hosted::io::internal;

NTSTATUS FsRtlGetEcpListFromIrp(PIRP Irp, PECP_LIST* EcpList) {
    if (EcpList == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *EcpList = nullptr;
    if (Irp == nullptr || !CheckLiveIrp("FsRtlGetEcpListFromIrp", Irp) ||
        IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_CREATE) {
        return STATUS_INVALID_PARAMETER;
    }
    *EcpList = HeaderOf(Irp)->EcpList;
    return STATUS_SUCCESS;
}

NTSTATUS FsRtlSetEcpListIntoIrp(PIRP Irp, PECP_LIST EcpList) {
    if (Irp == nullptr || !CheckLiveIrp("FsRtlSetEcpListIntoIrp", Irp) ||
        IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_CREATE ||
        (EcpList != nullptr && !hosted::fsrtl::IsEcpList(EcpList))) {
        return STATUS_INVALID_PARAMETER;
    }
    IrpHeader* Header = HeaderOf(Irp);
    if (Header->EcpList != nullptr && EcpList != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Header->EcpList = EcpList;
    return STATUS_SUCCESS;
}

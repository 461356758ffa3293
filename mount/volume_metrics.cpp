// IOCTL_GET_VOLUME_METRICS on the volume device: the volume's seven
// counters of FCB life and refused requests, copied under the VCB resource
// (shared) so that the service reads a consistent set.
#include "channel/buffer_access.h"
#include "core/resource_lock.h"
#include "core/routes.h"
#include "mount/mount.h"

NTSTATUS TarvoGetVolumeMetrics(PIRP Irp, PVCB Vcb) {
    PVOLUME_METRICS_RESULT Metrics =
        (PVOLUME_METRICS_RESULT)TarvoPrepareOutput(Irp, sizeof(VOLUME_METRICS_RESULT), TRUE);
    if (Metrics == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    TarvoAcquireVcbResource(Vcb, FALSE, "TarvoGetVolumeMetrics:820");
    Metrics->AgingRunsMetric = Vcb->AgingRunsMetric;
    Metrics->GarbagePassesMetric = Vcb->GarbagePassesMetric;
    Metrics->ForcedCollectionsMetric = Vcb->ForcedCollectionsMetric;
    Metrics->FcbsAllocatedMetric = Vcb->FcbsAllocatedMetric;
    Metrics->FcbsDeletedMetric = Vcb->FcbsDeletedMetric;
    Metrics->FcbsReusedMetric = Vcb->FcbsReusedMetric;
    Metrics->OversizedRequestsMetric = (ULONGLONG)ReadAcquire64(&Vcb->OversizedRequestsMetric);
    TarvoReleaseVcbResource(Vcb);
    return STATUS_SUCCESS;
}

// IOCTL_GET_VOLUME_METRICS on the volume device: the volume's seven
// counters of FCB life and refused requests, copied under the VCB resource
// (shared) so that the service reads a consistent set.
#include "channel/buffer_access.h"
#include "core/resource_lock.h"
#include "core/routes.h"
#include "mount/mount.h"

NTSTATUS TarvoGetVolumeMetrics(PIRP Irp, PVCB Vcb) {
    PTARVO_VOLUME_METRICS Metrics =
        (PTARVO_VOLUME_METRICS)TarvoPrepareOutput(Irp, sizeof(TARVO_VOLUME_METRICS), TRUE);
    if (Metrics == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    TarvoAcquireVcbResource(Vcb, FALSE, "TarvoGetVolumeMetrics:820");
    Metrics->AgingRuns = Vcb->AgingRunsMetric;
    Metrics->GarbagePasses = Vcb->GarbagePassesMetric;
    Metrics->ForcedCollections = Vcb->ForcedCollectionsMetric;
    Metrics->FcbsAllocated = Vcb->FcbsAllocatedMetric;
    Metrics->FcbsDeleted = Vcb->FcbsDeletedMetric;
    Metrics->FcbsReused = Vcb->FcbsReusedMetric;
    Metrics->OversizedRequests = (ULONGLONG)ReadAcquire64(&Vcb->OversizedRequestsMetric);
    TarvoReleaseVcbResource(Vcb);
    return STATUS_SUCCESS;
}

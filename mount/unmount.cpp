// The unmount the driver starts by itself: when the armed keepalive handle
// closes, when a request times out before the keepalive was armed, when the
// service misuses the reply protocol, when the disk device is asked to eject
// its media, and when a new mount replaces the drive. The service is told
// first, by an unmount notice on the global notice queue; the volume is
// then released whether or not the notice was taken.
#include "core/routes.h"
#include "mount/mount.h"

namespace {

// How long the unmount gives the service to take the notice: 10 ms,
// relative, in 100-ns units.
#define TARVO_UNMOUNT_NOTICE_WAIT (-100000ll)

} // namespace

void TarvoUnmount(PDCB Dcb) {
    PVCB Vcb = Dcb->Vcb;

    // The notice carries an event the delivery sets once the record is
    // copied to the service. The event lives in the notice's own block,
    // which holds a reference for this routine and one for the queue: the
    // block goes only when both are dropped, so a delivery after the wait
    // below gave up still signals live memory. Without room for the event
    // the notice goes alone and nobody waits.
    PKEVENT Delivered = nullptr;
    PEVENT_REQUEST Notice = TarvoAllocateUnmountNotice(Dcb, &Delivered);
    if (Notice == nullptr) {
        Delivered = nullptr;
        Notice = TarvoAllocateUnmountNotice(Dcb, nullptr);
    }
    if (Notice == nullptr) {
        if (Vcb != nullptr) {
            TarvoEventRelease(Vcb->DeviceObject, nullptr);
        }
        return;
    }

    TarvoQueueRecord(&Dcb->Global->GlobalNoticeList, Notice);
    if (Delivered != nullptr) {
        LARGE_INTEGER Timeout;
        Timeout.QuadPart = TARVO_UNMOUNT_NOTICE_WAIT;
        KeWaitForSingleObject(Delivered, Executive, KernelMode, FALSE, &Timeout);
    }
    if (Vcb != nullptr) {
        TarvoEventRelease(Vcb->DeviceObject, nullptr);
    }
    if (Delivered != nullptr) {
        // This routine's reference to the notice's block, and so to its
        // event; the queue's reference goes with the delivery or the queue.
        TarvoFreeEventRequest(Notice);
    }
}

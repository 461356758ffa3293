// The two completions whose whole work is the reply itself: a flush
// (which also takes the handle's new context) and a byte-range lock request
// the service decided.
#include "channel/channel.h"
#include "core/dispatch.h"

void TarvoCompleteFlush(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply) {
    PFILE_OBJECT FileObject = Entry->FileObject;
    PCCB Ccb = TarvoCcbFromFileObject(FileObject);
    if (Ccb != nullptr) {
        Ccb->UserContext = Reply->Context;
    }
    TarvoCompleteIrp(Entry->Irp, Reply->Status, 0);
}

void TarvoCompleteLock(PPENDING_ENTRY Entry, PEVENT_INFORMATION Reply) {
    TarvoCompleteIrp(Entry->Irp, Reply->Status, 0);
}

// Per-stream contexts: the blocks filters hang on a file's advanced FCB
// header, kept on its FilterContexts list under the header's fast mutex,
// and their teardown when the file system deletes the FCB.
#include "hosted/verifier.h"
#include "platform/fsrtl.h"

namespace {

bool SupportsContexts(PFSRTL_ADVANCED_FCB_HEADER Header) {
    return Header != nullptr && (Header->Flags2 & FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS) != 0 &&
           Header->FastMutex != nullptr;
}

PFSRTL_PER_STREAM_CONTEXT FromLink(PLIST_ENTRY Link) {
    return reinterpret_cast<PFSRTL_PER_STREAM_CONTEXT>(reinterpret_cast<char*>(Link) -
                                                       offsetof(FSRTL_PER_STREAM_CONTEXT, Links));
}

// The first context of OwnerId (and InstanceId unless NULL); caller holds
// the header's fast mutex.
PFSRTL_PER_STREAM_CONTEXT FindLocked(PFSRTL_ADVANCED_FCB_HEADER Header, PVOID OwnerId,
                                     PVOID InstanceId) {
    for (PLIST_ENTRY e = Header->FilterContexts.Flink; e != &Header->FilterContexts; e = e->Flink) {
        PFSRTL_PER_STREAM_CONTEXT c = FromLink(e);
        if (c->OwnerId == OwnerId && (InstanceId == nullptr || c->InstanceId == InstanceId)) {
            return c;
        }
    }
    return nullptr;
}

} // namespace

NTSTATUS FsRtlInsertPerStreamContext(PFSRTL_ADVANCED_FCB_HEADER PerStreamContext,
                                     PFSRTL_PER_STREAM_CONTEXT Ptr) {
    if (!SupportsContexts(PerStreamContext)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ExAcquireFastMutex(PerStreamContext->FastMutex);
    InsertHeadList(&PerStreamContext->FilterContexts, &Ptr->Links);
    ExReleaseFastMutex(PerStreamContext->FastMutex);
    return STATUS_SUCCESS;
}

PFSRTL_PER_STREAM_CONTEXT
FsRtlLookupPerStreamContextInternal(PFSRTL_ADVANCED_FCB_HEADER StreamContext, PVOID OwnerId,
                                    PVOID InstanceId) {
    if (!SupportsContexts(StreamContext)) {
        return nullptr;
    }
    ExAcquireFastMutex(StreamContext->FastMutex);
    PFSRTL_PER_STREAM_CONTEXT found = FindLocked(StreamContext, OwnerId, InstanceId);
    ExReleaseFastMutex(StreamContext->FastMutex);
    return found;
}

PFSRTL_PER_STREAM_CONTEXT FsRtlRemovePerStreamContext(PFSRTL_ADVANCED_FCB_HEADER StreamContext,
                                                      PVOID OwnerId, PVOID InstanceId) {
    if (!SupportsContexts(StreamContext)) {
        return nullptr;
    }
    ExAcquireFastMutex(StreamContext->FastMutex);
    PFSRTL_PER_STREAM_CONTEXT found = FindLocked(StreamContext, OwnerId, InstanceId);
    if (found != nullptr) {
        RemoveEntryList(&found->Links);
    }
    ExReleaseFastMutex(StreamContext->FastMutex);
    return found;
}

void FsRtlTeardownPerStreamContexts(PFSRTL_ADVANCED_FCB_HEADER AdvancedHeader) {
    if (AdvancedHeader == nullptr || (AdvancedHeader->Flags & FSRTL_FLAG_ADVANCED_HEADER) == 0) {
        return;
    }
    if (!SupportsContexts(AdvancedHeader)) {
        return;
    }
    // The callbacks run without the mutex: they free their blocks, and may
    // take locks of their own.
    for (;;) {
        ExAcquireFastMutex(AdvancedHeader->FastMutex);
        if (IsListEmpty(&AdvancedHeader->FilterContexts)) {
            ExReleaseFastMutex(AdvancedHeader->FastMutex);
            return;
        }
        PFSRTL_PER_STREAM_CONTEXT c = FromLink(RemoveHeadList(&AdvancedHeader->FilterContexts));
        ExReleaseFastMutex(AdvancedHeader->FastMutex);
        if (c->FreeCallback != nullptr) {
            c->FreeCallback(c);
        }
    }
}

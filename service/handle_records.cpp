// Cleanup and close records → HandleRequest, and the cleanup's reply. Both
// records are the fixed part alone: the handle is named by the header's
// context, and the header's file flags say what the driver keeps for it.
#include "service/operation_records.h"

namespace tarvo::service {

HandleRequest DecodeHandleRequest(const RequestView& Record) {
    HandleRequest R;
    R.Context = Record.Header.Context;
    R.Directory = (Record.Header.FileFlags & TARVO_FLAG_DIRECTORY) != 0;
    R.DeleteOnClose = (Record.Header.FileFlags & TARVO_FLAG_DELETE_ON_CLOSE) != 0;
    R.ProcessId = Record.Header.ProcessId;
    return R;
}

Reply EncodeCleanupAnswer(NTSTATUS Status, const HandleRequest& Request) {
    // The close that follows must still name the context.
    return ContextReply(Status, Request.Context);
}

} // namespace tarvo::service

// The table a file-system author fills: one callback per kind of request
// (open, cleanup, close, read, write, flush, file information, directory
// listing, volume information, security, locks). The library decodes the
// record's header, picks the callback by the record's major function, and
// answers STATUS_INVALID_DEVICE_REQUEST where the table has none. The
// decoding of each operation's payload arrives with the operation; until
// then a callback sees the record itself.
#pragma once

#include <functional>

#include "service/request_handler.h"

namespace tarvo::service {

// One request as a callback sees it. Write is the full write record: for a
// write that came as a notice, the library has already fetched it.
struct Call {
    const RequestView& Request;
    VolumeChannel& Volume;
};

// A callback answers with Status, Result, Context and Data of the reply;
// the library fills in the serial number.
using Operation = std::function<Reply(const Call&)>;

struct FileSystemTable {
    Operation Open;                   // IRP_MJ_CREATE
    Operation Cleanup;                // IRP_MJ_CLEANUP
    Operation Close;                  // IRP_MJ_CLOSE (no reply is sent)
    Operation Read;                   // IRP_MJ_READ
    Operation Write;                  // IRP_MJ_WRITE
    Operation Flush;                  // IRP_MJ_FLUSH_BUFFERS
    Operation QueryInformation;       // IRP_MJ_QUERY_INFORMATION
    Operation SetInformation;         // IRP_MJ_SET_INFORMATION
    Operation DirectoryControl;       // IRP_MJ_DIRECTORY_CONTROL
    Operation QueryVolumeInformation; // IRP_MJ_QUERY_VOLUME_INFORMATION
    Operation SetVolumeInformation;   // IRP_MJ_SET_VOLUME_INFORMATION
    Operation QuerySecurity;          // IRP_MJ_QUERY_SECURITY
    Operation SetSecurity;            // IRP_MJ_SET_SECURITY
    Operation LockControl;            // IRP_MJ_LOCK_CONTROL
    // The driver unmounted a volume by itself.
    std::function<void(std::u16string_view DeviceName)> UnmountNotice;
};

// The table's callback for a major function, or nullptr when the table has
// no slot for it.
const Operation* OperationFor(const FileSystemTable& Table, UCHAR MajorFunction);

// Runs a FileSystemTable as a RequestHandler: fetches the full record of a
// write notice, calls the callback, turns a missing callback into
// STATUS_INVALID_DEVICE_REQUEST, and a callback that throws, or answers
// STATUS_PENDING (which the driver cannot take), into STATUS_INTERNAL_ERROR.
class FileSystemHandler : public RequestHandler {
  public:
    explicit FileSystemHandler(FileSystemTable Table) : Table(std::move(Table)) {}

    std::optional<Reply> Handle(const RequestView& Request, VolumeChannel& Volume) override;
    void UnmountNotice(std::u16string_view DeviceName) override;

  private:
    FileSystemTable Table;
};

} // namespace tarvo::service

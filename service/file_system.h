// The author's table (tarvo/file_system.h) as a RequestHandler: each
// request record is decoded into its typed request, handed to the table's
// callback, and the callback's answer encoded into the reply. Operations
// the library does not type yet, and empty slots of the table, are
// answered STATUS_INVALID_DEVICE_REQUEST. A malformed record is answered
// STATUS_INVALID_PARAMETER and reported to the log; a callback that throws,
// answers STATUS_PENDING (which the driver cannot take) or gives an
// outcome no open has, is answered STATUS_INTERNAL_ERROR.
#pragma once

#include "service/request_handler.h"
#include "tarvo/file_system.h"

namespace tarvo::service {

class FileSystemHandler : public RequestHandler {
  public:
    explicit FileSystemHandler(FileSystem Table, Logger Log = {})
        : Table(std::move(Table)), Log(std::move(Log)) {}

    std::optional<Reply> Handle(const RequestView& Request, VolumeChannel& Volume) override;
    void UnmountNotice(std::u16string_view DeviceName) override;

    // TRUE when the table answers records of this major function itself.
    bool Implements(UCHAR MajorFunction) const;

  private:
    // Empty when the answer went to the driver already.
    std::optional<Reply> Serve(const RequestView& Request, VolumeChannel& Volume);
    void Report(const RequestView& Request, const std::string& What) const;

    FileSystem Table;
    Logger Log;
};

} // namespace tarvo::service

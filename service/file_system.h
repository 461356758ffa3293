// The author's table (tarvo/file_system.h) as a RequestHandler: each
// request record is decoded into its typed request, handed to the table's
// callback, and the callback's answer encoded into the reply. Operations
// the library does not type yet, and empty slots of the table, are
// answered STATUS_INVALID_DEVICE_REQUEST. A malformed record is answered
// STATUS_INVALID_PARAMETER and reported to the log; a callback that throws,
// answers STATUS_PENDING (which the driver cannot take) or gives an
// outcome no open has, is answered STATUS_INTERNAL_ERROR.
#pragma once

#include <memory>

#include "service/request_handler.h"
#include "tarvo/file_system.h"

namespace tarvo::service {

// Which handles are of the volume's root (file_system.cpp).
class RootHandles;

class FileSystemHandler : public RequestHandler {
  public:
    explicit FileSystemHandler(FileSystem Table, Logger Log = {});
    ~FileSystemHandler() override;

    std::optional<Reply> Handle(const RequestView& Request, VolumeChannel& Volume) override;
    void UnmountNotice(std::u16string_view DeviceName) override;
    void Mounted(std::shared_ptr<ChangeReporter> Reporter) override;

    // TRUE when the table answers records of this major function itself.
    bool Implements(UCHAR MajorFunction) const;

  private:
    // Empty when the answer went to the driver already.
    std::optional<Reply> Serve(const RequestView& Request, VolumeChannel& Volume);
    void Report(const RequestView& Request, const std::string& What) const;

    FileSystem Table;
    Logger Log;
    std::unique_ptr<RootHandles> Roots;
};

} // namespace tarvo::service

// FileSystemTable → RequestHandler: the per-major-function dispatch of the
// service library.
#include "service/file_system.h"

#include <exception>
#include <new>

#include "platform/io.h"
#include "service/volume_channel.h"

namespace tarvo::service {

const Operation* OperationFor(const FileSystemTable& Table, UCHAR MajorFunction) {
    switch (MajorFunction) {
    case IRP_MJ_CREATE:
        return &Table.Open;
    case IRP_MJ_CLEANUP:
        return &Table.Cleanup;
    case IRP_MJ_CLOSE:
        return &Table.Close;
    case IRP_MJ_READ:
        return &Table.Read;
    case IRP_MJ_WRITE:
        return &Table.Write;
    case IRP_MJ_FLUSH_BUFFERS:
        return &Table.Flush;
    case IRP_MJ_QUERY_INFORMATION:
        return &Table.QueryInformation;
    case IRP_MJ_SET_INFORMATION:
        return &Table.SetInformation;
    case IRP_MJ_DIRECTORY_CONTROL:
        return &Table.DirectoryControl;
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
        return &Table.QueryVolumeInformation;
    case IRP_MJ_SET_VOLUME_INFORMATION:
        return &Table.SetVolumeInformation;
    case IRP_MJ_QUERY_SECURITY:
        return &Table.QuerySecurity;
    case IRP_MJ_SET_SECURITY:
        return &Table.SetSecurity;
    case IRP_MJ_LOCK_CONTROL:
        return &Table.LockControl;
    default:
        return nullptr;
    }
}

namespace {

Reply Refused(NTSTATUS Status) {
    Reply R;
    R.Status = Status;
    return R;
}

} // namespace

std::optional<Reply> FileSystemHandler::Handle(const RequestView& Request, VolumeChannel& Volume) {
    // A write too large for one record arrives as a notice; the data comes
    // with the full record, fetched by the notice's serial number.
    std::vector<UCHAR> FullRecord;
    RequestView Full = Request;
    if (ULONG FullLength = WriteNoticeFullLength(Request); FullLength != 0) {
        Outcome<std::vector<UCHAR>> Fetched =
            Volume.FetchFullRecord(Request.Header.SerialNumber, FullLength);
        if (!Fetched) {
            // STATUS_CANCELLED: the write was cancelled or timed out
            // meanwhile and nothing awaits a reply. Otherwise the record was
            // lost on the way and the write is failed with that status.
            if (Fetched.Error().Status == STATUS_CANCELLED) {
                return std::nullopt;
            }
            Reply R = Refused(Fetched.Error().Status);
            R.SerialNumber = Request.Header.SerialNumber;
            R.ToWrite = true;
            return R;
        }
        FullRecord = std::move(Fetched.Value());
        Outcome<std::vector<RequestView>> Views = SplitRequestRecords(FullRecord);
        if (!Views || Views->size() != 1) {
            Reply R = Refused(STATUS_INVALID_PARAMETER);
            R.SerialNumber = Request.Header.SerialNumber;
            R.ToWrite = true;
            return R;
        }
        Full = Views->front();
    }

    const Operation* Slot = OperationFor(Table, Full.Header.MajorFunction);
    Reply R;
    if (Slot == nullptr || !*Slot) {
        R = Refused(STATUS_INVALID_DEVICE_REQUEST);
    } else {
        try {
            R = (*Slot)(Call{Full, Volume});
        } catch (const std::bad_alloc&) {
            R = Refused(STATUS_INSUFFICIENT_RESOURCES);
        } catch (...) {
            R = Refused(STATUS_INTERNAL_ERROR);
        }
        if (R.Status == STATUS_PENDING) {
            R = Refused(STATUS_INTERNAL_ERROR);
        }
    }
    if (!Request.ExpectsReply()) {
        return std::nullopt;
    }
    R.SerialNumber = Request.Header.SerialNumber;
    R.ToWrite = Full.Header.MajorFunction == IRP_MJ_WRITE;
    return R;
}

void FileSystemHandler::UnmountNotice(std::u16string_view DeviceName) {
    if (Table.UnmountNotice) {
        Table.UnmountNotice(DeviceName);
    }
}

} // namespace tarvo::service

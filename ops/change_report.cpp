// Reports of changes made through the volume (a file created, deleted,
// renamed, its attributes or size changed) to the directory watchers
// parked in the notification package. A change of a named stream is
// reported as the stream's change. The package reads the name under its
// own lock; a name that cannot be read is logged and refused.
#include "core/dispatch.h"
#include "core/log.h"
#include "files/files.h"
#include "ops/ops.h"

namespace {

// A stream's change: the stream actions, and the stream bits that stand
// for the name, size and write bits.
void ToStreamChange(PULONG FilterMatch, PULONG Action) {
    switch (*Action) {
    case FILE_ACTION_ADDED:
        *Action = FILE_ACTION_ADDED_STREAM;
        break;
    case FILE_ACTION_REMOVED:
        *Action = FILE_ACTION_REMOVED_STREAM;
        break;
    case FILE_ACTION_MODIFIED:
        *Action = FILE_ACTION_MODIFIED_STREAM;
        break;
    default:
        break;
    }
    ULONG Filter = *FilterMatch;
    ULONG Stream = 0;
    if (Filter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME)) {
        Stream |= FILE_NOTIFY_CHANGE_STREAM_NAME;
    }
    if (Filter & FILE_NOTIFY_CHANGE_SIZE) {
        Stream |= FILE_NOTIFY_CHANGE_STREAM_SIZE;
    }
    if (Filter & FILE_NOTIFY_CHANGE_LAST_WRITE) {
        Stream |= FILE_NOTIFY_CHANGE_STREAM_WRITE;
    }
    *FilterMatch = Stream;
}

// Byte offset of the last component: after the last backslash, a trailing
// one not counted; 0 without one.
USHORT TargetNameOffset(PCUNICODE_STRING Name) {
    LONG Chars = Name->Length / sizeof(WCHAR);
    for (LONG i = Chars - 2; i >= 0; i--) {
        if (Name->Buffer[i] == u'\\') {
            return (USHORT)((i + 1) * sizeof(WCHAR));
        }
    }
    return 0;
}

LONG AccessViolationOnly(NTSTATUS Code) {
    return Code == STATUS_ACCESS_VIOLATION ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

NTSTATUS TarvoNotifyReportChange(PFCB Fcb, PCUNICODE_STRING Name, ULONG FilterMatch, ULONG Action) {
    PVCB Vcb = TarvoVcbFromBlock(Fcb->Vcb);
    if (Vcb == nullptr || Vcb->NotifySync == nullptr) {
        return STATUS_SUCCESS; // no notification list: nobody can be watching
    }
    TARVO_LOG_CONTEXT Log;
    Log.IoObject = Vcb->DeviceObject->DriverObject;
    Log.MajorFunctionCode = 0;
    NTSTATUS Status = STATUS_SUCCESS;
    SEH_TRY {
        if (TarvoNameHasStream(Name)) {
            ToStreamChange(&FilterMatch, &Action);
        }
        FsRtlNotifyFullReportChange(Vcb->NotifySync, &Vcb->DirNotifyList, (PSTRING)Name,
                                    TargetNameOffset(Name), nullptr, nullptr, FilterMatch, Action,
                                    nullptr);
    }
    SEH_EXCEPT(AccessViolationOnly(GetExceptionCode())) {
        Status = STATUS_OBJECT_NAME_INVALID;
        SEH_TRY {
            TarvoLogError(&Log, STATUS_OBJECT_NAME_INVALID,
                          TARVO_WIDE("Access violation in file change notification for %wZ."),
                          Name);
        }
        SEH_EXCEPT(AccessViolationOnly(GetExceptionCode())) {
            Status = TarvoLogError(
                &Log, STATUS_INVALID_PARAMETER,
                TARVO_WIDE("Access violation on the file name passed in a notification."));
        }
        SEH_END;
    }
    SEH_END;
    return Status;
}

NTSTATUS TarvoNotifyReportFcbChange(PFCB Fcb, ULONG FilterMatch, ULONG Action) {
    return TarvoNotifyReportChange(Fcb, &Fcb->FileName, FilterMatch, Action);
}

// The open tests' file system, its information side: what it receives of
// set-information, volume-information and security requests, recorded as
// it saw them (class, lengths, a copy of the buffer, a rename's target file
// object and flags), and the answers it gives (a volume record, a security
// descriptor, a status for sets), as the test says.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/io.h"

namespace testfs {

struct InfoSeen {
    UCHAR Major = 0;
    KPROCESSOR_MODE RequestorMode = KernelMode;
    ULONG Class = 0; // file or volume information class
    ULONG Length = 0;
    std::vector<UCHAR> Buffer; // the system buffer's Length bytes (sets)
    // Set information.
    bool HasTarget = false;        // Parameters.SetFile.FileObject
    std::u16string TargetName;     // the target file object's FileName
    bool TargetHasRelated = false; // ... and whether it has a related file object
    BOOLEAN ReplaceIfExists = FALSE;
    HANDLE DeleteHandle = nullptr;
    LONGLONG PositionBefore = 0; // the file object's CurrentByteOffset when it arrived
    // Security.
    SECURITY_INFORMATION SecurityInformation = 0;
    std::vector<UCHAR> Descriptor; // a set's descriptor, by RtlLengthSecurityDescriptor
};

struct InfoState {
    std::mutex Lock;
    std::vector<InfoSeen> Seen;          // under Lock
    NTSTATUS SetAnswer = STATUS_SUCCESS; // sets of file, volume and security
    std::vector<UCHAR> VolumeAnswer;     // what a volume query gets (truncated to fit)
    std::vector<UCHAR> DescriptorAnswer; // what a security query gets
};

InfoState& TheInfoState();
void ResetInfo();
// Installs the routines after the file data's: an end-of-file set is
// recorded here and answered by the file data's routine.
void InstallInfoRoutines(PDRIVER_OBJECT DriverObject);

// What the file system received, in order (a copy).
std::vector<InfoSeen> InfoRequests();

} // namespace testfs

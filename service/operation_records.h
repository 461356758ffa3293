// Decoding of the request records the typed operations receive and
// encoding of their answers into reply records: the only place where the
// library looks inside an operation's payload. Each decoder checks every
// offset and length it follows against the record, so that a malformed
// record is refused with a sentence for the log and never read past its
// end; the handler answers such a record STATUS_INVALID_PARAMETER.
//
// An operation added to the author's table brings its decoder and encoder
// here, one file per operation (open_record.cpp, handle_records.cpp, ...).
#pragma once

#include <string>
#include <vector>

#include "service/outcome.h"
#include "service/reply_batch.h"
#include "service/request_records.h"
#include "tarvo/file_system.h"

namespace tarvo::service {

// An open request decoded from its record. The request's strings point
// into the record when its text is aligned there, else into the copies
// held here; so a DecodedOpen stays where it was decoded (no copies, no
// moves) and lives no longer than the record.
struct DecodedOpen {
    DecodedOpen() = default;
    DecodedOpen(const DecodedOpen&) = delete;
    DecodedOpen& operator=(const DecodedOpen&) = delete;

    OpenRequest Request;
    std::u16string Copies[3]; // file name, object name, object type name
};

// Fills Out from an IRP_MJ_CREATE record. Fails, saying which field is
// wrong, for an unknown disposition, a name or string record that runs
// past the record, lacks its NUL, has an odd length or a record size that
// does not match its text, pieces that overlap or come out of order, and a
// security descriptor whose header or parts lie outside its room.
Status DecodeOpenRequest(const RequestView& Record, DecodedOpen& Out);

// The reply to an open: the status, the two result words and (on success
// only) the context.
Reply EncodeOpenAnswer(NTSTATUS Status, const OpenAnswer& Answer);

// A cleanup or close record: the handle's context and the flags the
// driver keeps for it.
HandleRequest DecodeHandleRequest(const RequestView& Record);

// The reply to a cleanup: its status and the handle's context unchanged.
Reply EncodeCleanupAnswer(NTSTATUS Status, const HandleRequest& Request);

// A read record. Fails for a negative offset and for a range whose end
// does not fit in 63 bits.
Status DecodeReadRequest(const RequestView& Record, ReadRequest& Out);

// The reply to a read, around Record: the reply record whose data the
// callback filled where EVENT_INFORMATION's Buffer lies (ReadRecordFor
// makes it), cut to BytesRead; Result the new position. Fails, leaving the
// reply to the caller, when BytesRead exceeds the length asked for.
Outcome<Reply> EncodeReadAnswer(NTSTATUS Status, const ReadRequest& Request, RecordBuffer Record,
                                const ReadAnswer& Answer);
// A reply record with room for a read's data behind its header, that room
// cleared unless the callback writes every byte it counts (Cleared false).
// Either way EncodeReadAnswer cuts the record at the count and clears what
// the record holds past it, so nothing the callback did not count leaves
// the library.
RecordBuffer ReadRecordFor(const ReadRequest& Request, bool Cleared);
// Where the callback's span lies in a record from ReadRecordFor.
std::span<uint8_t> ReadDataOf(RecordBuffer& Record, const ReadRequest& Request);

// A full write record (never a notice). Fails when the data does not lie
// where BufferOffset and BufferLength say within the record, for a negative
// offset that is neither marker, and for a range whose end does not fit in
// 63 bits. Data points into the record.
Status DecodeWriteRequest(const RequestView& Record, WriteRequest& Out);

// The reply to a write: the bytes written in BufferLength, the new
// position in Result. Fails when more bytes are claimed than were given.
Outcome<Reply> EncodeWriteAnswer(NTSTATUS Status, const WriteRequest& Request,
                                 const WriteAnswer& Answer);

// A volume query record: the request, the class asked for and the
// caller's buffer size. Fails for a class the library does not answer.
Status DecodeVolumeRequest(const RequestView& Record, VolumeRequest& Out, ULONG& Class,
                           ULONG& BufferLength);

// The reply to a volume query: Info in the layout of Class, cut to
// BufferLength (STATUS_BUFFER_OVERFLOW when cut). Fails for an answer no
// volume can have (a zero allocation unit, more free bytes than total, a
// name beyond 64 KiB).
Outcome<Reply> EncodeVolumeAnswer(NTSTATUS Status, const VolumeRequest& Request, ULONG Class,
                                  ULONG BufferLength, const VolumeInfo& Info);

// A security query record and the caller's buffer size.
SecurityRequest DecodeQuerySecurityRequest(const RequestView& Record, ULONG& BufferLength);

// The reply to a security query: the parts of Descriptor the request
// names; STATUS_BUFFER_OVERFLOW with the size needed when they do not fit
// in BufferLength. Fails when Descriptor is not a valid descriptor.
Outcome<Reply> EncodeQuerySecurityAnswer(NTSTATUS Status, const SecurityRequest& Request,
                                         ULONG BufferLength,
                                         const std::vector<uint8_t>& Descriptor);

// A set-security record. Fails when the descriptor does not lie within the
// record (STATUS_INVALID_PARAMETER) or is not well formed
// (STATUS_INVALID_SECURITY_DESCR). Descriptor points into the record.
Status DecodeSetSecurityRequest(const RequestView& Record, SecurityRequest& Out,
                                std::span<const uint8_t>& Descriptor);
// A flush record decodes as a handle request (DecodeHandleRequest) and is
// answered as a cleanup is (EncodeCleanupAnswer): status and context.

// A byte-range lock or unlock record decoded: one of the two requests, by
// IsLock. The name is copied out, so FileName points here: a DecodedLock
// stays where it was decoded and lives no longer than its use.
struct DecodedLock {
    DecodedLock() = default;
    DecodedLock(const DecodedLock&) = delete;
    DecodedLock& operator=(const DecodedLock&) = delete;

    bool IsLock = false;
    LockRequest Lock;
    UnlockRequest Unlock;
    std::u16string Name;
};

// Fills Out from an IRP_MJ_LOCK_CONTROL record. Fails for a name that runs
// past the record or has an odd length, an unknown minor function, and
// (STATUS_INVALID_LOCK_RANGE) a lock or single unlock whose range ends past
// 2^64 - 1.
Status DecodeLockRecord(const RequestView& Record, DecodedLock& Out);
// A set-information record: its class, the handle, the file's name and a
// copy of the information block (which the record does not align). Fails
// when the name or the block does not lie where the fields say within the
// record, or the name has an odd length.
struct DecodedSetInformation {
    uint32_t Class = 0;
    uint64_t Context = 0;
    uint32_t ProcessId = 0;
    bool PagingIo = false;
    std::u16string FileName;
    std::vector<UCHAR> Block;
};
Status DecodeSetInformationRequest(const RequestView& Record, DecodedSetInformation& Out);

// The typed requests of the classes (set_information_records.cpp). Each
// fails, saying why, for a block shorter than its class's record; sizes
// fail when negative, times when negative other than -1 and -2. A rename's
// or link's target is resolved into Target (which NewFileName then points
// into): a name without a leading backslash is meant in the file's own
// directory and may not hold one; a doubled leading backslash is one.
Status DecodeSetBasic(const DecodedSetInformation& Record, SetBasicRequest& Out);
Status DecodeSetSize(const DecodedSetInformation& Record, SetSizeRequest& Out);
Status DecodeDelete(const DecodedSetInformation& Record, DeleteRequest& Out);
Status DecodeRename(const DecodedSetInformation& Record, std::u16string& Target,
                    RenameRequest& Out);

// The replies: the status and the handle's context unchanged; a delete's
// verdict (whether the file is now marked) in Result; a rename's new name
// in the data.
Reply EncodeSetInformationAnswer(NTSTATUS Status, uint64_t Context);
Reply EncodeDeleteAnswer(NTSTATUS Status, const DeleteRequest& Request);
Reply EncodeRenameAnswer(NTSTATUS Status, const RenameRequest& Request);

// A file-information query decoded from its record.
struct DecodedQueryInformation {
    FileInformationRequest Request;
    uint32_t Class = 0;        // FILE_INFORMATION_CLASS asked for
    uint32_t BufferLength = 0; // bytes of the caller's buffer
    std::u16string FileName;   // FileAllInformation: the file's name
};

// TRUE for the classes EncodeFileInformation lays out.
bool LaysOutFileInformationClass(uint32_t Class);

// Fills Out from an IRP_MJ_QUERY_INFORMATION record. Fails when a file
// name is sent with a class other than FileAllInformation, has an odd
// length or runs past the record.
Status DecodeQueryInformationRequest(const RequestView& Record, DecodedQueryInformation& Out);

// The reply to a query: the class's record laid out from File and fitted
// to the caller's buffer (STATUS_INFO_LENGTH_MISMATCH and no data when the
// fixed part does not fit, STATUS_BUFFER_OVERFLOW with the text cut at a
// whole character when only the text does not), or the callback's failure
// with no data. STATUS_INVALID_PARAMETER for a class not laid out.
Reply EncodeFileInformation(NTSTATUS Status, const DecodedQueryInformation& Query,
                            const FileInformation& File);

// A directory query decoded from its record: the request the callback
// sees, and what the library needs to answer it.
struct DecodedListing {
    ListDirectoryRequest Request;
    ULONG InformationClass = 0; // FILE_INFORMATION_CLASS of the caller
    ULONG BufferLength = 0;     // the caller's buffer: the answer's limit
    bool SingleEntry = false;   // SL_RETURN_SINGLE_ENTRY
    std::u16string Pattern;     // upcased copy Request.Pattern points at
};

// Fills Out from an IRP_MJ_DIRECTORY_CONTROL record. Fails for a pattern
// that does not lie within the record or has an odd length.
Status DecodeListDirectoryRequest(const RequestView& Record, DecodedListing& Out);

// TRUE for the classes the library lays entries out in.
bool ListingClassKnown(ULONG InformationClass);

// Lays entries out in the caller's class as the callback yields them:
// the fill call of one listing. Answer() gives the reply afterwards.
class ListingBuilder {
  public:
    explicit ListingBuilder(const DecodedListing& Listing);
    // Takes or skips one entry; FALSE once the listing needs no more.
    bool Add(const DirectoryEntry& Entry);
    // The reply for the callback's status: the entries and the next index,
    // or the callback's failure.
    Reply Answer(NTSTATUS Status, uint64_t Context) const;

  private:
    const DecodedListing& Listing;
    std::vector<UCHAR> Bytes;
    size_t LastEntry = 0;  // offset of the last entry laid out
    uint32_t Position = 0; // number of the next entry the callback yields
    uint32_t Taken = 0;    // entries laid out
    bool Full = false;     // nothing more is taken
    bool Partial = false;  // the one entry did not fit whole
    bool TooSmall = false; // the buffer cannot hold an entry's fixed part
};

} // namespace tarvo::service

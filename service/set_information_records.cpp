// Set-information records → the typed requests of each class, and their
// replies. The record carries the file's name from byte 56 and the
// information block at BufferOffset; both are checked against the record
// before anything is read, and each class's block against the size of its
// record, so a callback sees only values that mean something: sizes that
// fit in 63 bits, times that are times, a rename's target as a full name.
#include <cstring>

#include "platform/information.h"
#include "service/operation_records.h"

namespace tarvo::service {

namespace {

// The bytes are copied out instead of cast in place, so the block needs no alignment. A block
// longer than the record is accepted and its tail ignored; a shorter one is refused before the
// copy.
template <typename Record> Status ReadBlock(const DecodedSetInformation& In, Record& Out) {
    if (In.Block.size() < sizeof(Record)) {
        return Failure{STATUS_INVALID_PARAMETER,
                       "the information block of class " + std::to_string(In.Class) + " has " +
                           std::to_string(In.Block.size()) + " bytes, fewer than its " +
                           std::to_string(sizeof(Record))};
    }
    std::memcpy(&Out, In.Block.data(), sizeof(Record));
    return Done{};
}

// A time of FILE_BASIC_INFORMATION: 0 leaves it, -1 and -2 ask the file
// system to stop and resume keeping it itself, which leaves it too.
Status ReadTime(const char* What, LONGLONG Given, std::optional<uint64_t>& Out) {
    // Out is left untouched here, so a caller that passes an empty optional reads "no change" from
    // it afterwards.
    if (Given == 0 || Given == -1 || Given == -2) {
        return Done{};
    }
    if (Given < 0) {
        return Failure{STATUS_INVALID_PARAMETER, std::string("the ") + What + " time " +
                                                     std::to_string(Given) + " is before any time"};
    }
    Out = static_cast<uint64_t>(Given);
    return Done{};
}

// The directory part of a full name: "\" for a file in the root.
std::u16string_view ParentOf(std::u16string_view Name) {
    // "\a\b" gives "\a", while "\a" has its last backslash at 0 and gives "\". The result can be a
    // view into Name, so it must not outlive that string.
    size_t Last = Name.rfind(u'\\');
    if (Last == std::u16string_view::npos || Last == 0) {
        return u"\\";
    }
    return Name.substr(0, Last);
}

} // namespace

// First step for each class: it checks the two variable parts and copies them into Out, from which
// the class decoders below work without the record.
Status DecodeSetInformationRequest(const RequestView& Record, DecodedSetInformation& Out) {
    SET_INFORMATION_REQUEST_PAYLOAD Fields;
    std::memcpy(&Fields, Record.Payload().data(), sizeof(Fields));
    const size_t Size = Record.Bytes.size();
    // Summed in 64 bits so that a huge length cannot wrap past the check. The record must also
    // hold one UTF-16 unit after the name: with the name at byte 56, a length of 8 gives NameEnd
    // 64 and needs at least 66 bytes.
    const uint64_t NameEnd =
        static_cast<uint64_t>(TARVO_SET_INFORMATION_NAME_OFFSET) + Fields.FileNameLength;
    if (Fields.FileNameLength % 2 != 0 || NameEnd + 2 > Size) {
        return Failure{STATUS_INVALID_PARAMETER, "the file name (" +
                                                     std::to_string(Fields.FileNameLength) +
                                                     " bytes) does not lie within its record of " +
                                                     std::to_string(Size) + " bytes"};
    }
    const uint64_t BlockEnd = static_cast<uint64_t>(Fields.BufferOffset) + Fields.BufferLength;
    // The block may not overlap the name or the unit after it. An empty block can pass here; the
    // class decoders refuse it by their own size checks.
    if (Fields.BufferOffset < NameEnd + 2 || BlockEnd > Size) {
        return Failure{STATUS_INVALID_PARAMETER,
                       "the information block (" + std::to_string(Fields.BufferLength) +
                           " bytes at record offset " + std::to_string(Fields.BufferOffset) +
                           ") is not within its record of " + std::to_string(Size) + " bytes"};
    }
    Out.Class = Fields.FileInformationClass;
    Out.Context = Record.Header.Context;
    Out.ProcessId = Record.Header.ProcessId;
    Out.PagingIo = (Record.Header.FileFlags & TARVO_FLAG_PAGING_IO) != 0;
    // The length is in bytes and the string counts UTF-16 units; the even length checked above
    // makes the division exact.
    Out.FileName.resize(Fields.FileNameLength / 2);
    std::memcpy(Out.FileName.data(), Record.Bytes.data() + TARVO_SET_INFORMATION_NAME_OFFSET,
                Fields.FileNameLength);
    Out.Block.assign(Record.Bytes.begin() + Fields.BufferOffset,
                     Record.Bytes.begin() + static_cast<ptrdiff_t>(BlockEnd));
    return Done{};
}

// Out should come in fresh: a time or attribute the caller leaves alone is not written, so an old
// value would remain. On failure Out may be partly filled.
Status DecodeSetBasic(const DecodedSetInformation& In, SetBasicRequest& Out) {
    FILE_BASIC_INFORMATION Basic{};
    if (Status Read = ReadBlock(In, Basic); !Read) {
        return Read;
    }
    Out.Context = In.Context;
    Out.FileName = In.FileName;
    Out.ProcessId = In.ProcessId;
    // Each time is paired with its destination and the word used in its error text. A last write
    // time of -1 leaves LastWriteTime unset, while -3 refuses the whole request.
    const std::pair<const char*, std::pair<LONGLONG, std::optional<uint64_t>*>> Times[] = {
        {"creation", {Basic.CreationTime.QuadPart, &Out.CreationTime}},
        {"last access", {Basic.LastAccessTime.QuadPart, &Out.LastAccessTime}},
        {"last write", {Basic.LastWriteTime.QuadPart, &Out.LastWriteTime}},
        {"change", {Basic.ChangeTime.QuadPart, &Out.ChangeTime}},
    };
    for (const auto& [What, Time] : Times) {
        if (Status Read = ReadTime(What, Time.first, *Time.second); !Read) {
            return Read;
        }
    }
    // Zero attributes mean "leave them as they are", so the field stays unset instead of becoming
    // 0.
    if (Basic.FileAttributes != 0) {
        Out.Attributes = Basic.FileAttributes;
    }
    return Done{};
}

Status DecodeSetSize(const DecodedSetInformation& In, SetSizeRequest& Out) {
    // Both records are one 64-bit size.
    FILE_END_OF_FILE_INFORMATION Size{};
    if (Status Read = ReadBlock(In, Size); !Read) {
        return Read;
    }
    // Whatever is not the allocation class is taken as end of file, so the caller must send only
    // those two classes here.
    Out.What = In.Class == FileAllocationInformation ? SetSizeRequest::Kind::Allocation
                                                     : SetSizeRequest::Kind::EndOfFile;
    // The sign is checked before the cast below, which would turn -1 into 18446744073709551615.
    if (Size.EndOfFile.QuadPart < 0) {
        return Failure{STATUS_INVALID_PARAMETER,
                       "the size " + std::to_string(Size.EndOfFile.QuadPart) + " is negative"};
    }
    Out.Context = In.Context;
    Out.FileName = In.FileName;
    Out.Size = static_cast<uint64_t>(Size.EndOfFile.QuadPart);
    Out.PagingIo = In.PagingIo;
    Out.ProcessId = In.ProcessId;
    return Done{};
}

Status DecodeDelete(const DecodedSetInformation& In, DeleteRequest& Out) {
    FILE_DISPOSITION_INFORMATION Disposition{};
    if (Status Read = ReadBlock(In, Disposition); !Read) {
        return Read;
    }
    Out.Context = In.Context;
    Out.FileName = In.FileName;
    // FALSE is a valid request too, one that withdraws a deletion; EncodeDeleteAnswer reads this
    // field again to tell the two apart.
    Out.Delete = Disposition.DeleteFile != FALSE;
    Out.ProcessId = In.ProcessId;
    return Done{};
}

// Builds the full new name in the caller's Target, from either an absolute name or a bare one
// placed beside the file, and then sets it in Out.
Status DecodeRename(const DecodedSetInformation& In, std::u16string& Target, RenameRequest& Out) {
    const size_t Header = TARVO_SET_RENAME_BLOCK_HEADER;
    if (In.Block.size() < Header) {
        return Failure{STATUS_INVALID_PARAMETER, "the rename block is shorter than its header"};
    }
    ULONG NameLength;
    std::memcpy(&NameLength, In.Block.data() + offsetof(SET_RENAME_BLOCK, FileNameLength),
                sizeof(NameLength));
    // The subtraction cannot wrap, because the block was found to be at least Header bytes long
    // above.
    if (NameLength % 2 != 0 || NameLength > In.Block.size() - Header) {
        return Failure{STATUS_INVALID_PARAMETER, "the rename's target name (" +
                                                     std::to_string(NameLength) +
                                                     " bytes) does not lie within its block of " +
                                                     std::to_string(In.Block.size()) + " bytes"};
    }
    std::u16string Given(NameLength / 2, u'\0');
    std::memcpy(Given.data(), In.Block.data() + Header, NameLength);
    // Without this check an empty name would take the relative branch, and a rename of "\a\b"
    // would aim at "\a\".
    if (Given.empty()) {
        return Failure{STATUS_OBJECT_NAME_INVALID, "the rename's target name is empty"};
    }
    // Only one leading backslash is dropped: "\\new.txt" becomes "\new.txt", and "\dir\new.txt"
    // stays as given.
    if (Given[0] == u'\\') {
        // A directory and a name joined by the driver: the root's own
        // backslash doubles the separator.
        Target = Given.size() > 1 && Given[1] == u'\\' ? Given.substr(1) : Given;
    } else {
        if (Given.find(u'\\') != std::u16string::npos) {
            return Failure{STATUS_INVALID_PARAMETER,
                           "a target name relative to the file's directory holds a path"};
        }
        // For the file "\a\b.txt" and the name "c.txt" the parent is "\a" and the target
        // "\a\c.txt". The root already ends in its backslash, so "\b.txt" gives "\c.txt" with no
        // second separator.
        std::u16string_view Parent = ParentOf(In.FileName);
        Target.assign(Parent);
        if (Parent != u"\\") {
            Target += u'\\';
        }
        Target += Given;
    }
    Out.Context = In.Context;
    Out.FileName = In.FileName;
    Out.NewFileName = Target;
    Out.ReplaceIfExists = In.Block[0] != 0;
    Out.ProcessId = In.ProcessId;
    return Done{};
}

Reply EncodeSetInformationAnswer(NTSTATUS Status, uint64_t Context) {
    return ContextReply(Status, Context);
}

// Result is 1 only when a deletion was asked for and granted; a granted withdrawal and a failure
// both give 0.
Reply EncodeDeleteAnswer(NTSTATUS Status, const DeleteRequest& Request) {
    Reply R = ContextReply(Status, Request.Context);
    R.Result = NT_SUCCESS(Status) && Request.Delete ? 1 : 0;
    return R;
}

// On success the reply carries the full name that DecodeRename worked out, not the text the caller
// sent. It goes back as bytes with no terminator: "\a\c.txt" has 8 units and fills 16 bytes.
Reply EncodeRenameAnswer(NTSTATUS Status, const RenameRequest& Request) {
    Reply R = ContextReply(Status, Request.Context);
    if (NT_SUCCESS(Status)) {
        R.Data.resize(Request.NewFileName.size() * 2);
        std::memcpy(R.Data.data(), Request.NewFileName.data(), R.Data.size());
    }
    return R;
}

} // namespace tarvo::service

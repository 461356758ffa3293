// The author's table → RequestHandler: one entry per operation the library
// types, each decoding its record, calling its callback and encoding the
// answer. Typing a further operation adds its entry here.
#include "service/file_system.h"

#include <exception>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/information.h"
#include "service/operation_records.h"
#include "service/volume_channel.h"

namespace tarvo::service {

// The contexts of the open handles of the volume's root, counted, since a
// file system may give every handle of the root one context: a listing of
// any other directory starts with "." and "..", as a Windows file
// system's does, and only the library sees which open was of the root.
class RootHandles {
  public:
    void Opened(uint64_t Context) {
        std::lock_guard Guard(Lock);
        ++Counts[Context];
    }
    void Closed(uint64_t Context) {
        std::lock_guard Guard(Lock);
        if (auto Found = Counts.find(Context); Found != Counts.end() && --Found->second == 0) {
            Counts.erase(Found);
        }
    }
    bool IsRoot(uint64_t Context) const {
        std::lock_guard Guard(Lock);
        return Counts.contains(Context);
    }

  private:
    mutable std::mutex Lock;
    std::unordered_map<uint64_t, uint32_t> Counts; // guarded by Lock
};

FileSystemHandler::FileSystemHandler(FileSystem Table, Logger Log)
    : Table(std::move(Table)), Log(std::move(Log)), Roots(std::make_unique<RootHandles>()) {}

FileSystemHandler::~FileSystemHandler() = default;

namespace {

Reply Refused(const RequestView& Request, NTSTATUS Status) {
    return ContextReply(Status, Request.Header.Context);
}

// Serves one record with a filled slot; sets Problem when the record or the
// answer is refused.
using Server = Reply (*)(const FileSystem& Table, const RequestView& Request, std::string& Problem,
                         RootHandles& Roots);

struct TypedOperation {
    UCHAR MajorFunction;
    bool (*Filled)(const FileSystem& Table);
    Server Serve;
};

Reply ServeOpen(const FileSystem& Table, const RequestView& Request, std::string& Problem,
                RootHandles& Roots) {
    DecodedOpen Decoded;
    if (Status Read = DecodeOpenRequest(Request, Decoded); !Read) {
        Problem = Read.Error().Message;
        return Refused(Request, Read.Error().Status);
    }
    OpenAnswer Answer;
    NTSTATUS Status = Table.Open(Decoded.Request, Answer);
    if (Answer.Outcome > FILE_DOES_NOT_EXIST) {
        Problem =
            "the open callback answered the unknown outcome " + std::to_string(Answer.Outcome);
        return Refused(Request, STATUS_INTERNAL_ERROR);
    }
    if (NT_SUCCESS(Status) && Answer.Directory && Decoded.Request.FileName == u"\\" &&
        !Decoded.Request.OpenTargetDirectory) {
        Roots.Opened(Answer.Context);
    }
    return EncodeOpenAnswer(Status, Answer);
}

Reply ServeCleanup(const FileSystem& Table, const RequestView& Request, std::string&,
                   RootHandles&) {
    HandleRequest Handle = DecodeHandleRequest(Request);
    return EncodeCleanupAnswer(Table.Cleanup(Handle), Handle);
}

Reply ServeClose(const FileSystem& Table, const RequestView& Request, std::string&,
                 RootHandles& Roots) {
    Table.Close(DecodeHandleRequest(Request));
    Roots.Closed(Request.Header.Context);
    return Refused(Request, STATUS_SUCCESS);
}

Reply ServeRead(const FileSystem& Table, const RequestView& Request, std::string& Problem,
                RootHandles&) {
    ReadRequest Read;
    if (Status Decoded = DecodeReadRequest(Request, Read); !Decoded) {
        Problem = Decoded.Error().Message;
        return Refused(Request, Decoded.Error().Status);
    }
    // The callback fills the reply record itself, behind its header: the
    // record goes to the driver as it stands, no copy on the way back.
    RecordBuffer Record = ReadRecordFor(Read, !Table.ReadWritesEveryByteItCounts);
    ReadAnswer Answer;
    NTSTATUS Status = Table.Read(Read, ReadDataOf(Record, Read), Answer);
    Outcome<Reply> Encoded = EncodeReadAnswer(Status, Read, std::move(Record), Answer);
    if (!Encoded) {
        Problem = Encoded.Error().Message;
        return Refused(Request, Encoded.Error().Status);
    }
    return std::move(Encoded.Value());
}

// A read answered from the file system's own bytes. A large answer goes
// to the driver from inside the callback, while the bytes are still lent,
// in the split form of the direct reply; a small one (the I/O manager's
// copy costs less than describing its pages), one for a driver without the
// split form, or one the driver refused, is copied into a record as Read's
// answers are. Empty when the answer has gone already.
std::optional<Reply> ServeReadInPlace(const FileSystem& Table, const RequestView& Request,
                                      VolumeChannel& Volume, std::string& Problem) {
    ReadRequest Read;
    if (Status Decoded = DecodeReadRequest(Request, Read); !Decoded) {
        Problem = Decoded.Error().Message;
        return Refused(Request, Decoded.Error().Status);
    }
    bool Answered = false;
    std::optional<Reply> R;
    auto Answer = [&](NTSTATUS Status, std::span<const uint8_t> Bytes,
                      std::optional<uint64_t> NewPosition) {
        if (Answered) {
            Problem = "the read callback answered more than once";
            return;
        }
        Answered = true;
        if (Bytes.size() > Read.Length || Status == STATUS_PENDING) {
            Problem = Status == STATUS_PENDING
                          ? "the file system answered STATUS_PENDING, which no request may get"
                          : "the read callback answered " + std::to_string(Bytes.size()) +
                                " bytes for a read of " + std::to_string(Read.Length);
            R = Refused(Request, STATUS_INTERNAL_ERROR);
            return;
        }
        ReadAnswer Counted;
        Counted.BytesRead = static_cast<uint32_t>(Bytes.size());
        Counted.NewPosition = NewPosition;
        if (Volume.OffersSplitReplies() &&
            TARVO_REPLY_HEADER_SIZE + Bytes.size() >= VolumeChannel::DirectReplyMinimum) {
            Reply Header = Refused(Request, Status);
            Header.SerialNumber = Request.Header.SerialNumber;
            Header.BufferLength = Counted.BytesRead;
            Header.Result = NewPosition.value_or(static_cast<uint64_t>(Read.Offset) + Bytes.size());
            if (NT_SUCCESS(Volume.SendSplitReply(Header, Bytes).Status)) {
                return;
            }
            // Refused before it was matched (the driver could not map the
            // bytes, say): the answer goes the usual way instead.
        }
        RecordBuffer Record = ReadRecordFor(Read, false);
        std::copy(Bytes.begin(), Bytes.end(), ReadDataOf(Record, Read).begin());
        Outcome<Reply> Encoded = EncodeReadAnswer(Status, Read, std::move(Record), Counted);
        R = Encoded ? std::move(Encoded.Value()) : Refused(Request, STATUS_INTERNAL_ERROR);
    };
    try {
        Table.ReadInPlace(Read, Answer);
    } catch (...) {
        if (!Answered) {
            throw;
        }
        // The answer is out; the request has nothing more to get.
        Problem = "the read callback threw after it answered";
    }
    if (!Answered) {
        Problem = "the read callback returned without answering";
        return Refused(Request, STATUS_INTERNAL_ERROR);
    }
    return R;
}

Reply ServeWrite(const FileSystem& Table, const RequestView& Request, std::string& Problem,
                 RootHandles&) {
    WriteRequest Write;
    if (Status Decoded = DecodeWriteRequest(Request, Write); !Decoded) {
        Problem = Decoded.Error().Message;
        return Refused(Request, Decoded.Error().Status);
    }
    WriteAnswer Answer;
    NTSTATUS Status = Table.Write(Write, Answer);
    Outcome<Reply> Encoded = EncodeWriteAnswer(Status, Write, Answer);
    if (!Encoded) {
        Problem = Encoded.Error().Message;
        return Refused(Request, Encoded.Error().Status);
    }
    return std::move(Encoded.Value());
}

Reply ServeQueryVolume(const FileSystem& Table, const RequestView& Request, std::string& Problem,
                       RootHandles&) {
    VolumeRequest Volume;
    ULONG Class = 0;
    ULONG BufferLength = 0;
    if (Status Decoded = DecodeVolumeRequest(Request, Volume, Class, BufferLength); !Decoded) {
        Problem = Decoded.Error().Message;
        return Refused(Request, Decoded.Error().Status);
    }
    VolumeInfo Info;
    NTSTATUS Status = Table.QueryVolume(Volume, Info);
    Outcome<Reply> Encoded = EncodeVolumeAnswer(Status, Volume, Class, BufferLength, Info);
    if (!Encoded) {
        Problem = Encoded.Error().Message;
        return Refused(Request, Encoded.Error().Status);
    }
    return std::move(Encoded.Value());
}

Reply ServeQuerySecurity(const FileSystem& Table, const RequestView& Request, std::string& Problem,
                         RootHandles&) {
    ULONG BufferLength = 0;
    SecurityRequest Security = DecodeQuerySecurityRequest(Request, BufferLength);
    std::vector<uint8_t> Descriptor;
    NTSTATUS Status = Table.GetSecurity(Security, Descriptor);
    Outcome<Reply> Encoded = EncodeQuerySecurityAnswer(Status, Security, BufferLength, Descriptor);
    if (!Encoded) {
        Problem = Encoded.Error().Message;
        return Refused(Request, Encoded.Error().Status);
    }
    return std::move(Encoded.Value());
}

Reply ServeSetSecurity(const FileSystem& Table, const RequestView& Request, std::string& Problem,
                       RootHandles&) {
    SecurityRequest Security;
    std::span<const uint8_t> Descriptor;
    if (Status Decoded = DecodeSetSecurityRequest(Request, Security, Descriptor); !Decoded) {
        Problem = Decoded.Error().Message;
        return Refused(Request, Decoded.Error().Status);
    }
    return Refused(Request, Table.SetSecurity(Security, Descriptor));
}

// One class of IRP_MJ_SET_INFORMATION: decodes its block, calls its
// member and encodes the answer; an empty member refuses the class.
Reply ServeSetInformation(const FileSystem& Table, const RequestView& Request, std::string& Problem,
                          RootHandles&) {
    DecodedSetInformation Record;
    if (Status Read = DecodeSetInformationRequest(Request, Record); !Read) {
        Problem = Read.Error().Message;
        return Refused(Request, Read.Error().Status);
    }
    auto Decoded = [&](const Status& Read) {
        if (!Read) {
            Problem = Read.Error().Message;
        }
        return static_cast<bool>(Read);
    };
    auto Failed = [&](const Status& Read) { return Refused(Request, Read.Error().Status); };
    switch (Record.Class) {
    case FileBasicInformation:
        if (Table.SetBasic) {
            SetBasicRequest Basic;
            Status Read = DecodeSetBasic(Record, Basic);
            return Decoded(Read) ? EncodeSetInformationAnswer(Table.SetBasic(Basic), Basic.Context)
                                 : Failed(Read);
        }
        break;
    case FileAllocationInformation:
    case FileEndOfFileInformation:
        if (Table.SetSize) {
            SetSizeRequest Size;
            Status Read = DecodeSetSize(Record, Size);
            return Decoded(Read) ? EncodeSetInformationAnswer(Table.SetSize(Size), Size.Context)
                                 : Failed(Read);
        }
        break;
    case FileDispositionInformation:
        if (Table.CanDelete) {
            DeleteRequest Delete;
            Status Read = DecodeDelete(Record, Delete);
            if (!Decoded(Read)) {
                return Failed(Read);
            }
            return EncodeDeleteAnswer(Delete.Delete ? Table.CanDelete(Delete) : STATUS_SUCCESS,
                                      Delete);
        }
        break;
    case FileRenameInformation:
    case FileLinkInformation: {
        const auto& Member = Record.Class == FileRenameInformation ? Table.Rename : Table.Link;
        if (Member) {
            std::u16string Target;
            RenameRequest Rename;
            Status Read = DecodeRename(Record, Target, Rename);
            if (!Decoded(Read)) {
                return Failed(Read);
            }
            NTSTATUS Result = Member(Rename);
            // A link keeps the handle's name: only a rename answers one.
            return Record.Class == FileRenameInformation
                       ? EncodeRenameAnswer(Result, Rename)
                       : EncodeSetInformationAnswer(Result, Rename.Context);
        }
        break;
    }
    default:
        break;
    }
    return Refused(Request, STATUS_INVALID_DEVICE_REQUEST);
}

bool SetsInformation(const FileSystem& T) {
    return T.SetBasic || T.SetSize || T.CanDelete || T.Rename || T.Link;
}

Reply ServeQueryInformation(const FileSystem& Table, const RequestView& Request,
                            std::string& Problem, RootHandles&) {
    DecodedQueryInformation Query;
    if (Status Decoded = DecodeQueryInformationRequest(Request, Query); !Decoded) {
        Problem = Decoded.Error().Message;
        return Refused(Request, Decoded.Error().Status);
    }
    // A class the library cannot lay out is refused before the file system
    // is asked: it is the caller's question, not a fault of either side.
    if (!LaysOutFileInformationClass(Query.Class)) {
        return Refused(Request, STATUS_INVALID_PARAMETER);
    }
    FileInformation File;
    NTSTATUS Status = Table.GetFileInformation(Query.Request, File);
    return EncodeFileInformation(Status, Query, File);
}

Reply ServeListDirectory(const FileSystem& Table, const RequestView& Request, std::string& Problem,
                         RootHandles& Roots) {
    if (Request.Header.MinorFunction != IRP_MN_QUERY_DIRECTORY) {
        // Watches never leave the driver.
        Problem = "a directory control of minor function " +
                  std::to_string(Request.Header.MinorFunction) + " is not a listing";
        return Refused(Request, STATUS_INVALID_DEVICE_REQUEST);
    }
    DecodedListing Listing;
    if (Status Decoded = DecodeListDirectoryRequest(Request, Listing); !Decoded) {
        Problem = Decoded.Error().Message;
        return Refused(Request, Decoded.Error().Status);
    }
    if (!ListingClassKnown(Listing.InformationClass)) {
        return Refused(Request, STATUS_INVALID_INFO_CLASS);
    }
    ListingBuilder Builder(Listing);
    // Every directory but the root starts with "." and "..", numbered 0
    // and 1; the file system numbers its own entries from 0 after them.
    ListDirectoryRequest Own = Listing.Request;
    if (!Roots.IsRoot(Request.Header.Context)) {
        bool More = true;
        if (Listing.Request.Start < 2) {
            FileInformation Directory;
            Directory.Info.Attributes = FILE_ATTRIBUTE_DIRECTORY;
            if (Table.GetFileInformation) {
                FileInformationRequest Query{Listing.Request.Context, Listing.Request.ProcessId};
                if (NTSTATUS Asked = Table.GetFileInformation(Query, Directory);
                    !NT_SUCCESS(Asked)) {
                    return Builder.Answer(Asked, Request.Header.Context);
                }
            }
            // A handle of a file gets no dots: the file system refuses it.
            const bool IsDirectory = (Directory.Info.Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            for (uint32_t Dot = Listing.Request.Start; IsDirectory && Dot < 2 && More; ++Dot) {
                More = Builder.Add(DirectoryEntry{Dot == 0 ? u"." : u"..", Directory.Info});
            }
        }
        if (!More) {
            return Builder.Answer(STATUS_SUCCESS, Request.Header.Context);
        }
        Own.Start = Listing.Request.Start < 2 ? 0 : Listing.Request.Start - 2;
    }
    NTSTATUS Status = Table.ListDirectory(
        Own, [&Builder](const DirectoryEntry& Entry) { return Builder.Add(Entry); });
    return Builder.Answer(Status, Request.Header.Context);
}

Reply ServeFlush(const FileSystem& Table, const RequestView& Request, std::string&, RootHandles&) {
    HandleRequest Handle = DecodeHandleRequest(Request);
    return EncodeCleanupAnswer(Table.Flush(Handle), Handle);
}

// Lock and unlock are one major function: the slot is filled when the file
// system takes both.
Reply ServeLock(const FileSystem& Table, const RequestView& Request, std::string& Problem,
                RootHandles&) {
    DecodedLock Decoded;
    if (Status Read = DecodeLockRecord(Request, Decoded); !Read) {
        Problem = Read.Error().Message;
        return Refused(Request, Read.Error().Status);
    }
    return Refused(Request,
                   Decoded.IsLock ? Table.Lock(Decoded.Lock) : Table.Unlock(Decoded.Unlock));
}

const TypedOperation TypedOperations[] = {
    {IRP_MJ_CREATE, [](const FileSystem& T) { return static_cast<bool>(T.Open); }, ServeOpen},
    {IRP_MJ_READ, [](const FileSystem& T) { return T.Read || T.ReadInPlace; }, ServeRead},
    {IRP_MJ_WRITE, [](const FileSystem& T) { return static_cast<bool>(T.Write); }, ServeWrite},
    {IRP_MJ_CLEANUP, [](const FileSystem& T) { return static_cast<bool>(T.Cleanup); },
     ServeCleanup},
    {IRP_MJ_CLOSE, [](const FileSystem& T) { return static_cast<bool>(T.Close); }, ServeClose},
    {IRP_MJ_QUERY_INFORMATION,
     [](const FileSystem& T) { return static_cast<bool>(T.GetFileInformation); },
     ServeQueryInformation},
    {IRP_MJ_QUERY_VOLUME_INFORMATION,
     [](const FileSystem& T) { return static_cast<bool>(T.QueryVolume); }, ServeQueryVolume},
    {IRP_MJ_QUERY_SECURITY, [](const FileSystem& T) { return static_cast<bool>(T.GetSecurity); },
     ServeQuerySecurity},
    {IRP_MJ_SET_SECURITY, [](const FileSystem& T) { return static_cast<bool>(T.SetSecurity); },
     ServeSetSecurity},
    {IRP_MJ_DIRECTORY_CONTROL,
     [](const FileSystem& T) { return static_cast<bool>(T.ListDirectory); }, ServeListDirectory},
    {IRP_MJ_FLUSH_BUFFERS, [](const FileSystem& T) { return static_cast<bool>(T.Flush); },
     ServeFlush},
    {IRP_MJ_LOCK_CONTROL,
     [](const FileSystem& T) { return static_cast<bool>(T.Lock) && static_cast<bool>(T.Unlock); },
     ServeLock},
    {IRP_MJ_SET_INFORMATION, SetsInformation, ServeSetInformation},
};

const TypedOperation* TypedOperationFor(UCHAR MajorFunction) {
    for (const TypedOperation& Op : TypedOperations) {
        if (Op.MajorFunction == MajorFunction) {
            return &Op;
        }
    }
    return nullptr;
}

} // namespace

bool FileSystemHandler::Implements(UCHAR MajorFunction) const {
    const TypedOperation* Op = TypedOperationFor(MajorFunction);
    return Op != nullptr && Op->Filled(Table);
}

void FileSystemHandler::Report(const RequestView& Request, const std::string& What) const {
    if (Log) {
        Log(MajorFunctionName(Request.Header.MajorFunction) + " request " +
            std::to_string(Request.Header.SerialNumber) + " refused: " + What);
    }
}

std::optional<Reply> FileSystemHandler::Serve(const RequestView& Request, VolumeChannel& Volume) {
    const TypedOperation* Op = TypedOperationFor(Request.Header.MajorFunction);
    if (Op == nullptr || !Op->Filled(Table)) {
        return Refused(Request, STATUS_INVALID_DEVICE_REQUEST);
    }
    std::string Problem;
    std::optional<Reply> R;
    try {
        if (Request.Header.MajorFunction == IRP_MJ_READ && Table.ReadInPlace) {
            R = ServeReadInPlace(Table, Request, Volume, Problem);
        } else {
            R = Op->Serve(Table, Request, Problem, *Roots);
        }
    } catch (const std::bad_alloc&) {
        Problem = "the file system ran out of memory";
        R = Refused(Request, STATUS_INSUFFICIENT_RESOURCES);
    } catch (const std::exception& E) {
        Problem = std::string("the file system's callback threw: ") + E.what();
        R = Refused(Request, STATUS_INTERNAL_ERROR);
    } catch (...) {
        Problem = "the file system's callback threw";
        R = Refused(Request, STATUS_INTERNAL_ERROR);
    }
    if (R && R->Status == STATUS_PENDING) {
        Problem = "the file system answered STATUS_PENDING, which no request may get";
        R = Refused(Request, STATUS_INTERNAL_ERROR);
    }
    if (!Problem.empty()) {
        Report(Request, Problem);
    }
    return R;
}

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
            Reply R = Refused(Request, Fetched.Error().Status);
            R.SerialNumber = Request.Header.SerialNumber;
            R.ToWrite = true;
            return R;
        }
        FullRecord = std::move(Fetched.Value());
        Outcome<std::vector<RequestView>> Views = SplitRequestRecords(FullRecord);
        if (!Views || Views->size() != 1) {
            Report(Request, "the full write record fetched is not one whole record");
            Reply R = Refused(Request, STATUS_INVALID_PARAMETER);
            R.SerialNumber = Request.Header.SerialNumber;
            R.ToWrite = true;
            return R;
        }
        Full = Views->front();
    }

    std::optional<Reply> R = Serve(Full, Volume);
    if (!R || !Request.ExpectsReply()) {
        return std::nullopt;
    }
    R->SerialNumber = Request.Header.SerialNumber;
    R->ToWrite = Full.Header.MajorFunction == IRP_MJ_WRITE;
    return R;
}

void FileSystemHandler::UnmountNotice(std::u16string_view DeviceName) {
    if (Table.UnmountNotice) {
        Table.UnmountNotice(DeviceName);
    }
}

void FileSystemHandler::Mounted(std::shared_ptr<ChangeReporter> Reporter) {
    if (!Table.Mounted) {
        return;
    }
    // The volume is served whatever the callback does; a throw is the
    // author's fault to hear of, not a reason to take the mount down.
    try {
        Table.Mounted(std::move(Reporter));
    } catch (const std::exception& Error) {
        if (Log) {
            Log(std::string("the Mounted callback threw: ") + Error.what());
        }
    } catch (...) {
        if (Log) {
            Log("the Mounted callback threw");
        }
    }
}

} // namespace tarvo::service

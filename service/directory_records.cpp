// Directory query records → ListDirectoryRequest, and the answer laid out
// from the entries the file system yields: each entry that matches the
// handle's pattern is written in the caller's class, 8-byte aligned and
// chained by NextEntryOffset, until the caller's buffer is full. An entry
// that does not fit ends the listing and starts the next one; only when
// not even the first entry fits whole is it sent cut short (its name
// shortened to whole characters, FileNameLength saying what was sent),
// with STATUS_BUFFER_OVERFLOW, so a caller with a small buffer still moves
// on. Entry n of the file system's order carries FileIndex n + 1: the
// index the next listing starts from.
#include <cstring>

#include "service/native_calls.h"
#include "service/operation_records.h"

namespace tarvo::service {

namespace {

// Where the fields of an entry lie in one class; 0 for a field the class
// does not have (no field of interest lies at 0 but NextEntryOffset).
struct EntryLayout {
    ULONG Class;
    size_t NameLength; // FileNameLength
    size_t Name;       // FileName: also the size of the entry without its name
    bool Times;        // times, sizes and attributes at their usual places
    size_t EaSize;
    size_t FileId;
    size_t FileIdBytes; // 8, or 16 for the 128-bit identifiers
};

#define TARVO_LAYOUT(Class, Record, Times, Ea, Id, IdBytes)                                        \
    EntryLayout {                                                                                  \
        Class, offsetof(Record, FileNameLength), offsetof(Record, FileName), Times, Ea, Id,        \
            IdBytes                                                                                \
    }

const EntryLayout Layouts[] = {
    TARVO_LAYOUT(FileDirectoryInformation, FILE_DIRECTORY_INFORMATION, true, 0, 0, 0),
    TARVO_LAYOUT(FileFullDirectoryInformation, FILE_FULL_DIR_INFORMATION, true,
                 offsetof(FILE_FULL_DIR_INFORMATION, EaSize), 0, 0),
    TARVO_LAYOUT(FileBothDirectoryInformation, FILE_BOTH_DIR_INFORMATION, true,
                 offsetof(FILE_BOTH_DIR_INFORMATION, EaSize), 0, 0),
    TARVO_LAYOUT(FileNamesInformation, FILE_NAMES_INFORMATION, false, 0, 0, 0),
    TARVO_LAYOUT(FileIdBothDirectoryInformation, FILE_ID_BOTH_DIR_INFORMATION, true,
                 offsetof(FILE_ID_BOTH_DIR_INFORMATION, EaSize),
                 offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileId), 8),
    TARVO_LAYOUT(FileIdFullDirectoryInformation, FILE_ID_FULL_DIR_INFORMATION, true,
                 offsetof(FILE_ID_FULL_DIR_INFORMATION, EaSize),
                 offsetof(FILE_ID_FULL_DIR_INFORMATION, FileId), 8),
    TARVO_LAYOUT(FileIdExtdDirectoryInformation, FILE_ID_EXTD_DIR_INFORMATION, true,
                 offsetof(FILE_ID_EXTD_DIR_INFORMATION, EaSize),
                 offsetof(FILE_ID_EXTD_DIR_INFORMATION, FileId), 16),
    TARVO_LAYOUT(FileIdExtdBothDirectoryInformation, FILE_ID_EXTD_BOTH_DIR_INFORMATION, true,
                 offsetof(FILE_ID_EXTD_BOTH_DIR_INFORMATION, EaSize),
                 offsetof(FILE_ID_EXTD_BOTH_DIR_INFORMATION, FileId), 16),
};

#undef TARVO_LAYOUT

const EntryLayout* LayoutOf(ULONG Class) {
    for (const EntryLayout& L : Layouts) {
        if (L.Class == Class) {
            return &L;
        }
    }
    return nullptr;
}

template <typename T> void Put(UCHAR* At, T Value) {
    std::memcpy(At, &Value, sizeof(Value));
}

size_t AlignUp8(size_t Offset) {
    return (Offset + 7) & ~size_t{7};
}

// A pattern that every name matches.
bool MatchesEverything(std::u16string_view Pattern) {
    return Pattern.empty() || Pattern == u"*";
}

bool NameMatches(const std::u16string& Pattern, std::u16string_view Name) {
    return MatchesEverything(Pattern) || native::NameInExpression(Pattern, Name);
}

// Writes the fixed part of an entry and NameBytes of its name at At.
void WriteEntry(UCHAR* At, const EntryLayout& L, uint32_t FileIndex, const DirectoryEntry& E,
                size_t NameBytes) {
    Put<ULONG>(At + 4, FileIndex);
    if (L.Times) {
        Put<uint64_t>(At + offsetof(FILE_DIRECTORY_INFORMATION, CreationTime), E.Info.CreationTime);
        Put<uint64_t>(At + offsetof(FILE_DIRECTORY_INFORMATION, LastAccessTime),
                      E.Info.LastAccessTime);
        Put<uint64_t>(At + offsetof(FILE_DIRECTORY_INFORMATION, LastWriteTime),
                      E.Info.LastWriteTime);
        Put<uint64_t>(At + offsetof(FILE_DIRECTORY_INFORMATION, ChangeTime), E.Info.ChangeTime);
        Put<uint64_t>(At + offsetof(FILE_DIRECTORY_INFORMATION, EndOfFile), E.Info.FileSize);
        Put<uint64_t>(At + offsetof(FILE_DIRECTORY_INFORMATION, AllocationSize),
                      E.Info.AllocationSize);
        ULONG Attributes = E.Info.Attributes != 0 ? E.Info.Attributes : FILE_ATTRIBUTE_NORMAL;
        Put<ULONG>(At + offsetof(FILE_DIRECTORY_INFORMATION, FileAttributes), Attributes);
    }
    if (L.FileId != 0) {
        Put<uint64_t>(At + L.FileId, E.Info.IndexNumber); // the rest of a 128-bit id stays 0
    }
    Put<ULONG>(At + L.NameLength, static_cast<ULONG>(NameBytes));
    std::memcpy(At + L.Name, E.Name.data(), NameBytes);
}

} // namespace

bool ListingClassKnown(ULONG InformationClass) {
    return LayoutOf(InformationClass) != nullptr;
}

Status DecodeListDirectoryRequest(const RequestView& Record, DecodedListing& Out) {
    DIRECTORY_REQUEST_PAYLOAD Payload;
    std::memcpy(&Payload, Record.Payload().data(), sizeof(Payload));
    Out.InformationClass = Payload.FileInformationClass;
    Out.BufferLength = Payload.BufferLength;
    Out.SingleEntry = (Record.Header.Flags & SL_RETURN_SINGLE_ENTRY) != 0;
    Out.Request.Context = Record.Header.Context;
    Out.Request.Start = Payload.FileIndex;
    Out.Request.ProcessId = Record.Header.ProcessId;
    uint64_t PatternStart = uint64_t{TARVO_DIRECTORY_PATTERN_OFFSET} + Payload.SearchPatternOffset;
    uint64_t PatternEnd = PatternStart + Payload.SearchPatternLength;
    if ((Payload.SearchPatternLength & 1) != 0 || PatternEnd > Record.Bytes.size()) {
        return Failure{STATUS_INVALID_PARAMETER,
                       "the search pattern (" + std::to_string(Payload.SearchPatternLength) +
                           " bytes at record offset " + std::to_string(PatternStart) +
                           ") is not whole characters within its record of " +
                           std::to_string(Record.Bytes.size()) + " bytes"};
    }
    Out.Pattern.resize(Payload.SearchPatternLength / 2);
    std::memcpy(Out.Pattern.data(), Record.Bytes.data() + PatternStart,
                Payload.SearchPatternLength);
    // Matching without case wants the expression upcased.
    for (char16_t& C : Out.Pattern) {
        C = native::UpcaseCharacter(C);
    }
    Out.Request.Pattern = Out.Pattern;
    return Done{};
}

ListingBuilder::ListingBuilder(const DecodedListing& Listing)
    : Listing(Listing), Position(Listing.Request.Start) {
    Bytes.reserve(Listing.BufferLength);
}

bool ListingBuilder::Add(const DirectoryEntry& Entry) {
    if (Full) {
        return false;
    }
    const EntryLayout& L = *LayoutOf(Listing.InformationClass);
    if (!NameMatches(Listing.Pattern, Entry.Name)) {
        Position++;
        return true;
    }
    size_t NameBytes = Entry.Name.size() * sizeof(char16_t);
    size_t At = Taken == 0 ? 0 : AlignUp8(Bytes.size());
    size_t Limit = Listing.BufferLength;
    if (At + L.Name + NameBytes > Limit) {
        Full = true;
        if (Limit < L.Name) {
            TooSmall = true; // not even an entry without its name fits
            return false;
        }
        if (Taken != 0) {
            return false; // the next listing starts with this entry
        }
        // Not even one whole entry fits: as much of its name as does.
        NameBytes = (Limit - L.Name) & ~size_t{1};
        Partial = true;
    }
    Bytes.resize(At + L.Name + NameBytes, 0);
    if (Taken != 0) {
        Put<ULONG>(Bytes.data() + LastEntry, static_cast<ULONG>(At - LastEntry));
    }
    Position++;
    WriteEntry(Bytes.data() + At, L, Position, Entry, NameBytes);
    LastEntry = At;
    Taken++;
    if (Listing.SingleEntry) {
        Full = true;
    }
    return !Full;
}

Reply ListingBuilder::Answer(NTSTATUS Status, uint64_t Context) const {
    Reply R;
    R.Context = Context;
    R.Result = Position;
    if (!NT_SUCCESS(Status)) {
        // The driver keeps the index of every answer: a failure leaves the
        // handle where it was.
        R.Status = Status;
        R.Result = Listing.Request.Start;
        return R;
    }
    if (TooSmall) {
        R.Status = STATUS_INFO_LENGTH_MISMATCH;
        R.Result = Listing.Request.Start;
        return R;
    }
    if (Taken == 0) {
        // Nothing to show: from the start, no name matched; later, the
        // listing has come to its end.
        R.Status = Listing.Request.Start == 0 ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES;
        return R;
    }
    R.Status = Partial ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    R.Data = Bytes;
    return R;
}

} // namespace tarvo::service

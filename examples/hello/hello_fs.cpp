// hello's operations. There is nothing to keep per handle, so the context
// only tells the root (1) from the file (2), and cleanup and close have
// nothing to free.
#include "hello_fs.h"

#include <algorithm>
#include <string_view>

namespace hello {
namespace {

constexpr uint64_t RootContext = 1;
constexpr uint64_t FileContext = 2;
// What the one file holds.
constexpr std::string_view Text = "Hello, world\n";

// What an open may ask of a read-only volume.
constexpr uint32_t ReadOnlyAccess = FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA |
                                    READ_CONTROL | SYNCHRONIZE | FILE_EXECUTE;

// What the root (RootContext) or the file (FileContext) is.
tarvo::FileInfo InfoOf(uint64_t Context) {
    const bool Root = Context == RootContext;
    tarvo::FileInfo Info;
    Info.IndexNumber = Context;
    Info.Attributes =
        Root ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
    Info.FileSize = Root ? 0 : Text.size();
    Info.AllocationSize = Root ? 0 : 4096;
    return Info;
}

NTSTATUS Open(const tarvo::OpenRequest& Request, tarvo::OpenAnswer& Answer) {
    const bool Root = Request.FileName == u"\\";
    const bool File = Request.FileName == FileName;
    if (Request.OpenTargetDirectory || Request.HasOption(FILE_DELETE_ON_CLOSE) ||
        (Request.DesiredAccess & ~ReadOnlyAccess) != 0) {
        return STATUS_MEDIA_WRITE_PROTECTED;
    }
    if (!Root && !File) {
        // Nothing but the one file exists, and nothing can be created.
        bool Creates = Request.Disposition != FILE_OPEN && Request.Disposition != FILE_OVERWRITE;
        return Creates ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (Request.Disposition != FILE_OPEN && Request.Disposition != FILE_OPEN_IF) {
        return Request.Disposition == FILE_CREATE ? STATUS_OBJECT_NAME_COLLISION
                                                  : STATUS_MEDIA_WRITE_PROTECTED;
    }
    if (Root && Request.HasOption(FILE_NON_DIRECTORY_FILE)) {
        return STATUS_FILE_IS_A_DIRECTORY;
    }
    if (File && Request.HasOption(FILE_DIRECTORY_FILE)) {
        return STATUS_NOT_A_DIRECTORY;
    }
    Answer.Outcome = FILE_OPENED;
    Answer.Directory = Root;
    Answer.Context = Root ? RootContext : FileContext;
    Answer.Info = InfoOf(Answer.Context);
    return STATUS_SUCCESS;
}

NTSTATUS Read(const tarvo::ReadRequest& Request, std::span<uint8_t> Data,
              tarvo::ReadAnswer& Answer) {
    if (Request.Context != FileContext) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (static_cast<uint64_t>(Request.Offset) >= Text.size()) {
        return STATUS_END_OF_FILE;
    }
    const size_t Count = std::min<size_t>(Request.Length, Text.size() - Request.Offset);
    std::copy_n(Text.begin() + Request.Offset, Count, Data.begin());
    Answer.BytesRead = static_cast<uint32_t>(Count);
    return STATUS_SUCCESS;
}

} // namespace

tarvo::FileSystem FileSystem() {
    tarvo::FileSystem Table;
    Table.Open = Open;
    Table.Read = Read;
    Table.GetFileInformation = [](const tarvo::FileInformationRequest& Request,
                                  tarvo::FileInformation& Answer) {
        Answer.Info = InfoOf(Request.Context);
        return STATUS_SUCCESS;
    };
    Table.Cleanup = [](const tarvo::HandleRequest&) { return STATUS_SUCCESS; };
    Table.Close = [](const tarvo::HandleRequest&) {};
    return Table;
}

} // namespace hello

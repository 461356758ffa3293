// The FILE_RENAME_INFORMATION record an application builds for a rename
// (or, laid out alike, the FILE_LINK_INFORMATION of a hard link), for the
// tests that send one.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/information.h"

namespace tarvo::testing {

// Name in FileName, with room for a terminating NUL that FileNameLength
// leaves out; FileNameLength is ClaimedLength when that is not 0.
inline std::vector<UCHAR> RenameRecord(std::u16string_view Name, bool Replace = false,
                                       HANDLE Root = nullptr, ULONG ClaimedLength = 0) {
    std::vector<UCHAR> Bytes(offsetof(FILE_RENAME_INFORMATION, FileName) + Name.size() * 2 + 2);
    auto* Info = reinterpret_cast<PFILE_RENAME_INFORMATION>(Bytes.data());
    Info->ReplaceIfExists = Replace;
    Info->RootDirectory = Root;
    Info->FileNameLength = ClaimedLength != 0 ? ClaimedLength : (ULONG)(Name.size() * 2);
    std::memcpy(Info->FileName, Name.data(), Name.size() * 2);
    return Bytes;
}

} // namespace tarvo::testing

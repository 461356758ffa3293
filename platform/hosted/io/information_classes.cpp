// The I/O manager's rules for the information classes of file queries and
// directory queries: which classes a call accepts, the fixed record a
// caller's buffer must hold at least (STATUS_INFO_LENGTH_MISMATCH below it,
// before the file system sees anything) and the access the handle needs.
#include "internal.h"

namespace hosted::io::internal {

namespace {

// Sizes of records the platform headers do not carry (the I/O manager only
// needs their lengths).
constexpr ULONG PipeInformationSize = 8;
// These lengths are plain literals in bytes with nothing to check them against a header. Too small
// a value would let a short buffer through to the file system, too large a value would refuse a
// valid one.
constexpr ULONG PipeLocalInformationSize = 40;
constexpr ULONG PipeRemoteInformationSize = 16;
constexpr ULONG MailslotQueryInformationSize = 24;
constexpr ULONG CompressionInformationSize = 16;
constexpr ULONG LinksInformationSize = 32;
constexpr ULONG ProcessIdsUsingFileSize = 16;
constexpr ULONG IsRemoteDeviceSize = 1;
constexpr ULONG NumaNodeSize = 2;
constexpr ULONG StandardLinkSize = 12;
constexpr ULONG RemoteProtocolSize = 116;
constexpr ULONG VolumeNameSize = 8;
constexpr ULONG IdInformationSize = 24;
constexpr ULONG StatInformationSize = 72;
constexpr ULONG StatLxInformationSize = 96;
constexpr ULONG CaseSensitiveSize = 4;
// From here on the sizes serve DirectoryClassMinimum alone; QueryFileClassRule has no case for
// their classes.
constexpr ULONG ObjectIdInformationSize = 72;
constexpr ULONG ReparsePointInformationSize = 16;
constexpr ULONG IdGlobalTxDirInformationSize = 96;

} // namespace

// Fills Rule only when it returns true; on false the caller's Rule keeps its old contents, so the
// result must be tested first. Each initializer gives MinimumLength, then Access. Both are plain
// integers, so swapped values would still compile. FileBasicInformation, for example, yields 40
// bytes and FILE_READ_ATTRIBUTES, while FileStandardInformation yields 24 bytes and 0.
bool QueryFileClassRule(FILE_INFORMATION_CLASS Class, ClassRule* Rule) {
    // The one right this table ever asks for; an Access of 0 means the class itself demands no
    // particular right of the handle.
    constexpr ACCESS_MASK Attributes = FILE_READ_ATTRIBUTES;
    switch (Class) {
    case FileBasicInformation:
        *Rule = {sizeof(FILE_BASIC_INFORMATION), Attributes};
        return true;
    case FileStandardInformation:
        *Rule = {sizeof(FILE_STANDARD_INFORMATION), 0};
        return true;
    case FileInternalInformation:
        *Rule = {sizeof(FILE_INTERNAL_INFORMATION), 0};
        return true;
    case FileEaInformation:
        *Rule = {sizeof(FILE_EA_INFORMATION), 0};
        return true;
    case FileAccessInformation:
        *Rule = {sizeof(FILE_ACCESS_INFORMATION), 0};
        return true;
    // The four name classes share one record: a length field and the start of a name of variable
    // size. Meeting the minimum therefore doesn't mean that the whole name fits.
    case FileNameInformation:
    case FileAlternateNameInformation:
    case FileNormalizedNameInformation:
    case FileNetworkPhysicalNameInformation:
        *Rule = {sizeof(FILE_NAME_INFORMATION), 0};
        return true;
    case FilePositionInformation:
        *Rule = {sizeof(FILE_POSITION_INFORMATION), 0};
        return true;
    case FileModeInformation:
        *Rule = {sizeof(FILE_MODE_INFORMATION), 0};
        return true;
    case FileAlignmentInformation:
        *Rule = {sizeof(FILE_ALIGNMENT_INFORMATION), 0};
        return true;
    // The combined record includes the basic information, so it needs the same right as
    // FileBasicInformation; otherwise a handle refused there could read the same data here.
    case FileAllInformation:
        *Rule = {sizeof(FILE_ALL_INFORMATION), Attributes};
        return true;
    case FileStreamInformation:
        *Rule = {sizeof(FILE_STREAM_INFORMATION), 0};
        return true;
    case FilePipeInformation:
        *Rule = {PipeInformationSize, Attributes};
        return true;
    case FilePipeLocalInformation:
        *Rule = {PipeLocalInformationSize, Attributes};
        return true;
    case FilePipeRemoteInformation:
        *Rule = {PipeRemoteInformationSize, Attributes};
        return true;
    case FileMailslotQueryInformation:
        *Rule = {MailslotQueryInformationSize, 0};
        return true;
    case FileCompressionInformation:
        *Rule = {CompressionInformationSize, 0};
        return true;
    case FileNetworkOpenInformation:
        *Rule = {sizeof(FILE_NETWORK_OPEN_INFORMATION), Attributes};
        return true;
    case FileAttributeTagInformation:
        *Rule = {sizeof(FILE_ATTRIBUTE_TAG_INFORMATION), Attributes};
        return true;
    case FileHardLinkInformation:
        *Rule = {LinksInformationSize, 0};
        return true;
    case FileProcessIdsUsingFileInformation:
        *Rule = {ProcessIdsUsingFileSize, Attributes};
        return true;
    // With a minimum of 1, only an empty buffer is too short.
    case FileIsRemoteDeviceInformation:
        *Rule = {IsRemoteDeviceSize, 0};
        return true;
    case FileNumaNodeInformation:
        *Rule = {NumaNodeSize, 0};
        return true;
    case FileStandardLinkInformation:
        *Rule = {StandardLinkSize, 0};
        return true;
    case FileRemoteProtocolInformation:
        *Rule = {RemoteProtocolSize, 0};
        return true;
    case FileVolumeNameInformation:
        *Rule = {VolumeNameSize, 0};
        return true;
    case FileIdInformation:
        *Rule = {IdInformationSize, 0};
        return true;
    case FileStatInformation:
        *Rule = {StatInformationSize, Attributes};
        return true;
    // The minimum is larger than for FileStatInformation: a 72-byte buffer is enough there but
    // falls short of the 96 needed here.
    case FileStatLxInformation:
        *Rule = {StatLxInformationSize, Attributes};
        return true;
    case FileCaseSensitiveInformation:
        *Rule = {CaseSensitiveSize, Attributes};
        return true;
    // FileObjectIdInformation and FileReparsePointInformation also end up here, although
    // DirectoryClassMinimum accepts both.
    default:
        return false; // set-only, directory or unknown classes
    }
}

// The result 0 marks a refused class and can't be mistaken for a size, since every accepted class
// has a nonzero record. Callers must test for 0 before comparing lengths: no unsigned length is
// below 0, so a refused class would otherwise pass the check.
ULONG DirectoryClassMinimum(FILE_INFORMATION_CLASS Class) {
    switch (Class) {
    // The entry records end in a one-character name array, so sizeof covers the fixed fields, the
    // first character and padding. FILE_NAMES_INFORMATION, for example, has 12 bytes of fields and
    // 2 of name, rounded up to 16. An entry with a longer name needs more than this minimum.
    case FileDirectoryInformation:
        return sizeof(FILE_DIRECTORY_INFORMATION);
    case FileFullDirectoryInformation:
        return sizeof(FILE_FULL_DIR_INFORMATION);
    case FileBothDirectoryInformation:
        return sizeof(FILE_BOTH_DIR_INFORMATION);
    case FileNamesInformation:
        return sizeof(FILE_NAMES_INFORMATION);
    case FileIdBothDirectoryInformation:
        return sizeof(FILE_ID_BOTH_DIR_INFORMATION);
    case FileIdFullDirectoryInformation:
        return sizeof(FILE_ID_FULL_DIR_INFORMATION);
    case FileIdExtdDirectoryInformation:
        return sizeof(FILE_ID_EXTD_DIR_INFORMATION);
    case FileIdExtdBothDirectoryInformation:
        return sizeof(FILE_ID_EXTD_BOTH_DIR_INFORMATION);
    case FileObjectIdInformation:
        return ObjectIdInformationSize;
    case FileReparsePointInformation:
        return ReparsePointInformationSize;
    case FileIdGlobalTxDirectoryInformation:
        return IdGlobalTxDirInformationSize;
    default:
        return 0;
    }
}

} // namespace hosted::io::internal

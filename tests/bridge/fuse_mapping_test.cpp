// What the FUSE bridge translates between the volume and Linux programs:
// statuses to errno values, a file's facts to its stat, times both ways,
// chmod's bits to attributes and which names a Windows path can hold. A
// wrong entry here is a program told the wrong thing (a missing file as
// EIO, a read-only file as writable, a time off by centuries).
#include "tarvo/fuse_mapping.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/io.h"

namespace tarvo::cli::fuse {
namespace {

TEST(FuseMappingTest, StatusesBecomeTheErrnoLinuxProgramsExpect) {
    struct Case {
        NTSTATUS Status;
        int Errno;
    };
    const Case Cases[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
        {STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
        {STATUS_DELETE_PENDING, ENOENT},
        {STATUS_OBJECT_NAME_COLLISION, EEXIST},
        {STATUS_ACCESS_DENIED, EACCES},
        {STATUS_CANNOT_DELETE, EACCES},
        {STATUS_MEDIA_WRITE_PROTECTED, EROFS},
        {STATUS_NOT_A_DIRECTORY, ENOTDIR},
        {STATUS_FILE_IS_A_DIRECTORY, EISDIR},
        {STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
        {STATUS_SHARING_VIOLATION, EBUSY},
        {STATUS_LOCK_NOT_GRANTED, EAGAIN},
        {STATUS_FILE_LOCK_CONFLICT, EAGAIN},
        {STATUS_NOT_SAME_DEVICE, EXDEV},
        {STATUS_OBJECT_NAME_INVALID, EINVAL},
        {STATUS_DISK_FULL, ENOSPC},
        {STATUS_INSUFFICIENT_RESOURCES, ENOMEM},
        // The kernel stops asking for an operation answered ENOSYS.
        {STATUS_INVALID_DEVICE_REQUEST, ENOSYS},
        {STATUS_INVALID_INFO_CLASS, ENOSYS},
        {STATUS_IO_TIMEOUT, ETIMEDOUT},
        {STATUS_CANCELLED, EINTR},
        {STATUS_UNSUCCESSFUL, EIO},
        {STATUS_INTERNAL_ERROR, EIO},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(ErrnoFromStatus(C.Status), C.Errno) << std::hex << C.Status;
    }
}

TEST(FuseMappingTest, TimesCrossBetween1601And1970Exactly) {
    // 2021-01-01 00:00:00.1234567 UTC.
    const int64_t FileTime = 132539328001234567LL;
    const timespec Time = TimespecFromFileTime(FileTime);
    EXPECT_EQ(Time.tv_sec, 1609459200);
    EXPECT_EQ(Time.tv_nsec, 123456700);
    int64_t Back = 0;
    ASSERT_TRUE(FileTimeFromTimespec(Time, Back));
    EXPECT_EQ(Back, FileTime);

    // Unknown (0) and before 1970 show as the epoch.
    EXPECT_EQ(TimespecFromFileTime(0).tv_sec, 0);
    EXPECT_EQ(TimespecFromFileTime(1).tv_sec, 0);
    // The epoch itself is a real time, not "unchanged" (0) to a set.
    ASSERT_TRUE(FileTimeFromTimespec(timespec{0, 0}, Back));
    EXPECT_EQ(Back, 116444736000000000LL);
    // Before 1970 and malformed times are refused.
    EXPECT_FALSE(FileTimeFromTimespec(timespec{-1, 0}, Back));
    EXPECT_FALSE(FileTimeFromTimespec(timespec{0, 1000000000L}, Back));
}

TEST(FuseMappingTest, FactsBecomeTheStatAProgramSees) {
    struct Case {
        const char* What;
        FileFacts Facts;
        mode_t Mode;
        nlink_t Links;
        off_t Size;
        ino_t Ino;
    };
    FileFacts File;
    File.Attributes = FILE_ATTRIBUTE_ARCHIVE;
    File.EndOfFile = 5000;
    File.AllocationSize = 8192;
    File.NumberOfLinks = 2;
    File.IndexNumber = 77;
    FileFacts ReadOnly = File;
    ReadOnly.Attributes |= FILE_ATTRIBUTE_READONLY;
    FileFacts Directory;
    Directory.Attributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY;
    Directory.Directory = true;
    Directory.EndOfFile = 4096; // a directory's size means nothing to Linux programs
    Directory.NumberOfLinks = 3;
    FileFacts NoId = File;
    NoId.IndexNumber = 0;
    NoId.NumberOfLinks = 0;
    const Case Cases[] = {
        {"file", File, S_IFREG | 0644, 2, 5000, 77},
        {"read-only file", ReadOnly, S_IFREG | 0444, 2, 5000, 77},
        {"read-only directory", Directory, S_IFDIR | 0755, 1, 0, 9},
        {"no file id, no link count", NoId, S_IFREG | 0644, 1, 5000, 9},
    };
    for (const Case& C : Cases) {
        struct stat St = StatFromFacts(C.Facts, 9, 1000, 1001);
        EXPECT_EQ(St.st_mode, C.Mode) << C.What;
        EXPECT_EQ(St.st_nlink, C.Links) << C.What;
        EXPECT_EQ(St.st_size, C.Size) << C.What;
        EXPECT_EQ(St.st_ino, C.Ino) << C.What;
        EXPECT_EQ(St.st_uid, 1000u) << C.What;
        EXPECT_EQ(St.st_gid, 1001u) << C.What;
    }
    EXPECT_EQ(StatFromFacts(File, 9, 0, 0).st_blocks, 16);
}

TEST(FuseMappingTest, StatTimesComeFromTheirOwnFacts) {
    FileFacts Facts;
    Facts.LastAccessTime = 116444736000000000LL + 10 * 10000000LL;
    Facts.LastWriteTime = 116444736000000000LL + 20 * 10000000LL;
    Facts.ChangeTime = 116444736000000000LL + 30 * 10000000LL;
    struct stat St = StatFromFacts(Facts, 1, 0, 0);
    EXPECT_EQ(St.st_atim.tv_sec, 10);
    EXPECT_EQ(St.st_mtim.tv_sec, 20);
    EXPECT_EQ(St.st_ctim.tv_sec, 30);
    // A file system that keeps no change time: the last write stands in.
    Facts.ChangeTime = 0;
    EXPECT_EQ(StatFromFacts(Facts, 1, 0, 0).st_ctim.tv_sec, 20);
}

TEST(FuseMappingTest, ChmodsWriteBitsAreTheReadOnlyAttribute) {
    struct Case {
        uint32_t Attributes;
        mode_t Mode;
        uint32_t Result;
    };
    const Case Cases[] = {
        {FILE_ATTRIBUTE_ARCHIVE, 0444, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
        {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, 0600, FILE_ATTRIBUTE_ARCHIVE},
        {FILE_ATTRIBUTE_READONLY, 0200, FILE_ATTRIBUTE_NORMAL}, // never 0 ("unchanged")
        {FILE_ATTRIBUTE_NORMAL, 0644, FILE_ATTRIBUTE_NORMAL},
        {FILE_ATTRIBUTE_NORMAL, 0, FILE_ATTRIBUTE_READONLY},
        {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY, 0755, FILE_ATTRIBUTE_HIDDEN},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(AttributesForMode(C.Attributes, C.Mode), C.Result)
            << std::hex << C.Attributes << " " << std::oct << C.Mode;
    }
}

TEST(FuseMappingTest, OnlyNamesAWindowsPathCanHoldPass) {
    // DEL (0x7f) is a Windows name character; only those below 0x20 are not.
    const char* Good[] = {"a.txt",   "with space", "\xc3\xbcn\xc3\xaf", ".hidden", "...",
                          "a-b_c~1", "\x7f"};
    const char* Bad[] = {"",     ".",     "..",  "a\\b", "c:d", "x*",
                         "why?", "\"q\"", "<in", "out>", "p|q", "tab\there"};
    for (const char* Name : Good) {
        EXPECT_TRUE(ValidName(Name)) << Name;
    }
    for (const char* Name : Bad) {
        EXPECT_FALSE(ValidName(Name)) << Name;
    }
}

} // namespace
} // namespace tarvo::cli::fuse

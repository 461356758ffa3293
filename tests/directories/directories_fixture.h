// Fixture of directory listings and watches on a real mount at M:, on top
// of the read and write fixture (memfs through the library, or the
// scripted service): the application lists with NtQueryDirectoryFileEx and
// watches with NtNotifyChangeDirectoryFile as any program does; what it
// gets back is read out of the entries by their chain and class layout.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "hosted/user.h"
#include "readwrite/readwrite_fixture.h"

namespace tarvo_directories_test {

// What one listing call came back with, the entries read by their chain.
struct ListResult {
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    ULONG_PTR Information = 0;
    std::vector<std::u16string> Names;
    std::vector<ULONG> FileIndexes;
    std::vector<ULONG> Attributes; // 0 for the names-only class
    std::vector<LONGLONG> Sizes;   // end of file; 0 for the names-only class
};

// Where a class keeps an entry's name length and name.
inline void NameFieldsOf(FILE_INFORMATION_CLASS Class, size_t* NameLength, size_t* Name) {
    switch (Class) {
    case FileNamesInformation:
        *NameLength = offsetof(FILE_NAMES_INFORMATION, FileNameLength);
        *Name = offsetof(FILE_NAMES_INFORMATION, FileName);
        return;
    case FileFullDirectoryInformation:
        *Name = offsetof(FILE_FULL_DIR_INFORMATION, FileName);
        break;
    case FileBothDirectoryInformation:
        *Name = offsetof(FILE_BOTH_DIR_INFORMATION, FileName);
        break;
    case FileIdBothDirectoryInformation:
        *Name = offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName);
        break;
    case FileIdFullDirectoryInformation:
        *Name = offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName);
        break;
    case FileIdExtdDirectoryInformation:
        *Name = offsetof(FILE_ID_EXTD_DIR_INFORMATION, FileName);
        break;
    case FileIdExtdBothDirectoryInformation:
        *Name = offsetof(FILE_ID_EXTD_BOTH_DIR_INFORMATION, FileName);
        break;
    default:
        *Name = offsetof(FILE_DIRECTORY_INFORMATION, FileName);
        break;
    }
    *NameLength = offsetof(FILE_DIRECTORY_INFORMATION, FileNameLength);
}

template <typename T> T FieldAt(const UCHAR* Bytes, size_t Offset) {
    T Value;
    std::memcpy(&Value, Bytes + Offset, sizeof(Value));
    return Value;
}

// Reads the entries of an answer of Length bytes; a chain that leaves the
// answer fails the test.
inline void ReadEntries(FILE_INFORMATION_CLASS Class, const UCHAR* Bytes, size_t Length,
                        ListResult& Out) {
    size_t NameLength = 0, Name = 0;
    NameFieldsOf(Class, &NameLength, &Name);
    size_t Offset = 0;
    while (Length != 0) {
        ASSERT_LE(Offset + Name, Length) << "an entry's fixed part leaves the answer";
        ULONG Bytes16 = FieldAt<ULONG>(Bytes, Offset + NameLength);
        ASSERT_LE(Offset + Name + Bytes16, Length) << "an entry's name leaves the answer";
        std::u16string Text(Bytes16 / 2, u'\0');
        std::memcpy(Text.data(), Bytes + Offset + Name, Bytes16);
        Out.Names.push_back(Text);
        Out.FileIndexes.push_back(FieldAt<ULONG>(Bytes, Offset + 4));
        if (Class != FileNamesInformation) {
            Out.Attributes.push_back(FieldAt<ULONG>(
                Bytes, Offset + offsetof(FILE_DIRECTORY_INFORMATION, FileAttributes)));
            Out.Sizes.push_back(
                FieldAt<LONGLONG>(Bytes, Offset + offsetof(FILE_DIRECTORY_INFORMATION, EndOfFile)));
        }
        ULONG Next = FieldAt<ULONG>(Bytes, Offset);
        if (Next == 0) {
            break;
        }
        ASSERT_EQ(Next % 8, 0u) << "entries start 8-byte aligned";
        Offset += Next;
    }
}

struct ListArgs {
    FILE_INFORMATION_CLASS Class = FileDirectoryInformation;
    const char16_t* Pattern = nullptr; // none
    ULONG Flags = 0;                   // SL_RESTART_SCAN, SL_RETURN_SINGLE_ENTRY, ...
    ULONG BufferLength = 4096;
};

class DirectoriesTest : public tarvo_readwrite_test::ReadWriteTest {
  protected:
    // The application's handles close (their cleanups reach the service),
    // the volume is unmounted, then the verifier has its say.
    void TearDown() override {
        {
            hosted::ps::Attach As(App);
            for (HANDLE Handle : AppHandles) {
                NtClose(Handle);
            }
        }
        AppHandles.clear();
        if (Unmounted) {
            // the test unmounted the volume itself
        } else if (Served) {
            EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
        } else if (Scripted.Mounted()) {
            EXPECT_EQ(UnmountScripted(), STATUS_SUCCESS);
        }
        ReadWriteTest::TearDown();
    }

    // A directory opened for listing (created with FILE_CREATE).
    HANDLE OpenDirectory(const std::u16string& Path, ULONG Disposition = FILE_OPEN,
                         ULONG Options = FILE_SYNCHRONOUS_IO_NONALERT) {
        tarvo_files_test::OpenArgs Args;
        Args.Disposition = Disposition;
        Args.Options = Options | FILE_DIRECTORY_FILE;
        Args.Access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
        tarvo_files_test::AppOpen Open = OpenFile(Path, Args);
        EXPECT_EQ(Open.Status, STATUS_SUCCESS) << "open of the directory";
        return Open.Handle;
    }

    ListResult List(HANDLE Directory, const ListArgs& Args = {}) {
        hosted::ps::Attach As(App);
        std::vector<UCHAR> Buffer(Args.BufferLength, 0xCC);
        IO_STATUS_BLOCK IoStatus{};
        std::u16string Text = Args.Pattern != nullptr ? Args.Pattern : u"";
        UNICODE_STRING Pattern = tarvo_mount_test::Counted(Text);
        ListResult R;
        R.Status = NtQueryDirectoryFileEx(Directory, nullptr, nullptr, nullptr, &IoStatus,
                                          Buffer.data(), Args.BufferLength, Args.Class, Args.Flags,
                                          Args.Pattern != nullptr ? &Pattern : nullptr);
        if (R.Status == STATUS_PENDING) {
            NtWaitForSingleObject(Directory, FALSE, nullptr);
            R.Status = IoStatus.Status;
        }
        R.Information = IoStatus.Information;
        if (NT_SUCCESS(R.Status) || R.Status == STATUS_BUFFER_OVERFLOW) {
            EXPECT_LE(R.Information, Args.BufferLength);
            ReadEntries(Args.Class, Buffer.data(), R.Information, R);
        }
        return R;
    }

    // Every name of a directory, listed to its end with the given buffer.
    std::vector<std::u16string> ListAll(HANDLE Directory, ListArgs Args = {}) {
        std::vector<std::u16string> All;
        for (int Round = 0; Round < 100000; ++Round) {
            ListResult R = List(Directory, Args);
            Args.Flags &= ~SL_RESTART_SCAN;
            if (R.Status == STATUS_NO_MORE_FILES || R.Status == STATUS_NO_SUCH_FILE) {
                break;
            }
            EXPECT_EQ(R.Status, STATUS_SUCCESS);
            if (!NT_SUCCESS(R.Status)) {
                break;
            }
            All.insert(All.end(), R.Names.begin(), R.Names.end());
        }
        return All;
    }

    // A watch of a directory opened without synchronous I/O: the call
    // returns STATUS_PENDING and the handle is signalled when it completes.
    struct Watch {
        HANDLE Directory = nullptr;
        NTSTATUS Started = STATUS_UNSUCCESSFUL;
        IO_STATUS_BLOCK IoStatus{};
        std::vector<UCHAR> Buffer;
    };
    std::unique_ptr<Watch> StartWatch(HANDLE Directory, ULONG Filter, bool Tree = false,
                                      ULONG Length = 1024) {
        auto W = std::make_unique<Watch>();
        W->Directory = Directory;
        W->Buffer.assign(Length, 0);
        W->IoStatus.Status = STATUS_PENDING; // until the completion writes it
        hosted::ps::Attach As(App);
        W->Started =
            NtNotifyChangeDirectoryFile(Directory, nullptr, nullptr, nullptr, &W->IoStatus,
                                        W->Buffer.data(), Length, Filter, Tree ? TRUE : FALSE);
        return W;
    }
    // TRUE once the watch has completed (its status block written).
    bool Completed(Watch& W) {
        hosted::ps::Attach As(App);
        LARGE_INTEGER Now{};
        NtWaitForSingleObject(W.Directory, FALSE, &Now); // runs the completion if due
        return __atomic_load_n(&W.IoStatus.Status, __ATOMIC_ACQUIRE) != STATUS_PENDING;
    }
    // Waits for the watch to complete; its status.
    NTSTATUS Finish(Watch& W) {
        hosted::ps::Attach As(App);
        NtWaitForSingleObject(W.Directory, FALSE, nullptr);
        return __atomic_load_n(&W.IoStatus.Status, __ATOMIC_ACQUIRE);
    }
    // A file or directory created through the volume (and its handle
    // closed); the open's status.
    NTSTATUS CreateThroughVolume(const std::u16string& Path, bool Directory = false) {
        tarvo_files_test::OpenArgs Args;
        Args.Disposition = FILE_CREATE;
        Args.Options = FILE_SYNCHRONOUS_IO_NONALERT |
                       (Directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE);
        tarvo_files_test::AppOpen Open = OpenFile(Path, Args);
        if (NT_SUCCESS(Open.Status)) {
            CloseFile(Open.Handle);
        }
        return Open.Status;
    }
    // A file deleted through the volume (opened with FILE_DELETE_ON_CLOSE
    // and closed); the open's status.
    NTSTATUS DeleteThroughVolume(const std::u16string& Path) {
        tarvo_files_test::OpenArgs Args;
        Args.Options =
            FILE_SYNCHRONOUS_IO_NONALERT | FILE_DELETE_ON_CLOSE | FILE_NON_DIRECTORY_FILE;
        Args.Access = FILE_GENERIC_READ | DELETE;
        tarvo_files_test::AppOpen Open = OpenFile(Path, Args);
        if (NT_SUCCESS(Open.Status)) {
            CloseFile(Open.Handle);
        }
        return Open.Status;
    }

    // The changes a completed watch carries: action and name.
    static std::vector<std::pair<ULONG, std::u16string>> Changes(const Watch& W) {
        std::vector<std::pair<ULONG, std::u16string>> Out;
        size_t Offset = 0;
        const UCHAR* Bytes = W.Buffer.data();
        while (W.IoStatus.Information != 0 && Offset + 12 <= W.IoStatus.Information) {
            ULONG Next = FieldAt<ULONG>(Bytes, Offset);
            ULONG Action = FieldAt<ULONG>(Bytes, Offset + 4);
            ULONG Length = FieldAt<ULONG>(Bytes, Offset + 8);
            std::u16string Name(Length / 2, u'\0');
            std::memcpy(Name.data(), Bytes + Offset + 12, Length);
            Out.emplace_back(Action, Name);
            if (Next == 0) {
                break;
            }
            Offset += Next;
        }
        return Out;
    }

    // The directory query records the scripted service received.
    std::vector<std::vector<UCHAR>> ListingRecords() {
        return ReceivedRecords(IRP_MJ_DIRECTORY_CONTROL);
    }
    static DIRECTORY_REQUEST_PAYLOAD ListingPayload(const std::vector<UCHAR>& Record) {
        DIRECTORY_REQUEST_PAYLOAD P;
        std::memcpy(&P, Record.data() + TARVO_REQUEST_HEADER_SIZE, sizeof(P));
        return P;
    }
    static std::u16string PatternOf(const std::vector<UCHAR>& Record) {
        DIRECTORY_REQUEST_PAYLOAD P = ListingPayload(Record);
        std::u16string Text(P.SearchPatternLength / 2, u'\0');
        std::memcpy(Text.data(), Record.data() + TARVO_DIRECTORY_PATTERN_OFFSET,
                    P.SearchPatternLength);
        return Text;
    }

    bool Unmounted = false; // the test unmounted the volume itself
};

} // namespace tarvo_directories_test

// Fixture of reads and writes on a real mount at M:, on top of the files
// fixture (hosted kernel, driver, application process, scripted service):
// either the scripted service answers, so a test says what the service
// replies and reads what it received, or memfs serves the volume through
// the library's typed callbacks, so data really goes round. The
// application reads and writes through NtReadFile and NtWriteFile as any
// program does. TearDown closes the application's handles, stops memfs (an
// armed keepalive unmounts a volume the test left mounted) and ends with
// the files fixture's teardown and the verifier check.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "files/files_mount_fixture.h"
#include "hosted/sections.h"
#include "service/file_system.h"
#include "recording/recorded_memfs.h"
#include "platform/information.h"
#include "service/service.h"

namespace tarvo_readwrite_test {

using MemFs = tarvo::recording::RecordedMemFs;

// What an application's read or write came back with.
struct Transfer {
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    ULONG_PTR Information = 0;
};

inline std::vector<UCHAR> Pattern(size_t Size, unsigned Seed = 1) {
    std::vector<UCHAR> Bytes(Size);
    uint32_t X = Seed * 2654435761u + 1;
    for (UCHAR& B : Bytes) {
        X = X * 1103515245u + 12345u;
        B = static_cast<UCHAR>(X >> 16);
    }
    return Bytes;
}

// Offsets as the caller passes them for the two markers.
inline LARGE_INTEGER Marker(ULONG LowPart) {
    LARGE_INTEGER Offset;
    Offset.u.LowPart = LowPart;
    Offset.u.HighPart = -1;
    return Offset;
}

class ReadWriteTest : public tarvo_files_test::FilesMountTest {
  protected:
    void TearDown() override {
        {
            hosted::ps::Attach As(App);
            for (void* Base : Views) {
                NtUnmapViewOfSection(NtCurrentProcess(), Base);
            }
            for (HANDLE Section : Sections) {
                NtClose(Section);
            }
            for (HANDLE Handle : AppHandles) {
                NtClose(Handle);
            }
        }
        AppHandles.clear();
        Views.clear();
        Sections.clear();
        if (Served) {
            // A volume still mounted goes with the keepalive's close, whose
            // unmount waits on the clock.
            WithClock([&] { Served->Stop(); });
        }
        Served.reset();
        Handler.reset();
        FilesMountTest::TearDown();
    }

    // Mounts M: served by memfs with Threads workers and waits until a
    // worker waits. Settings are the library's (its keepalive armed unless
    // they say otherwise), acting for the service process unless they name
    // another.
    void MountMemfs(unsigned Threads = 2, std::vector<std::string> Flags = {},
                    tarvo::service::ServiceSettings Settings = {}) {
        MountTable(Fs.Table(), Threads, std::move(Flags), std::move(Settings));
    }
    // The same for a table of the test's own (memfs's, with a callback
    // changed, for example).
    void MountTable(tarvo::FileSystem Table, unsigned Threads = 2,
                    std::vector<std::string> Flags = {},
                    tarvo::service::ServiceSettings Settings = {}) {
        Handler = std::make_unique<tarvo::service::FileSystemHandler>(std::move(Table));
        tarvo::service::MountOptions O;
        O.MountPoint = u"M";
        O.Flags = std::move(Flags);
        O.Threads = Threads;
        O.BaseGuid = tarvo_mount_test::TestBaseGuid;
        if (Settings.Process == nullptr) {
            Settings.Process = Service;
        }
        const bool Keepalive = Settings.Keepalive;
        hosted::ps::Attach As(Settings.Process);
        auto Got = tarvo::service::Service::Mount(O, *Handler, std::move(Settings));
        ASSERT_TRUE(Got) << Got.Error().Message;
        Served = std::move(Got.Value());
        tarvo_mount_test::StartOutcome Mount;
        std::u16string Name = Served->Volume().DeviceName;
        std::memcpy(Mount.Result.DeviceName, Name.c_str(), (Name.size() + 1) * 2);
        Dcb = DcbOf(Mount);
        ASSERT_NE(Dcb, nullptr);
        Vcb = Dcb->Vcb;
        Volume = Vcb->DeviceObject;
        if (!Keepalive) {
            // What the arm records, so that a request memfs leaves
            // unanswered times out without unmounting, as on a mount
            // whose keepalive is armed.
            Vcb->IsKeepaliveActive = TRUE;
        }
        ASSERT_TRUE(Served->WaitUntilWaiting());
    }
    NTSTATUS UnmountMemfs() {
        hosted::ps::Attach As(Service);
        NTSTATUS Status = Served->Unmount();
        return Status;
    }

    // A file opened (created when missing) for reading and writing.
    HANDLE OpenReadWrite(const std::u16string& Path, ULONG Options = FILE_SYNCHRONOUS_IO_NONALERT,
                         ACCESS_MASK Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE) {
        tarvo_files_test::OpenArgs Args;
        Args.Disposition = FILE_OPEN_IF;
        Args.Options = Options | FILE_NON_DIRECTORY_FILE;
        Args.Access = Access;
        tarvo_files_test::AppOpen Open = OpenFile(Path, Args);
        EXPECT_EQ(Open.Status, STATUS_SUCCESS) << "open of the test file";
        return Open.Handle;
    }

    Transfer ReadAt(HANDLE Handle, void* Buffer, ULONG Length, const LARGE_INTEGER* Offset) {
        hosted::ps::Attach As(App);
        IO_STATUS_BLOCK IoStatus{};
        LARGE_INTEGER At{};
        if (Offset != nullptr) {
            At = *Offset;
        }
        Transfer T;
        T.Status = NtReadFile(Handle, nullptr, nullptr, nullptr, &IoStatus, Buffer, Length,
                              Offset != nullptr ? &At : nullptr, nullptr);
        T.Information = IoStatus.Information;
        return T;
    }
    Transfer WriteAt(HANDLE Handle, const void* Buffer, ULONG Length, const LARGE_INTEGER* Offset) {
        hosted::ps::Attach As(App);
        IO_STATUS_BLOCK IoStatus{};
        LARGE_INTEGER At{};
        if (Offset != nullptr) {
            At = *Offset;
        }
        Transfer T;
        T.Status =
            NtWriteFile(Handle, nullptr, nullptr, nullptr, &IoStatus, const_cast<void*>(Buffer),
                        Length, Offset != nullptr ? &At : nullptr, nullptr);
        T.Information = IoStatus.Information;
        return T;
    }
    // The application's NtSetInformationFile of Class on Handle.
    NTSTATUS SetInformation(HANDLE Handle, const void* Record, ULONG Length,
                            FILE_INFORMATION_CLASS Class) {
        hosted::ps::Attach As(App);
        IO_STATUS_BLOCK IoStatus{};
        return NtSetInformationFile(Handle, &IoStatus, const_cast<void*>(Record), Length, Class);
    }
    // A new end of file: cuts the file or extends it with zeros.
    NTSTATUS SetEndOfFile(HANDLE Handle, LONGLONG Size) {
        FILE_END_OF_FILE_INFORMATION Info{};
        Info.EndOfFile.QuadPart = Size;
        return SetInformation(Handle, &Info, sizeof(Info), FileEndOfFileInformation);
    }
    Transfer Read(HANDLE Handle, std::vector<UCHAR>& Buffer, LONGLONG Offset) {
        LARGE_INTEGER At;
        At.QuadPart = Offset;
        return ReadAt(Handle, Buffer.data(), (ULONG)Buffer.size(), &At);
    }
    Transfer Write(HANDLE Handle, const std::vector<UCHAR>& Data, LONGLONG Offset) {
        LARGE_INTEGER At;
        At.QuadPart = Offset;
        return WriteAt(Handle, Data.data(), (ULONG)Data.size(), &At);
    }

    // A section of the file behind File and a view of all of it, in the
    // application's process, as a program maps a file; nullptr when either
    // fails (the test has failed then). TearDown unmaps and closes what is
    // left.
    UCHAR* MapFile(HANDLE File, ULONG Protection, SIZE_T* Size = nullptr) {
        hosted::ps::Attach As(App);
        HANDLE Section = nullptr;
        NTSTATUS Status = NtCreateSection(&Section, SECTION_ALL_ACCESS, nullptr, nullptr,
                                          Protection, SEC_COMMIT, File);
        EXPECT_EQ(Status, STATUS_SUCCESS) << "section of the test file";
        if (!NT_SUCCESS(Status)) {
            return nullptr;
        }
        Sections.push_back(Section);
        PVOID Base = nullptr;
        SIZE_T ViewSize = 0;
        Status = NtMapViewOfSection(Section, NtCurrentProcess(), &Base, 0, 0, nullptr, &ViewSize,
                                    ViewUnmap, 0, Protection);
        EXPECT_EQ(Status, STATUS_SUCCESS) << "view of the test file";
        if (!NT_SUCCESS(Status)) {
            return nullptr;
        }
        Views.push_back(Base);
        if (Size != nullptr) {
            *Size = ViewSize;
        }
        return static_cast<UCHAR*>(Base);
    }
    // Unmaps a view of MapFile (its dirty pages go back) and closes the
    // sections made so far.
    NTSTATUS Unmap(void* Base) {
        hosted::ps::Attach As(App);
        Views.erase(std::remove(Views.begin(), Views.end(), Base), Views.end());
        NTSTATUS Status = NtUnmapViewOfSection(NtCurrentProcess(), Base);
        for (HANDLE Section : Sections) {
            NtClose(Section);
        }
        Sections.clear();
        return Status;
    }
    // NtFlushVirtualMemory of Length bytes (0: the whole view) at Base.
    NTSTATUS FlushView(void* Base, SIZE_T Length) {
        hosted::ps::Attach As(App);
        PVOID At = Base;
        SIZE_T Size = Length;
        IO_STATUS_BLOCK IoStatus{};
        return NtFlushVirtualMemory(NtCurrentProcess(), &At, &Size, &IoStatus);
    }
    // What the memory manager holds of the file behind Handle.
    hosted::mm::FileState MappedState(HANDLE Handle) {
        return hosted::mm::Describe(FileObjectOf(Handle)->SectionObjectPointer);
    }

    // The read and write records the scripted service received.
    std::vector<std::vector<UCHAR>> ReceivedRecords(UCHAR Major) {
        std::vector<std::vector<UCHAR>> Found;
        for (auto& Bytes : Scripted.Received()) {
            if (Bytes.size() >= sizeof(EVENT_REQUEST) && Bytes[16] == Major) {
                Found.push_back(Bytes);
            }
        }
        return Found;
    }
    static READ_REQUEST_PAYLOAD ReadPayload(const std::vector<UCHAR>& Record) {
        READ_REQUEST_PAYLOAD P;
        std::memcpy(&P, Record.data() + TARVO_REQUEST_HEADER_SIZE, sizeof(P));
        return P;
    }
    static WRITE_REQUEST_PAYLOAD WritePayload(const std::vector<UCHAR>& Record) {
        WRITE_REQUEST_PAYLOAD P;
        std::memcpy(&P, Record.data() + TARVO_REQUEST_HEADER_SIZE, sizeof(P));
        return P;
    }
    static EVENT_REQUEST HeaderOf(const std::vector<UCHAR>& Record) {
        EVENT_REQUEST H;
        std::memcpy(&H, Record.data(), sizeof(H));
        return H;
    }

    MemFs Fs;
    std::unique_ptr<tarvo::service::FileSystemHandler> Handler;
    std::unique_ptr<tarvo::service::Service> Served;
    std::vector<HANDLE> Sections; // of MapFile, in the application's process
    std::vector<void*> Views;     // of MapFile, still mapped
};

} // namespace tarvo_readwrite_test

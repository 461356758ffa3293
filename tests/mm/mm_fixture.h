// Fixture of the memory manager's tests: the open tests' booted kernel,
// test file system and application process, with files of known bytes,
// sections and views made as the application, and a look at the file's
// section state and at the paging I/O the file system received.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "hosted/clock.h"
#include "hosted/sections.h"
#include "open/open_fixture.h"

// Gives a test both sides of a mapping: the application's calls and the file system's record of
// them. The helpers for sections, views, flushes, reads and writes attach to App for the length of
// the call, because handles and views belong to a process. They return the raw status so a test
// can expect a failure, while the OrFail forms record one and carry on, possibly with a null
// result. SectionsOf finds a file's section pointers, StateOf describes them, and Paging picks the
// paging I/O out of the file system's log.
class MappedTest : public OpenTest {
  protected:
    static std::vector<UCHAR> Pattern(size_t Length, UCHAR Seed = 1) {
        std::vector<UCHAR> bytes(Length);
        for (size_t i = 0; i < Length; ++i) {
            // The page number i / 4096 is added because 7 * 4096 is a multiple of 256, so without
            // it every page would hold the same bytes. With seed 1, byte 0 is 1 and byte 4096 is
            // 2.
            bytes[i] = static_cast<UCHAR>(Seed + i * 7 + i / 4096);
        }
        return bytes;
    }

    // Opens Name (made when new) with its bytes set to Bytes.
    HANDLE OpenFile(const std::u16string& Name, const std::vector<UCHAR>& Bytes,
                    ACCESS_MASK Access = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE) {
        OpenArgs a;
        a.Name = u"\\Device\\TestFs\\" + Name;
        a.Access = Access;
        a.Disposition = FILE_OPEN_IF;
        a.Options = FILE_SYNCHRONOUS_IO_NONALERT;
        HANDLE h = OpenOrFail(a);
        // The contents are set after the open, since the open is what creates a new file.
        testfs::SetContents(u"\\" + Name, Bytes);
        return h;
    }
    // Another open of a file that exists.
    HANDLE Reopen(const std::u16string& Name, ACCESS_MASK Access,
                  ULONG Options = FILE_SYNCHRONOUS_IO_NONALERT) {
        OpenArgs a;
        a.Name = u"\\Device\\TestFs\\" + Name;
        a.Access = Access;
        a.Options = Options;
        return OpenOrFail(a);
    }

    NTSTATUS Section(HANDLE File, ULONG Protection, HANDLE* Out, LONGLONG MaximumSize = 0,
                     ACCESS_MASK Access = SECTION_ALL_ACCESS, ULONG Attributes = SEC_COMMIT) {
        hosted::ps::Attach as(App);
        LARGE_INTEGER size;
        size.QuadPart = MaximumSize;
        *Out = nullptr;
        // A MaximumSize of 0 becomes a null pointer, meaning the file's own size. Other values,
        // negative ones included, are passed on for the kernel to judge.
        return NtCreateSection(Out, Access, nullptr, MaximumSize != 0 ? &size : nullptr, Protection,
                               Attributes, File);
    }
    HANDLE SectionOrFail(HANDLE File, ULONG Protection, LONGLONG MaximumSize = 0) {
        HANDLE s = nullptr;
        // EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a
        // value.
        EXPECT_EQ(Section(File, Protection, &s, MaximumSize), STATUS_SUCCESS);
        return s;
    }

    NTSTATUS Map(HANDLE Section, ULONG Protection, UCHAR** Base, SIZE_T* Size = nullptr,
                 LONGLONG Offset = 0, SIZE_T Length = 0) {
        hosted::ps::Attach as(App);
        // A null base lets the system choose the address, and it is also what a test gets back
        // when the mapping fails.
        PVOID base = nullptr;
        // The size goes both ways: in, the length wanted, with 0 for the rest of the section; out,
        // the view's size in whole pages.
        SIZE_T size = Length;
        LARGE_INTEGER offset;
        offset.QuadPart = Offset;
        NTSTATUS status = NtMapViewOfSection(Section, NtCurrentProcess(), &base, 0, 0, &offset,
                                             &size, ViewUnmap, 0, Protection);
        *Base = static_cast<UCHAR*>(base);
        if (Size != nullptr) {
            *Size = size;
        }
        return status;
    }
    UCHAR* MapOrFail(HANDLE Section, ULONG Protection, LONGLONG Offset = 0, SIZE_T Length = 0) {
        UCHAR* base = nullptr;
        EXPECT_EQ(Map(Section, Protection, &base, nullptr, Offset, Length), STATUS_SUCCESS);
        return base;
    }
    NTSTATUS Unmap(void* Base) {
        hosted::ps::Attach as(App);
        return NtUnmapViewOfSection(NtCurrentProcess(), Base);
    }
    NTSTATUS Flush(void* Base, SIZE_T Length, IO_STATUS_BLOCK* Iosb = nullptr) {
        hosted::ps::Attach as(App);
        // The call takes the base and size by address and may round them to pages, so it works on
        // copies.
        PVOID base = Base;
        SIZE_T size = Length;
        IO_STATUS_BLOCK local{};
        return NtFlushVirtualMemory(NtCurrentProcess(), &base, &size,
                                    Iosb != nullptr ? Iosb : &local);
    }

    NTSTATUS Read(HANDLE File, void* Buffer, ULONG Length, LONGLONG Offset,
                  IO_STATUS_BLOCK* Iosb = nullptr) {
        hosted::ps::Attach as(App);
        LARGE_INTEGER offset;
        offset.QuadPart = Offset;
        IO_STATUS_BLOCK local{};
        return NtReadFile(File, nullptr, nullptr, nullptr, Iosb != nullptr ? Iosb : &local, Buffer,
                          Length, &offset, nullptr);
    }
    NTSTATUS Write(HANDLE File, const void* Buffer, ULONG Length, LONGLONG Offset) {
        hosted::ps::Attach as(App);
        LARGE_INTEGER offset;
        offset.QuadPart = Offset;
        IO_STATUS_BLOCK iosb{};
        return NtWriteFile(File, nullptr, nullptr, nullptr, &iosb, const_cast<void*>(Buffer),
                           Length, &offset, nullptr);
    }

    static PSECTION_OBJECT_POINTERS SectionsOf(const std::u16string& Name) {
        testfs::State& s = testfs::TheState();
        std::lock_guard guard(s.Lock);
        // The lock covers only the lookup. The pointer returned is good for as long as the file's
        // record lives, and at() throws for a name that is not there.
        return &s.Files.at(u"\\" + Name)->Sections;
    }
    static hosted::mm::FileState StateOf(const std::u16string& Name) {
        return hosted::mm::Describe(SectionsOf(Name));
    }
    // The paging reads or writes seen since the last ClearIos.
    static std::vector<testfs::IoSeen> Paging(UCHAR Major) {
        std::vector<testfs::IoSeen> out;
        for (const testfs::IoSeen& io : testfs::Ios()) {
            // Both tests are needed: the major code alone would also let in reads and writes that
            // came through a handle.
            if (io.Major == Major && (io.IrpFlags & IRP_PAGING_IO)) {
                out.push_back(io);
            }
        }
        return out;
    }
};

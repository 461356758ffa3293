// NtQuerySecurityObject and NtSetSecurityObject on files: the right each
// part of a descriptor needs, a query's buffer too small for the file
// system's answer (STATUS_BUFFER_TOO_SMALL and the length needed), and the
// capture of a set's descriptor, whose malformed forms never reach the
// file system.
#include <algorithm>
#include <cstring>
#include <vector>

#include "hosted/security.h"
#include "info_fs.h"
#include "open_fixture.h"
#include "platform/rtl.h"

namespace {

// Calls the security services as the App process on files of the test file system, then compares
// the status with what that file system recorded. Parse turns a security string into bytes that
// serve both as the file system's answer to a query and as the input of a set. Query and Set make
// the call, and InfoRequests then shows whether it got as far as the file system. A handle's
// access is fixed when OpenWith opens it, so a test of another right needs another open.
class FileSecurityTest : public OpenTest {
  protected:
    void TearDown() override {
        // These are the original allocations. The vectors Parse returned are copies and stay valid
        // without them.
        for (PSECURITY_DESCRIPTOR d : Descriptors) {
            hosted::se::FreeDescriptor(d);
        }
        OpenTest::TearDown();
    }

    // The descriptor of a security string, with its length.
    std::vector<UCHAR> Parse(const char16_t* Text) {
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, Text);
        PSECURITY_DESCRIPTOR d = nullptr;
        ULONG length = 0;
        EXPECT_EQ(hosted::se::DescriptorFromString(&s, &d, &length), STATUS_SUCCESS);
        // The status was checked with EXPECT, which lets the function go on, so a failed parse
        // must be caught here before the pointer is read. The caller then gets an empty vector.
        if (d == nullptr) {
            return {};
        }
        // Ownership passes to the fixture, which frees it in TearDown. The caller gets a copy of
        // exactly length bytes, which it may patch or pad without touching the allocation.
        Descriptors.push_back(d);
        auto* b = static_cast<UCHAR*>(d);
        return std::vector<UCHAR>(b, b + length);
    }

    HANDLE OpenWith(ACCESS_MASK Access) {
        OpenArgs A;
        A.Access = Access;
        return OpenOrFail(A);
    }

    NTSTATUS Query(HANDLE Handle, SECURITY_INFORMATION Information, void* Buffer, ULONG Length,
                   ULONG* Needed) {
        // The attach ends with this function, so just the one call runs as App. The tests rely on
        // it for the UserMode requestor they expect in the record.
        hosted::ps::Attach As(App);
        return NtQuerySecurityObject(Handle, Information, Buffer, Length, Needed);
    }

    NTSTATUS Set(HANDLE Handle, SECURITY_INFORMATION Information, void* Descriptor) {
        hosted::ps::Attach As(App);
        return NtSetSecurityObject(Handle, Information, Descriptor);
    }

    std::vector<PSECURITY_DESCRIPTOR> Descriptors;
};

// An owner, a group and a DACL of two ACEs, but no SACL. The malformed cases below depend on all
// three being present, and on the ACE count being two.
constexpr const char16_t* Full = u"O:BAG:SYD:(A;;GA;;;SY)(A;;GR;;;WD)";

// Each row opens a file with just the access it names. Reading the owner or the DACL takes
// READ_CONTROL, writing the DACL takes WRITE_DAC, and writing the owner or group takes
// WRITE_OWNER. The SACL rows fail whichever of these the handle has, since a SACL needs
// ACCESS_SYSTEM_SECURITY.
TEST_F(FileSecurityTest, EachPartNeedsItsRight) {
    std::vector<UCHAR> descriptor = Parse(Full);
    testfs::TheInfoState().DescriptorAnswer = descriptor;
    struct Case {
        const char* What;
        bool Query;
        SECURITY_INFORMATION Information;
        ACCESS_MASK Access;
        NTSTATUS Expected;
    } cases[] = {
        {"query owner", true, OWNER_SECURITY_INFORMATION, READ_CONTROL, STATUS_SUCCESS},
        {"query DACL without read-control", true, DACL_SECURITY_INFORMATION,
         FILE_READ_DATA | FILE_READ_ATTRIBUTES, STATUS_ACCESS_DENIED},
        {"query SACL with read-control only", true, SACL_SECURITY_INFORMATION, READ_CONTROL,
         STATUS_ACCESS_DENIED},
        {"set DACL", false, DACL_SECURITY_INFORMATION, WRITE_DAC, STATUS_SUCCESS},
        {"set DACL with write-owner only", false, DACL_SECURITY_INFORMATION, WRITE_OWNER,
         STATUS_ACCESS_DENIED},
        {"set owner", false, OWNER_SECURITY_INFORMATION, WRITE_OWNER, STATUS_SUCCESS},
        {"set group with write-DAC only", false, GROUP_SECURITY_INFORMATION, WRITE_DAC,
         STATUS_ACCESS_DENIED},
        {"set SACL with write-DAC and write-owner", false, SACL_SECURITY_INFORMATION,
         WRITE_DAC | WRITE_OWNER, STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Clears the record alone. ResetInfo would also drop the DescriptorAnswer set above, which
        // the query rows still need.
        testfs::TheInfoState().Seen.clear();
        HANDLE handle = OpenWith(c.Access);
        std::vector<UCHAR> buffer(256, 0);
        ULONG needed = 0;
        NTSTATUS status =
            c.Query ? Query(handle, c.Information, buffer.data(), (ULONG)buffer.size(), &needed)
                    : Set(handle, c.Information, descriptor.data());
        EXPECT_EQ(status, c.Expected);
        std::vector<testfs::InfoSeen> seen = testfs::InfoRequests();
        // A refused call must stop before the file system, so it leaves no record, and a granted
        // one leaves exactly one. The row "set group with write-DAC only", for example, expects 0.
        ASSERT_EQ(seen.size(), NT_SUCCESS(c.Expected) ? 1u : 0u);
        if (!seen.empty()) {
            EXPECT_EQ(seen[0].Major, c.Query ? IRP_MJ_QUERY_SECURITY : IRP_MJ_SET_SECURITY);
            EXPECT_EQ(seen[0].SecurityInformation, c.Information);
            EXPECT_EQ(seen[0].RequestorMode, UserMode);
        }
        EXPECT_EQ(Close(handle), STATUS_SUCCESS);
    }
}

TEST_F(FileSecurityTest, AShortBufferLearnsTheLengthNeeded) {
    std::vector<UCHAR> descriptor = Parse(Full);
    testfs::TheInfoState().DescriptorAnswer = descriptor;
    HANDLE handle = OpenWith(READ_CONTROL);
    const SECURITY_INFORMATION all =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    // The fill differs from the first byte of a descriptor, its revision 1, so a copy made in
    // spite of the short length would show in buffer[0].
    std::vector<UCHAR> buffer(descriptor.size(), 0xCC);
    ULONG needed = 0;
    // The file system itself answers STATUS_BUFFER_OVERFLOW with the full length in Information.
    // The caller is to see STATUS_BUFFER_TOO_SMALL and that length in needed.
    EXPECT_EQ(Query(handle, all, buffer.data(), 20, &needed), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, descriptor.size());
    EXPECT_EQ(buffer[0], 0xCC) << "nothing copied";
    // With length 0 the null buffer is no fault: this is how a caller asks for the size alone.
    EXPECT_EQ(Query(handle, all, nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, descriptor.size());
    // The buffer is exactly as long as the descriptor, the smallest length that succeeds.
    EXPECT_EQ(Query(handle, all, buffer.data(), (ULONG)buffer.size(), &needed), STATUS_SUCCESS);
    EXPECT_EQ(needed, descriptor.size());
    EXPECT_EQ(buffer, descriptor);
    // 64 bytes are also too few: the header takes 20, the two SIDs 16 and 12, and the DACL 48, 96
    // in all. The access violation therefore has to come before the length is judged.
    EXPECT_EQ(Query(handle, all, hosted::user::NoAccessAddress(), 64, &needed),
              STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(Close(handle), STATUS_SUCCESS);
}

TEST_F(FileSecurityTest, ASetsDescriptorIsCapturedAndChecked) {
    std::vector<UCHAR> good = Parse(Full);
    std::vector<UCHAR> daclOnly = Parse(u"D:(A;;GA;;;SY)");
    SECURITY_DESCRIPTOR_RELATIVE header;
    // Owner and Dacl in the header are byte offsets from the start of the descriptor, so
    // header.Owner + 1 below is the owner SID's sub-authority count and header.Dacl + 4 the DACL's
    // ACE count.
    memcpy(&header, good.data(), sizeof(header));
    const SECURITY_INFORMATION all =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    // Bytes replace part of a copy of Base, and an empty Bytes leaves it whole. Offset 0 is the
    // revision, 2 the control word, 4 the owner's offset and 16 the DACL's. Writing 0 to the
    // control word's high byte clears SE_SELF_RELATIVE, an owner offset of 4 points into the
    // 20-byte header, and 16 sub-authorities are one more than a SID may have.
    struct Case {
        const char* What;
        const std::vector<UCHAR>* Base;
        size_t Offset; // where Bytes overwrite Base
        std::vector<UCHAR> Bytes;
        SECURITY_INFORMATION Information;
        NTSTATUS Expected;
    } cases[] = {
        {"well formed", &good, 0, {}, all, STATUS_SUCCESS},
        {"another revision", &good, 0, {2}, all, STATUS_UNKNOWN_REVISION},
        {"not self-relative",
         &good,
         2,
         {(UCHAR)header.Control, 0},
         all,
         STATUS_INVALID_SECURITY_DESCR},
        {"owner inside the header", &good, 4, {4, 0, 0, 0}, all, STATUS_INVALID_SECURITY_DESCR},
        {"DACL far outside",
         &good,
         16,
         {0xF0, 0xFF, 0xFF, 0x7F},
         all,
         STATUS_INVALID_SECURITY_DESCR},
        {"owner SID with too many sub-authorities",
         &good,
         header.Owner + 1,
         {16},
         all,
         STATUS_INVALID_SECURITY_DESCR},
        {"more ACEs than the DACL holds",
         &good,
         header.Dacl + 4,
         {9, 0},
         all,
         STATUS_INVALID_SECURITY_DESCR},
        {"an owner set without an owner",
         &daclOnly,
         0,
         {},
         OWNER_SECURITY_INFORMATION,
         STATUS_INVALID_OWNER},
        {"a group set without a group",
         &daclOnly,
         0,
         {},
         GROUP_SECURITY_INFORMATION,
         STATUS_INVALID_PRIMARY_GROUP},
        {"a DACL set without owner or group",
         &daclOnly,
         0,
         {},
         DACL_SECURITY_INFORMATION,
         STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Puts the file system's answer to sets back to STATUS_SUCCESS, so a failing status in a
        // row comes from the checks made before it.
        testfs::ResetInfo();
        HANDLE handle = OpenWith(WRITE_DAC | WRITE_OWNER);
        // The caller's memory goes on past the descriptor, so that a part
        // that claims more than it has reads only zeros.
        std::vector<UCHAR> memory(*c.Base);
        memory.resize(1024, 0);
        std::copy(c.Bytes.begin(), c.Bytes.end(), memory.begin() + (long)c.Offset);
        EXPECT_EQ(Set(handle, c.Information, memory.data()), c.Expected);
        std::vector<testfs::InfoSeen> seen = testfs::InfoRequests();
        if (NT_SUCCESS(c.Expected)) {
            ASSERT_EQ(seen.size(), 1u);
            // The rows that succeed patch nothing, so Base is what was passed. The padding is
            // absent from the record because SetSecurity measures the descriptor itself.
            EXPECT_EQ(seen[0].Descriptor, *c.Base) << "the file system gets the descriptor";
        } else {
            EXPECT_TRUE(seen.empty());
        }
        EXPECT_EQ(Close(handle), STATUS_SUCCESS);
    }
    // The handle has the right that a DACL set needs, which leaves the address as the one thing
    // that can fail. Null is treated like any other unreadable address.
    HANDLE handle = OpenWith(WRITE_DAC);
    EXPECT_EQ(Set(handle, DACL_SECURITY_INFORMATION, hosted::user::NoAccessAddress()),
              STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(Set(handle, DACL_SECURITY_INFORMATION, nullptr), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(Close(handle), STATUS_SUCCESS);
}

} // namespace

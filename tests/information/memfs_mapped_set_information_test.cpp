// Setting information of a file on the volume that an application has
// mapped, served by memfs: a writable section larger than the file makes
// the memory manager extend it (the paging end-of-file set), a new end of
// file below a mapped view is refused without asking the service, and a
// mapped file cannot be deleted; once the view and the section are gone,
// both go through. Every test ends with the verifier check.
#include <cstring>

#include "hosted/user.h"
#include "platform/information.h"
#include "readwrite/readwrite_fixture.h"

namespace tarvo_readwrite_test {
namespace {

class MappedSetInformationTest : public ReadWriteTest {
  protected:
    void TearDown() override {
        if (Served) {
            EXPECT_EQ(UnmountMemfs(), STATUS_SUCCESS);
        }
        ReadWriteTest::TearDown();
    }
    NTSTATUS MarkDeleted(HANDLE Handle) {
        FILE_DISPOSITION_INFORMATION Disposition{TRUE};
        return SetInformation(Handle, &Disposition, sizeof(Disposition),
                              FileDispositionInformation);
    }
    HANDLE Section(HANDLE File, LONGLONG MaximumSize) {
        hosted::ps::Attach As(App);
        LARGE_INTEGER Size;
        Size.QuadPart = MaximumSize;
        HANDLE Out = nullptr;
        EXPECT_EQ(NtCreateSection(&Out, SECTION_ALL_ACCESS, nullptr, &Size, PAGE_READWRITE,
                                  SEC_COMMIT, File),
                  STATUS_SUCCESS);
        return Out;
    }
    UCHAR* Map(HANDLE Section) {
        hosted::ps::Attach As(App);
        PVOID Base = nullptr;
        SIZE_T Size = 0;
        LARGE_INTEGER Offset{};
        EXPECT_EQ(NtMapViewOfSection(Section, NtCurrentProcess(), &Base, 0, 0, &Offset, &Size,
                                     ViewUnmap, 0, PAGE_READWRITE),
                  STATUS_SUCCESS);
        return static_cast<UCHAR*>(Base);
    }
    NTSTATUS Unmap(void* Base) {
        hosted::ps::Attach As(App);
        return NtUnmapViewOfSection(NtCurrentProcess(), Base);
    }
    NTSTATUS CloseSection(HANDLE Section) {
        hosted::ps::Attach As(App);
        return NtClose(Section);
    }
};

TEST_F(MappedSetInformationTest, AMappedFileGrowsForItsSectionAndCannotBeCutOrDeleted) {
    MountMemfs(2);
    ASSERT_TRUE(Fs.Add(u"\\mapped", false));
    HANDLE H = OpenReadWrite(u"\\mapped", FILE_SYNCHRONOUS_IO_NONALERT,
                             FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE);
    ASSERT_EQ(Write(H, Pattern(100), 0).Status, STATUS_SUCCESS);

    // The section is larger than the file: the memory manager extends it.
    HANDLE S = Section(H, 65536);
    ASSERT_NE(S, nullptr);
    EXPECT_EQ(Fs.Find(u"\\mapped")->Info.FileSize, 65536u);
    std::vector<UCHAR> Expected = Pattern(100);
    Expected.resize(65536, 0);
    EXPECT_EQ(Fs.Contents(u"\\mapped"), Expected);

    UCHAR* View = Map(S);
    ASSERT_NE(View, nullptr);
    EXPECT_EQ(std::memcmp(View, Pattern(100).data(), 100), 0);
    const uint64_t SetsBefore = Fs.Stats().InformationSets;
    EXPECT_EQ(SetEndOfFile(H, 0), STATUS_USER_MAPPED_FILE);
    EXPECT_EQ(SetEndOfFile(H, 4096), STATUS_USER_MAPPED_FILE);
    EXPECT_EQ(Fs.Stats().InformationSets, SetsBefore) << "refused without asking memfs";
    EXPECT_EQ(SetEndOfFile(H, 131072), STATUS_SUCCESS) << "growing cuts no view";
    EXPECT_EQ(MarkDeleted(H), STATUS_CANNOT_DELETE);
    EXPECT_FALSE(FileObjectOf(H)->DeletePending);

    EXPECT_EQ(Unmap(View), STATUS_SUCCESS);
    EXPECT_EQ(CloseSection(S), STATUS_SUCCESS);
    EXPECT_EQ(SetEndOfFile(H, 10), STATUS_SUCCESS);
    EXPECT_EQ(Fs.Contents(u"\\mapped"), Pattern(10));
    EXPECT_EQ(MarkDeleted(H), STATUS_SUCCESS);
    EXPECT_EQ(CloseFile(H), STATUS_SUCCESS);
    EXPECT_EQ(Fs.Find(u"\\mapped"), nullptr);
}

} // namespace
} // namespace tarvo_readwrite_test

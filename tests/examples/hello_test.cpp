// hello's open rules, answered by its table directly: the root and the one
// file open for reading, and whatever would create, write or delete is
// refused on the read-only volume.
#include <gtest/gtest.h>

#include "hello_fs.h"

namespace {

// One row of the open table. Directory is compared only when Status is a success, so the refused
// rows carry false there merely to fill the field.
struct OpenCase {
    const char* What;
    std::u16string_view Name;
    uint32_t Disposition;
    uint32_t Options;
    uint32_t Access;
    NTSTATUS Status;
    bool Directory; // on success
};

class HelloOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(HelloOpen, AnswersAsAReadOnlyVolume) {
    const OpenCase& C = GetParam();
    // Each row gets a file system of its own, so no row can depend on a context left by another.
    tarvo::FileSystem Fs = hello::FileSystem();
    tarvo::OpenRequest Request;
    Request.FileName = C.Name;
    Request.Disposition = C.Disposition;
    Request.CreateOptions = C.Options;
    Request.DesiredAccess = C.Access;
    tarvo::OpenAnswer Answer;
    // Fatal on a mismatch: the checks below read Answer, which means nothing if the open ended
    // otherwise than the row expects.
    ASSERT_EQ(Fs.Open(Request, Answer), C.Status) << C.What;
    // A refused open gives no handle, so those rows end here with nothing to clean up or close.
    if (NT_SUCCESS(C.Status)) {
        EXPECT_EQ(Answer.Outcome, static_cast<uint32_t>(FILE_OPENED));
        EXPECT_EQ(Answer.Directory, C.Directory);
        EXPECT_NE(Answer.Context, 0u);
        // The handle is rebuilt from what the open answered, then goes through Cleanup before
        // Close, the order in which a handle is released.
        tarvo::HandleRequest Handle{Answer.Context, Answer.Directory};
        EXPECT_EQ(Fs.Cleanup(Handle), STATUS_SUCCESS);
        Fs.Close(Handle);
    }
}

// Holds no write or delete bit. A row that uses it and still gets STATUS_MEDIA_WRITE_PROTECTED is
// therefore refused for its disposition or options, as with FILE_OVERWRITE_IF, and not for its
// access.
constexpr uint32_t Read = FILE_READ_DATA | SYNCHRONIZE;

// Neighbouring rows differ in one thing, so their statuses show which rule wins. FILE_CREATE on
// the missing \new.txt is write protected, but on the existing \hello.txt it is a name collision,
// so existence counts before the read-only rule there.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelloOpen,
    testing::Values(OpenCase{"the file", u"\\hello.txt", FILE_OPEN, 0, Read, STATUS_SUCCESS, false},
                    OpenCase{"open-if of the file", u"\\hello.txt", FILE_OPEN_IF,
                             FILE_NON_DIRECTORY_FILE, Read, STATUS_SUCCESS, false},
                    OpenCase{"the root", u"\\", FILE_OPEN, FILE_DIRECTORY_FILE,
                             FILE_READ_ATTRIBUTES, STATUS_SUCCESS, true},
                    OpenCase{"a missing name", u"\\other.txt", FILE_OPEN, 0, Read,
                             STATUS_OBJECT_NAME_NOT_FOUND, false},
                    OpenCase{"a name that differs in case", u"\\HELLO.TXT", FILE_OPEN, 0, Read,
                             STATUS_OBJECT_NAME_NOT_FOUND, false},
                    OpenCase{"a create", u"\\new.txt", FILE_CREATE, 0, Read,
                             STATUS_MEDIA_WRITE_PROTECTED, false},
                    OpenCase{"a create over the file", u"\\hello.txt", FILE_CREATE, 0, Read,
                             STATUS_OBJECT_NAME_COLLISION, false},
                    OpenCase{"an overwrite", u"\\hello.txt", FILE_OVERWRITE_IF, 0, Read,
                             STATUS_MEDIA_WRITE_PROTECTED, false},
                    OpenCase{"a supersede", u"\\hello.txt", FILE_SUPERSEDE, 0, Read,
                             STATUS_MEDIA_WRITE_PROTECTED, false},
                    OpenCase{"write access", u"\\hello.txt", FILE_OPEN, 0, FILE_WRITE_DATA,
                             STATUS_MEDIA_WRITE_PROTECTED, false},
                    OpenCase{"delete access", u"\\hello.txt", FILE_OPEN, 0, DELETE,
                             STATUS_MEDIA_WRITE_PROTECTED, false},
                    OpenCase{"delete on close", u"\\hello.txt", FILE_OPEN, FILE_DELETE_ON_CLOSE,
                             Read, STATUS_MEDIA_WRITE_PROTECTED, false},
                    OpenCase{"the file as a directory", u"\\hello.txt", FILE_OPEN,
                             FILE_DIRECTORY_FILE, Read, STATUS_NOT_A_DIRECTORY, false},
                    OpenCase{"the root as a file", u"\\", FILE_OPEN, FILE_NON_DIRECTORY_FILE, Read,
                             STATUS_FILE_IS_A_DIRECTORY, false}));

} // namespace

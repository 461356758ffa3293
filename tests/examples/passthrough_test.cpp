// passthrough over a scratch directory of the host: what each open does to
// the host files, and the names that must never reach outside the
// directory ("..", '/', links on the way or at the end).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "passthrough_fs.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a new host directory and a file system over it. Handles that OpenName gets pile
// up in Open, and a test must call Done before it ends, or TearDown reports them.
class Passthrough : public testing::Test {
  protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters in place.
        char Template[] = "/tmp/tarvo-passthrough-XXXXXX";
        ASSERT_NE(mkdtemp(Template), nullptr);
        Dir = Template;
        std::string Error;
        Fs = passthrough::FileSystem(Dir, Error);
        // A fatal failure in SetUp keeps the test body from running, so the tests may use Fs
        // without checking it for null.
        ASSERT_NE(Fs, nullptr) << Error;
    }
    void TearDown() override {
        EXPECT_TRUE(Open.empty()) << "a test left handles open";
        // The file system goes first, so the directory is removed only once nothing is serving it.
        Fs.reset();
        fs::remove_all(Dir);
    }

    // Opens Name; on success keeps the handle until Done.
    NTSTATUS OpenName(std::u16string_view Name, uint32_t Disposition, uint32_t Options = 0,
                      uint32_t Access = FILE_READ_DATA, tarvo::OpenAnswer* Out = nullptr) {
        tarvo::OpenRequest Request;
        Request.FileName = Name;
        Request.Disposition = Disposition;
        Request.CreateOptions = Options;
        Request.DesiredAccess = Access;
        tarvo::OpenAnswer Answer;
        NTSTATUS Status = Fs->Open(Request, Answer);
        if (NT_SUCCESS(Status)) {
            // Delete on close is taken from the caller's Options and stored with the handle, since
            // Cleanup later receives only this record.
            Open.push_back(
                {Answer.Context, Answer.Directory, (Options & FILE_DELETE_ON_CLOSE) != 0});
        }
        // Copied on a refusal too, so a caller should read it only after a success.
        if (Out != nullptr) {
            *Out = Answer;
        }
        return Status;
    }
    // Cleans up and closes every handle, as the last handles' closes do.
    void Done() {
        // Each handle is cleaned up and closed before the next one, in the order they were opened.
        for (const auto& H : Open) {
            EXPECT_EQ(Fs->Cleanup(H), STATUS_SUCCESS);
            Fs->Close(H);
        }
        // Without this a second Done in the same test would close the same contexts again, and
        // TearDown would find handles left.
        Open.clear();
    }

    std::string Dir;
    std::unique_ptr<tarvo::FileSystem> Fs;
    std::vector<tarvo::HandleRequest> Open;
};

// The steps build on each other: \a.txt must be missing before it is created, and the later
// collision, type and path checks need the a.txt and docs made earlier. Reordering them changes
// the expected statuses.
TEST_F(Passthrough, OpensAndCreatesHostFilesByDisposition) {
    tarvo::OpenAnswer A;
    EXPECT_EQ(OpenName(u"\\", FILE_OPEN, FILE_DIRECTORY_FILE, FILE_READ_DATA, &A), STATUS_SUCCESS);
    EXPECT_TRUE(A.Directory);
    EXPECT_EQ(OpenName(u"\\a.txt", FILE_OPEN), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(OpenName(u"\\a.txt", FILE_CREATE, FILE_NON_DIRECTORY_FILE, FILE_WRITE_DATA, &A),
              STATUS_SUCCESS);
    EXPECT_EQ(A.Outcome, static_cast<uint32_t>(FILE_CREATED));
    EXPECT_TRUE(fs::is_regular_file(Dir + "/a.txt"));
    EXPECT_EQ(OpenName(u"\\a.txt", FILE_CREATE), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(OpenName(u"\\a.txt", FILE_OPEN, FILE_DIRECTORY_FILE), STATUS_NOT_A_DIRECTORY);
    EXPECT_EQ(OpenName(u"\\docs", FILE_CREATE, FILE_DIRECTORY_FILE, FILE_READ_DATA, &A),
              STATUS_SUCCESS);
    EXPECT_TRUE(A.Directory);
    EXPECT_TRUE(fs::is_directory(Dir + "/docs"));
    EXPECT_EQ(OpenName(u"\\docs", FILE_OPEN, FILE_NON_DIRECTORY_FILE), STATUS_FILE_IS_A_DIRECTORY);
    // Overwriting applies to files only: an existing directory under that name is a collision,
    // even though FILE_OVERWRITE_IF would create a missing name.
    EXPECT_EQ(OpenName(u"\\docs", FILE_OVERWRITE_IF), STATUS_OBJECT_NAME_COLLISION);
    // FILE_OPEN_IF succeeds whether or not the name exists, so only the outcome checked next tells
    // that the file was created.
    EXPECT_EQ(OpenName(u"\\docs\\b.txt", FILE_OPEN_IF, 0, FILE_READ_DATA, &A), STATUS_SUCCESS);
    EXPECT_EQ(A.Outcome, static_cast<uint32_t>(FILE_CREATED));
    // A missing parent is a path error, while the missing last part \a.txt above was a name error.
    // The next line gets the same path error because its parent is a file.
    EXPECT_EQ(OpenName(u"\\missing\\b.txt", FILE_OPEN_IF), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(OpenName(u"\\a.txt\\b.txt", FILE_OPEN_IF), STATUS_OBJECT_PATH_NOT_FOUND);

    // An overwrite truncates the host file and says so.
    Done();
    // The temporary stream is destroyed at the end of this statement, so its 9 characters are
    // written and the file closed before the open that expects a FileSize of 9.
    std::ofstream(Dir + "/a.txt") << "some data";
    EXPECT_EQ(OpenName(u"\\a.txt", FILE_OPEN, 0, FILE_READ_DATA, &A), STATUS_SUCCESS);
    EXPECT_EQ(A.Info.FileSize, 9u);
    EXPECT_EQ(OpenName(u"\\a.txt", FILE_OVERWRITE, 0, FILE_WRITE_DATA, &A), STATUS_SUCCESS);
    EXPECT_EQ(A.Outcome, static_cast<uint32_t>(FILE_OVERWRITTEN));
    // Read from the host while the handles are still open, so the truncation must happen during
    // the open and not at cleanup or close.
    EXPECT_EQ(fs::file_size(Dir + "/a.txt"), 0u);
    EXPECT_EQ(OpenName(u"\\a.txt", FILE_SUPERSEDE, 0, FILE_WRITE_DATA, &A), STATUS_SUCCESS);
    EXPECT_EQ(A.Outcome, static_cast<uint32_t>(FILE_SUPERSEDED));
    Done();
}

TEST_F(Passthrough, NamesNeverLeaveTheDirectory) {
    // A sibling of the served directory, under the same parent, so it can be reached only by
    // leaving the directory through a link or a parent step.
    const std::string Outside = Dir + "-outside";
    fs::create_directory(Outside);
    std::ofstream(Outside + "/secret") << "x";
    fs::create_directory_symlink(Outside, Dir + "/link");
    fs::create_symlink(Outside + "/secret", Dir + "/file-link");
    // Three kinds of refusal. Malformed names are invalid whatever exists: \a\..\..\x gets that
    // status although there is no \a, so the name is judged before the path is walked. A link as
    // the last part is access denied, and a link on the way is a path not found.
    struct {
        std::u16string_view Name;
        uint32_t Disposition;
        NTSTATUS Status;
    } Cases[] = {
        {u"\\..", FILE_OPEN, STATUS_OBJECT_NAME_INVALID},
        {u"\\..\\x", FILE_OPEN_IF, STATUS_OBJECT_NAME_INVALID},
        {u"\\.", FILE_OPEN, STATUS_OBJECT_NAME_INVALID},
        {u"\\a\\..\\..\\x", FILE_OPEN_IF, STATUS_OBJECT_NAME_INVALID},
        {u"\\a/b", FILE_OPEN_IF, STATUS_OBJECT_NAME_INVALID},
        {u"\\\\x", FILE_OPEN_IF, STATUS_OBJECT_NAME_INVALID},
        {u"x", FILE_OPEN_IF, STATUS_OBJECT_NAME_INVALID},
        {u"\\link", FILE_OPEN, STATUS_ACCESS_DENIED},
        {u"\\link\\secret", FILE_OPEN, STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\link\\new", FILE_OPEN_IF, STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\file-link", FILE_OPEN, STATUS_ACCESS_DENIED},
        {u"\\file-link", FILE_OVERWRITE_IF, STATUS_ACCESS_DENIED},
    };
    for (const auto& C : Cases) {
        EXPECT_EQ(OpenName(C.Name, C.Disposition), C.Status)
            << std::string(C.Name.begin(), C.Name.end());
    }
    // Nothing is open if every row was refused. If a row wrongly succeeded, this releases its
    // handle, so TearDown does not report a second failure.
    Done();
    // The row \link\new uses FILE_OPEN_IF, which would have created this file had the link been
    // followed.
    EXPECT_FALSE(fs::exists(Outside + "/new"));
    EXPECT_EQ(fs::file_size(Outside + "/secret"), 1u) << "nothing outside was overwritten";
    // TearDown removes only Dir, so the sibling has to be removed here.
    fs::remove_all(Outside);
}

TEST_F(Passthrough, DeleteOnCloseRemovesTheHostFileAtCleanup) {
    EXPECT_EQ(OpenName(u"\\gone.txt", FILE_CREATE, FILE_DELETE_ON_CLOSE, FILE_READ_DATA),
              STATUS_INVALID_PARAMETER)
        << "delete on close needs DELETE access";
    // The same name with FILE_CREATE again: had the refused open above left a file behind, this
    // would be a collision instead of a success.
    EXPECT_EQ(OpenName(u"\\gone.txt", FILE_CREATE, FILE_DELETE_ON_CLOSE, DELETE), STATUS_SUCCESS);
    EXPECT_EQ(OpenName(u"\\gone", FILE_CREATE, FILE_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, DELETE),
              STATUS_SUCCESS);
    // Delete on close must not act at the open: the file stays until Done cleans up its handle.
    EXPECT_TRUE(fs::exists(Dir + "/gone.txt"));
    // The root is refused even with DELETE access, so the served directory itself cannot be
    // removed this way.
    EXPECT_EQ(OpenName(u"\\", FILE_OPEN, FILE_DELETE_ON_CLOSE, DELETE), STATUS_CANNOT_DELETE);
    Done();
    EXPECT_FALSE(fs::exists(Dir + "/gone.txt"));
    EXPECT_FALSE(fs::exists(Dir + "/gone"));
    // A made-up context: Cleanup must answer with a status, while Close has none to give and must
    // simply return.
    tarvo::HandleRequest Unknown{12345};
    EXPECT_EQ(Fs->Cleanup(Unknown), STATUS_INVALID_HANDLE);
    Fs->Close(Unknown); // ignored
}

// Needs no fixture, since no directory is wanted. The caller gets null and a message that names
// the path.
TEST(PassthroughRoot, AMissingDirectorySaysSo) {
    std::string Error;
    EXPECT_EQ(passthrough::FileSystem("/nonexistent/tarvo-dir", Error), nullptr);
    EXPECT_NE(Error.find("cannot open /nonexistent/tarvo-dir as a directory"), std::string::npos)
        << Error;
}

} // namespace

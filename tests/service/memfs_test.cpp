// memfs's tree: paths from the root, names without case, and the table's
// empty slots until the operations arrive.
#include <gtest/gtest.h>

#include "platform/io.h"
#include "service/memfs/memfs.h"

namespace tarvo::memfs {
namespace {

TEST(MemFsTree, PathsResolveWithoutCase) {
    MemFs Fs;
    ASSERT_NE(Fs.Find(u"\\"), nullptr);
    EXPECT_TRUE(Fs.Find(u"\\")->Directory);
    EXPECT_TRUE(Fs.Add(u"\\Docs", true));
    EXPECT_TRUE(Fs.Add(u"\\docs\\Readme.TXT", false));
    const Node* File = Fs.Find(u"\\DOCS\\readme.txt");
    ASSERT_NE(File, nullptr);
    EXPECT_EQ(File->Name, u"Readme.TXT") << "the name keeps its case";
    EXPECT_FALSE(File->Directory);
    EXPECT_EQ(Fs.Find(u"\\docs\\\\readme.txt\\"), File) << "empty components are dropped";
    EXPECT_EQ(Fs.Find(u"\\docs\\missing"), nullptr);
}

TEST(MemFsTree, AddRefusesWhatCannotBe) {
    MemFs Fs;
    ASSERT_TRUE(Fs.Add(u"\\a", true));
    ASSERT_TRUE(Fs.Add(u"\\a\\f", false));
    struct Case {
        const char16_t* Path;
        const char* Why;
    } Cases[] = {
        {u"\\", "the root exists"},           {u"", "no name"},
        {u"\\A", "taken, whatever the case"}, {u"\\missing\\x", "no parent"},
        {u"\\a\\f\\x", "parent is a file"},
    };
    for (const Case& C : Cases) {
        EXPECT_FALSE(Fs.Add(C.Path, false)) << C.Why;
    }
}

TEST(MemFsTable, OnlyCloseIsFilledForNow) {
    MemFs Fs;
    service::FileSystemTable Table = Fs.Table();
    for (UCHAR Major = 0; Major <= IRP_MJ_MAXIMUM_FUNCTION; ++Major) {
        const service::Operation* Slot = service::OperationFor(Table, Major);
        EXPECT_EQ(Slot != nullptr && static_cast<bool>(*Slot), Major == IRP_MJ_CLOSE)
            << service::MajorFunctionName(Major);
    }
}

} // namespace
} // namespace tarvo::memfs

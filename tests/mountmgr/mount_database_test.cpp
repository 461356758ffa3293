// The mount manager's records on their own: which drive letter an arriving
// volume gets, what a point creation, query and deletion does to the links
// of volumes, what a departed volume keeps, and the name forms it accepts.
#include <gtest/gtest.h>

#include <set>

#include "mount_database.h"

namespace hosted::mountmgr {
namespace {

// Only Data1 carries the number, so different numbers give different GUIDs, and a volume name
// built from one can be told apart from another in a comparison.
GUID GuidNumber(ULONG N) {
    GUID G = {};
    G.Data1 = N;
    return G;
}

// A database over a pretend namespace: Names holds the links others made.
struct DatabaseFixture : ::testing::Test {
    // C: is taken from the start, as on a running system, so the first volume that arrives without
    // a suggestion gets D:.
    std::set<std::u16string> Names = {u"\\DosDevices\\C:"};
    // The callback reads Names when the database calls it, not when it is built, so a test can
    // insert links later and the next arrival or creation sees them. It compares without case, and
    // it knows nothing of the links the database itself has given out.
    MountDatabase Db{[this](const std::u16string& Name) {
        for (const std::u16string& N : Names) {
            if (EqualNoCase(N, Name)) {
                return true;
            }
        }
        return false;
    }};
    // Goes up by one with each GUID drawn, so a name that stays the same across two arrivals was
    // kept and not generated again. The fixture is built anew for each test, so counting starts at
    // 1.
    ULONG NextGuid = 1;

    // The one-byte Id is what makes two arrivals the same volume; the device name may differ
    // between them. The result holds the links given on this arrival, with the volume name first,
    // and is empty if the volume is already online.
    std::vector<std::u16string> Arrive(const std::u16string& Device, UCHAR Id,
                                       std::optional<Suggestion> Suggested = std::nullopt) {
        return Db.Arrive(Device, Bytes{Id}, Suggested, [this] { return GuidNumber(NextGuid++); });
    }
    // Passes over the volume name, for which DriveLetterOfLink gives 0, and returns an empty
    // string if no drive letter is among the links. Tests can therefore compare against an empty
    // string for "got no letter".
    static std::u16string Letter(const std::vector<std::u16string>& Links) {
        for (const std::u16string& L : Links) {
            if (DriveLetterOfLink(L) != 0) {
                return L;
            }
        }
        return u"";
    }
};

struct LetterCase {
    // Becomes the last part of the test's name, so it must be unique in the list and made of
    // characters googletest accepts there.
    const char* Name;
    std::vector<std::u16string> Taken; // links in the namespace besides C:
    std::optional<Suggestion> Suggested;
    char16_t Remembered; // letter the volume held at its last arrival, 0 for none
    // Set just before the arrival under test; the earlier arrival that plants Remembered runs with
    // the database's initial setting.
    bool AutoMount;
    std::u16string Expected; // the drive-letter link, "" for none
};

class DriveLetterChoice : public DatabaseFixture,
                          public ::testing::WithParamInterface<LetterCase> {};

TEST_P(DriveLetterChoice, PicksTheExpectedLetter) {
    const LetterCase& C = GetParam();
    // This must come before Taken goes into Names. In OnlyIfNoneUsedWhenRememberedIsTaken, K: is
    // both remembered and taken: with K: already in Names, the first arrival could not get it and
    // the assertion below would fail.
    if (C.Remembered != 0) {
        // An earlier arrival of the same volume that got the letter, then left.
        ASSERT_EQ(Letter(Arrive(u"\\Device\\Disk", 7, Suggestion{DriveLetterLink(C.Remembered)})),
                  DriveLetterLink(C.Remembered));
        // The predicate answers false for whatever device it is asked about, so the volume goes
        // offline. Its record stays, which is how the letter is remembered for the next arrival.
        Db.DepartGone([](const std::u16string&) { return false; });
    }
    Names.insert(C.Taken.begin(), C.Taken.end());
    Db.SetAutoMount(C.AutoMount);
    std::vector<std::u16string> Links = Arrive(u"\\Device\\Disk", 7, C.Suggested);
    // Stops the test here on an empty result, since the next check reads Links[0].
    ASSERT_FALSE(Links.empty());
    EXPECT_TRUE(IsVolumeName(Links[0])) << "the volume name comes first";
    EXPECT_EQ(Letter(Links), C.Expected);
}

// The two suggestions differ only in the flag. With false, M: wins over a remembered K:; with
// true, K: wins and M: is used only when K: is taken.
const Suggestion M{u"\\DosDevices\\M:", false};
const Suggestion MOnlyIfNone{u"\\DosDevices\\M:", true};

INSTANTIATE_TEST_SUITE_P(
    Cases, DriveLetterChoice,
    ::testing::Values(
        LetterCase{"FirstFreeFromD", {}, std::nullopt, 0, true, u"\\DosDevices\\D:"},
        LetterCase{"SkipsTakenLetters",
                   {u"\\DosDevices\\D:", u"\\DosDevices\\E:"},
                   std::nullopt,
                   0,
                   true,
                   u"\\DosDevices\\F:"},
        LetterCase{"SuggestedWhenFree", {}, M, 0, true, u"\\DosDevices\\M:"},
        LetterCase{"SuggestedLowerCase",
                   {},
                   Suggestion{u"\\DosDevices\\m:", false},
                   0,
                   true,
                   u"\\DosDevices\\M:"},
        LetterCase{"SuggestedTakenFallsBackToFirstFree",
                   {u"\\DosDevices\\M:"},
                   M,
                   0,
                   true,
                   u"\\DosDevices\\D:"},
        LetterCase{"SuggestedTakenNoAutoMount", {u"\\DosDevices\\M:"}, M, 0, false, u""},
        LetterCase{"SuggestedHonouredWithoutAutoMount", {}, M, 0, false, u"\\DosDevices\\M:"},
        LetterCase{"NothingWithoutAutoMount", {}, std::nullopt, 0, false, u""},
        LetterCase{"DirectoryIsNoSuggestion",
                   {},
                   Suggestion{u"\\DosDevices\\C:\\mnt\\x", false},
                   0,
                   true,
                   u"\\DosDevices\\D:"},
        LetterCase{"RememberedBeatsOnlyIfNoneSuggestion",
                   {},
                   MOnlyIfNone,
                   u'K',
                   true,
                   u"\\DosDevices\\K:"},
        LetterCase{"PlainSuggestionBeatsRemembered", {}, M, u'K', true, u"\\DosDevices\\M:"},
        LetterCase{"OnlyIfNoneUsedWhenRememberedIsTaken",
                   {u"\\DosDevices\\K:"},
                   MOnlyIfNone,
                   u'K',
                   true,
                   u"\\DosDevices\\M:"},
        LetterCase{
            "RememberedWithoutAutoMount", {}, std::nullopt, u'K', false, u"\\DosDevices\\K:"},
        LetterCase{"AllLettersTaken",
                   [] {
                       std::vector<std::u16string> All;
                       // D: to Z: are added here and C: is in the fixture's Names already. The
                       // expected result is no letter at all, so A: and B: are not handed out even
                       // though they are free.
                       for (char16_t L = u'D'; L <= u'Z'; ++L) {
                           All.push_back(DriveLetterLink(L));
                       }
                       return All;
                   }(),
                   std::nullopt, 0, true, u""}),
    [](const ::testing::TestParamInfo<LetterCase>& Info) { return Info.param.Name; });

// Names holds only C: throughout, so the database must also check the letters it gave out itself.
// The third volume suggests M:, which the second holds, and falls back to the first free letter:
// D: belongs to the first volume, so it gets E:.
TEST_F(DatabaseFixture, LettersOfOtherVolumesAreNotGivenTwice) {
    EXPECT_EQ(Letter(Arrive(u"\\Device\\One", 1)), u"\\DosDevices\\D:");
    EXPECT_EQ(Letter(Arrive(u"\\Device\\Two", 2, M)), u"\\DosDevices\\M:");
    EXPECT_EQ(Letter(Arrive(u"\\Device\\Three", 3, M)), u"\\DosDevices\\E:");
}

// The two points are the volume name and the letter D:. The repeated arrival returns no links and
// adds no points.
TEST_F(DatabaseFixture, SecondArrivalOfAnOnlineVolumeChangesNothing) {
    std::vector<std::u16string> First = Arrive(u"\\Device\\One", 1);
    EXPECT_EQ(First.size(), 2u);
    EXPECT_TRUE(Arrive(u"\\Device\\One", 1).empty());
    EXPECT_EQ(Db.AllPoints().size(), 2u);
}

// The volume returns under another device name but with the same Id, and that is enough to get its
// old name back. While it is away its points are not listed.
TEST_F(DatabaseFixture, ReturningVolumeKeepsItsVolumeName) {
    std::u16string Name = Arrive(u"\\Device\\One", 1)[0];
    Db.DepartGone([](const std::u16string&) { return false; });
    EXPECT_TRUE(Db.AllPoints().empty());
    EXPECT_EQ(Arrive(u"\\Device\\Again", 1)[0], Name);
}

struct CreateCase {
    const char* Name;
    std::u16string Link;
    std::u16string Device;
    CreateOutcome Expected;
};

class CreatePoint : public DatabaseFixture, public ::testing::WithParamInterface<CreateCase> {};

// Automatic letters are off, so the second volume has only its volume name while the first holds
// M: by suggestion. Q: exists only in the namespace, which makes it a name the database did not
// give out but must still refuse.
TEST_P(CreatePoint, Outcome) {
    Db.SetAutoMount(false);
    Arrive(u"\\Device\\One", 1, M);
    Arrive(u"\\Device\\Two", 2);
    Names.insert(u"\\DosDevices\\Q:");
    const CreateCase& C = GetParam();
    EXPECT_EQ(Db.CreatePoint(C.Link, C.Device), C.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreatePoint,
    ::testing::Values(
        CreateCase{"NewLetter", u"\\DosDevices\\X:", u"\\Device\\Two", CreateOutcome::Created},
        CreateCase{"HeldBySameVolume", u"\\DosDevices\\M:", u"\\Device\\One",
                   CreateOutcome::AlreadyHeld},
        CreateCase{"HeldByAnotherVolume", u"\\DosDevices\\M:", u"\\Device\\Two",
                   CreateOutcome::NameInUse},
        CreateCase{"HeldByAnotherDriver", u"\\DosDevices\\Q:", u"\\Device\\Two",
                   CreateOutcome::NameInUse},
        CreateCase{"SystemVolume", u"\\DosDevices\\C:", u"\\Device\\Two", CreateOutcome::NameInUse},
        CreateCase{"UnknownDevice", u"\\DosDevices\\X:", u"\\Device\\Nobody",
                   CreateOutcome::NoSuchVolume}),
    [](const ::testing::TestParamInfo<CreateCase>& Info) { return Info.param.Name; });

TEST_F(DatabaseFixture, DeletingTheLetterKeepsTheVolumeName) {
    Arrive(u"\\Device\\One", 1, M);
    PointCriteria Criteria;
    Criteria.LinkName = u"\\DosDevices\\M:";
    // Both criteria must match, so only the M: link is deleted; the device name alone would also
    // take the volume name.
    Criteria.DeviceName = u"\\Device\\One";
    std::vector<PointRecord> Deleted = Db.Delete(Criteria);
    ASSERT_EQ(Deleted.size(), 1u);
    EXPECT_EQ(Deleted[0].LinkName, u"\\DosDevices\\M:");
    ASSERT_EQ(Db.AllPoints().size(), 1u);
    EXPECT_TRUE(IsVolumeName(Db.AllPoints()[0].LinkName));
    // A deleted letter is not handed back when the volume returns.
    Db.DepartGone([](const std::u16string&) { return false; });
    // With automatic letters on, the returning volume would get D: as the first free letter.
    // Turning them off leaves a remembered letter as the only possible source, so an empty result
    // proves M: was forgotten.
    Db.SetAutoMount(false);
    EXPECT_EQ(Letter(Arrive(u"\\Device\\One", 1)), u"");
}

TEST_F(DatabaseFixture, DeletingByDeviceForgetsTheVolume) {
    std::u16string Name = Arrive(u"\\Device\\One", 1)[0];
    Arrive(u"\\Device\\Two", 2);
    PointCriteria Criteria;
    // Written in another case on purpose: device names match without regard to case. With no link
    // name given, both points of the volume go, and its record with them.
    Criteria.DeviceName = u"\\device\\ONE";
    EXPECT_EQ(Db.Delete(Criteria).size(), 2u);
    EXPECT_EQ(Db.AllPoints().size(), 2u) << "the other volume keeps its points";
    // The forgotten Id is treated as a new volume, so a later GUID is drawn and the name differs
    // from the first.
    EXPECT_NE(Arrive(u"\\Device\\One", 1)[0], Name) << "a forgotten volume gets a new name";
}

TEST_F(DatabaseFixture, QueryMatchesEveryGivenCriterion) {
    Arrive(u"\\Device\\One", 1);
    Arrive(u"\\Device\\Two", 2);
    PointCriteria ById;
    ById.UniqueId = Bytes{2};
    EXPECT_EQ(Db.Query(ById).size(), 2u);
    // The Id belongs to the second volume and the device to the first, so no point meets both.
    // Criteria left empty match everything: two volumes with a name and a letter make four points.
    PointCriteria Mismatch = ById;
    Mismatch.DeviceName = u"\\Device\\One";
    EXPECT_TRUE(Db.Query(Mismatch).empty());
    EXPECT_EQ(Db.Query(PointCriteria{}).size(), 4u);
}

TEST_F(DatabaseFixture, DirectoryPoints) {
    std::u16string Volume = Arrive(u"\\Device\\One", 1)[0];
    using O = MountDatabase::DirectoryOutcome;
    // The target must be the name of a volume the database knows, otherwise nothing is recorded.
    EXPECT_EQ(Db.AddDirectoryPoint(u"\\DosDevices\\C:\\mnt", u"\\??\\Volume{nothing}"),
              O::NoSuchVolume);
    EXPECT_EQ(Db.AddDirectoryPoint(u"\\DosDevices\\C:\\mnt", Volume), O::Done);
    // The same directory in another case, for the same volume, succeeds again without adding a
    // second record, as the count of 1 below shows.
    EXPECT_EQ(Db.AddDirectoryPoint(u"\\DosDevices\\C:\\MNT", Volume), O::Done);
    std::u16string Other = Arrive(u"\\Device\\Two", 2)[0];
    EXPECT_EQ(Db.AddDirectoryPoint(u"\\DosDevices\\C:\\mnt", Other), O::InUse);
    EXPECT_EQ(Db.DirectoryPoints().size(), 1u);
    // Removal needs the directory and its volume to match. The wrong volume leaves the record in
    // place, so the next removal still finds it.
    EXPECT_EQ(Db.RemoveDirectoryPoint(u"\\DosDevices\\C:\\mnt", Other), O::NotFound);
    EXPECT_EQ(Db.RemoveDirectoryPoint(u"\\DosDevices\\C:\\mnt", Volume), O::Done);
    EXPECT_TRUE(Db.DirectoryPoints().empty());
}

TEST(MountNames, DriveLetterLinks) {
    struct Case {
        std::u16string Name;
        char16_t Letter;
    };
    for (const Case& C : std::vector<Case>{{u"\\DosDevices\\E:", u'E'},
                                           {u"\\dosdevices\\e:", u'E'},
                                           {u"\\DosDevices\\E:\\", 0},
                                           {u"\\DosDevices\\E", 0},
                                           {u"\\DosDevices\\1:", 0},
                                           {u"\\??\\E:", 0},
                                           {u"\\DosDevices\\C:\\mnt", 0}}) {
        EXPECT_EQ(DriveLetterOfLink(C.Name), C.Letter) << std::string(C.Name.begin(), C.Name.end());
    }
}

TEST(MountNames, VolumeNames) {
    std::u16string Good =
        VolumeNameFromGuid(GUID{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}});
    // The numeric fields are printed as lower-case hex and the last eight bytes as two digits
    // apiece, so 1 becomes 01; the first two of those bytes form a group of their own.
    EXPECT_EQ(Good, u"\\??\\Volume{12345678-9abc-def0-0102-030405060708}");
    EXPECT_TRUE(IsVolumeName(Good));
    std::u16string Upper = u"\\??\\Volume{12345678-9ABC-DEF0-0102-030405060708}";
    EXPECT_TRUE(IsVolumeName(Upper));
    // In order: one digit short, no closing brace, an x where a dash belongs, a g that is no hex
    // digit, and a drive-letter link.
    for (const std::u16string& Bad :
         {std::u16string(u"\\??\\Volume{12345678-9abc-def0-0102-03040506070}"),
          std::u16string(u"\\??\\Volume{12345678-9abc-def0-0102-030405060708"),
          std::u16string(u"\\??\\Volume{12345678x9abc-def0-0102-030405060708}"),
          std::u16string(u"\\??\\Volume{g2345678-9abc-def0-0102-030405060708}"),
          std::u16string(u"\\DosDevices\\E:")}) {
        EXPECT_FALSE(IsVolumeName(Bad)) << std::string(Bad.begin(), Bad.end());
    }
}

} // namespace
} // namespace hosted::mountmgr

// Mount options → EVENT_START_REQUEST: every flag by both its names, the
// fields at their offsets, and the options the library refuses before the
// driver sees them.
#include <gtest/gtest.h>

#include <cstring>

#include "hosted/kernel.h"
#include "hosted/verifier.h"
#include "service/mount_options.h"
#include "service/service.h"

namespace tarvo::service {
namespace {

// Passed to BuildStartRequest where it expects a descriptor parser. It matches two exact texts and
// parses nothing: "bad" fails, "huge" gives a result over the limit, and other text, including
// real descriptor strings, gives the same six bytes. A test can thus pick the outcome through the
// text alone.
Outcome<std::vector<UCHAR>> FixedDescriptor(const std::u16string& Text) {
    if (Text == u"bad") {
        return Failure{STATUS_INVALID_PARAMETER, "unparsable"};
    }
    if (Text == u"huge") {
        // One byte over the limit and reported as a success, so it is the builder's own length
        // check that has to turn it down.
        return std::vector<UCHAR>(TARVO_SECURITY_DESCRIPTOR_BYTES + 1, 1);
    }
    // The test of offsets relies on both the count and the last byte: six bytes starting at 696
    // put 0xBB at 701.
    return std::vector<UCHAR>{1, 0, 4, 0x80, 0xAA, 0xBB};
}

// Leaves the other options at their defaults. The text comes as a pointer and ends at its first
// NUL, so a mount point with a NUL inside has to be assigned as a sized string instead.
MountOptions Drive(const char16_t* MountPoint) {
    MountOptions Options;
    Options.MountPoint = MountPoint;
    return Options;
}

TEST(MountFlags, EveryFlagByFullAndShortName) {
    struct Case {
        const char* Full;
        const char* Short;
        ULONG Bit;
    } Cases[] = {
        {"TARVO_EVENT_STREAM_NAMES", "stream-names", 0x1},
        {"TARVO_EVENT_READ_ONLY_VOLUME", "read-only-volume", 0x2},
        {"TARVO_EVENT_REMOVABLE_VOLUME", "removable-volume", 0x4},
        {"TARVO_EVENT_USE_MOUNT_MANAGER", "use-mount-manager", 0x8},
        {"TARVO_EVENT_LINK_IN_CALLER_CONTEXT", "link-in-caller-context", 0x10},
        {"TARVO_EVENT_LOCKS_IN_SERVICE", "locks-in-service", 0x20},
        {"TARVO_EVENT_LOCK_DEBUGGING", "lock-debugging", 0x40},
        {"TARVO_EVENT_RESOLVE_MOUNT_CONFLICTS", "resolve-mount-conflicts", 0x80},
        {"TARVO_EVENT_OPLOCKS", "oplocks", 0x100},
        {"TARVO_EVENT_FORCE_AUTO_ASSIGN", "force-auto-assign", 0x400},
        {"TARVO_EVENT_LOG_OPLOCKS", "log-oplocks", 0x800},
        {"TARVO_EVENT_OPEN_BEFORE_WAIT", "open-before-wait", 0x1000},
        {"TARVO_EVENT_PAGING_SET_INFO_UNLOCKED", "paging-set-info-unlocked", 0x4000},
        {"TARVO_EVENT_BATCHING", "batching", 0x8000},
    };
    // Ties the table to the library's own list: a flag added there fails here until it gets a row.
    ASSERT_EQ(KnownMountFlags().size(), std::size(Cases));
    ULONG All = 0;
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Full);
        // Both spellings go through the parser separately, as one-element lists, and must give the
        // same bit.
        for (const char* Name : {C.Full, C.Short}) {
            Outcome<ULONG> Bits = ParseMountFlags({Name});
            ASSERT_TRUE(Bits) << Bits.Error().Message;
            EXPECT_EQ(Bits.Value(), C.Bit);
        }
        // The way back from bits to text yields the short name, whichever spelling was parsed.
        EXPECT_EQ(DescribeMountFlags(C.Bit), C.Short);
        All |= C.Bit;
    }
    // The bits the driver ignores have no name.
    EXPECT_EQ(All & 0x2200u, 0u);
    EXPECT_EQ(DescribeMountFlags(0), "none");
    // The value is 0xA001. Named bits come first in ascending order, and the unnamed rest follows
    // as one hex number, which is why 0x2000 stands after batching although that is the higher
    // bit, 0x8000.
    EXPECT_EQ(DescribeMountFlags(0x8001 | 0x2000), "stream-names batching 0x2000");
}

TEST(MountFlags, UnknownNamesAreRefusedWithTheKnownOnes) {
    // Near misses: a shortened name, the wrong case, nothing, the bare prefix, a number and a
    // leading space. Matching is exact, with no trimming, case folding or numeric form.
    for (const char* Name : {"batch", "BATCHING", "", "TARVO_EVENT_", "0x8000", " batching"}) {
        SCOPED_TRACE(Name);
        // A valid name goes first to show that it does not carry the list through: one unknown
        // name refuses the whole call.
        Outcome<ULONG> Bits = ParseMountFlags({"oplocks", Name});
        ASSERT_FALSE(Bits);
        EXPECT_EQ(Bits.Error().Status, STATUS_INVALID_PARAMETER);
        // The quotes keep an empty name or a stray space visible in the message; the empty one
        // shows up as ''.
        EXPECT_NE(Bits.Error().Message.find(std::string("'") + Name + "'"), std::string::npos);
        EXPECT_NE(Bits.Error().Message.find("batching"), std::string::npos)
            << "lists the known names: " << Bits.Error().Message;
    }
}

// Reads the record as raw bytes instead of through its members, so a field that moves fails here
// even though code using the member names would still compile.
TEST(StartRequest, FieldsLandAtTheirOffsets) {
    MountOptions Options = Drive(u"C:\\mnt\\x");
    // Mixes a short and a full name in one list; the bits combine to 0x8000 | 0x100 = 0x8100,
    // checked at offset 36.
    Options.Flags = {"batching", "TARVO_EVENT_OPLOCKS"};
    Options.TimeoutMs = 20000;
    Options.UncName = u"\\server\\share";
    Options.Network = true;
    Options.SecurityDescriptor = u"D:P(A;;GA;;;SY)";
    Options.GcIntervalMs = 500;
    Options.Threads = 4;
    GUID Base = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    Options.BaseGuid = Base;

    Outcome<StartRequest> Built = BuildStartRequest(Options, FixedDescriptor);
    ASSERT_TRUE(Built) << Built.Error().Message;
    // Points into Built, which therefore has to stay alive and unmoved until the last check.
    const UCHAR* Raw = reinterpret_cast<const UCHAR*>(&Built->Record);
    auto U32 = [Raw](size_t At) {
        ULONG V;
        std::memcpy(&V, Raw + At, 4);
        return V;
    };
    static const UCHAR Version[16] = {0x66, 0x98, 0x2B, 0xF0, 0x78, 0x6D, 0x8B, 0x34,
                                      0xAD, 0x99, 0x2A, 0x55, 0xAA, 0x54, 0xA8, 0x50};
    EXPECT_EQ(std::memcmp(Raw, Version, 16), 0);
    // The 16-byte GUID follows the first 16 bytes, so the 32-bit words start at 32.
    EXPECT_EQ(std::memcmp(Raw + 16, &Base, 16), 0);
    // This is the device type, which Network turns from its default 0 into 1.
    EXPECT_EQ(U32(32), 1u);
    EXPECT_EQ(U32(36), 0x8100u);
    // Eight characters and the NUL make nine UTF-16 units, or 18 bytes.
    EXPECT_EQ(std::memcmp(Raw + 40, u"C:\\mnt\\x", 9 * 2), 0) << "text and its NUL";
    EXPECT_EQ(std::memcmp(Raw + 560, u"\\server\\share", 14 * 2), 0);
    EXPECT_EQ(U32(688), 20000u);
    // The length word counts the bytes the parser returned, not the size of the array behind it.
    EXPECT_EQ(U32(692), 6u);
    EXPECT_EQ(Raw[696], 1);
    EXPECT_EQ(Raw[701], 0xBB);
    // The descriptor array keeps its full size however short the descriptor is: 696 + 16384 =
    // 17080.
    EXPECT_EQ(U32(17080), 500u);
    EXPECT_TRUE(Built->Batching());
    // The thread count sits beside the record, not in it, as it concerns the service and not the
    // driver.
    EXPECT_EQ(Built->Threads, 4u);
}

TEST(StartRequest, DefaultsLeaveTheDriverToDecide) {
    // A null parser is accepted as long as no descriptor text is set, since there is nothing to
    // parse.
    Outcome<StartRequest> Built = BuildStartRequest(Drive(u"m"), nullptr);
    ASSERT_TRUE(Built) << Built.Error().Message;
    const EVENT_START_REQUEST& R = Built->Record;
    EXPECT_EQ(std::memcmp(&R.BaseGuid, &DefaultBaseGuid, sizeof(GUID)), 0);
    EXPECT_EQ(R.DeviceType, 0u);
    EXPECT_EQ(R.Flags, 0u);
    EXPECT_EQ(R.IrpTimeout, 0u);
    EXPECT_EQ(R.VolumeSecurityDescriptorLength, 0u);
    EXPECT_EQ(R.FcbGarbageCollectionIntervalMs, 0u);
    // The letter travels as given; it is not raised to upper case.
    EXPECT_EQ(R.MountPoint[0], u'm');
    EXPECT_EQ(R.MountPoint[1], 0);
    EXPECT_EQ(R.UNCName[0], 0);
    EXPECT_FALSE(Built->Batching());
}

TEST(StartRequest, AcceptedMountPoints) {
    // One unit less than the field holds, which leaves room for the NUL. The next line swaps three
    // characters for three, so the length stays at this limit while the text becomes an absolute
    // path.
    std::u16string Longest(TARVO_MOUNT_POINT_CHARS - 1, u'a');
    Longest.replace(0, 3, u"C:\\");
    for (const std::u16string& Point :
         {std::u16string(u"M"), std::u16string(u"z:"), std::u16string(u"Q:\\"),
          std::u16string(u"C:\\mnt\\x"), Longest}) {
        Outcome<StartRequest> Built = BuildStartRequest(Drive(Point.c_str()), nullptr);
        EXPECT_TRUE(Built) << Built.Error().Message;
    }
}

TEST(StartRequest, RefusedOptionsSayWhatToChange) {
    struct Case {
        const char* Name;
        MountOptions Options;
        const char* Says;
    };
    // Starts from a mount point that is accepted, so the one change made by the callback is the
    // reason for the refusal.
    auto With = [](auto Change) {
        MountOptions O;
        O.MountPoint = u"M";
        Change(O);
        return O;
    };
    // The over-long path has no drive prefix either, yet must be reported as too long, so length
    // is judged before shape. The text with a NUL inside is built with an explicit length of 6, as
    // a plain literal would end at "C:\a". The UNC name fills its field exactly and is refused
    // because no room is left for the NUL.
    std::vector<Case> Cases = {
        {"empty mount point", Drive(u""), "no mount point"},
        {"digit", Drive(u"1"), "neither a drive letter"},
        {"short non-drive", Drive(u"M:x"), "neither a drive letter"},
        {"relative directory", Drive(u"mnt\\x"), "neither a drive letter"},
        {"too long", Drive(std::u16string(TARVO_MOUNT_POINT_CHARS, u'a').c_str()), "too long"},
        {"NUL inside", With([](MountOptions& O) { O.MountPoint = std::u16string(u"C:\\a\0b", 6); }),
         "NUL"},
        {"UNC too long",
         With([](MountOptions& O) { O.UncName = std::u16string(TARVO_UNC_NAME_CHARS, u's'); }),
         "UNC name"},
        {"no threads", With([](MountOptions& O) { O.Threads = 0; }), "thread count"},
        {"too many threads", With([](MountOptions& O) { O.Threads = MaximumThreads + 1; }),
         "thread count"},
        {"unknown flag", With([](MountOptions& O) { O.Flags = {"fast"}; }), "'fast'"},
        {"bad descriptor", With([](MountOptions& O) { O.SecurityDescriptor = u"bad"; }),
         "not valid"},
        {"huge descriptor", With([](MountOptions& O) { O.SecurityDescriptor = u"huge"; }), "16384"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        Outcome<StartRequest> Built = BuildStartRequest(C.Options, FixedDescriptor);
        ASSERT_FALSE(Built);
        EXPECT_NE(Built.Error().Message.find(C.Says), std::string::npos) << Built.Error().Message;
    }
}

TEST(StartRequest, DescriptorWithoutParserIsRefused) {
    MountOptions Options = Drive(u"M");
    Options.SecurityDescriptor = u"D:P(A;;GA;;;SY)";
    // Text that nobody can parse must stop the mount; dropping it silently would start the volume
    // without the protection that was asked for.
    EXPECT_FALSE(BuildStartRequest(Options, nullptr));
}

} // namespace
} // namespace tarvo::service

namespace tarvo::service {
namespace {

// The hosted kernel's parser behind the library's default: a descriptor
// string becomes the self-relative bytes the driver applies to the disk.
class HostedDescriptor : public ::testing::Test {
  protected:
    // Booted for each test, before the parser is called.
    void SetUp() override { hosted::Boot(); }
    void TearDown() override {
        hosted::Shutdown();
        // Asked after the shutdown, so the report covers what the shutdown did as well; an empty
        // string means nothing to report.
        EXPECT_EQ(hosted::verifier::Check(), "");
    }
};

TEST_F(HostedDescriptor, ParsedStringTravelsInTheRequest) {
    MountOptions Options;
    Options.MountPoint = u"M";
    // Owner Administrators, group SYSTEM, and a protected DACL with two entries: full access for
    // SYSTEM, read and execute for Everyone.
    Options.SecurityDescriptor = u"O:BAG:SYD:P(A;;GA;;;SY)(A;;GRGX;;;WD)";
    Outcome<StartRequest> Built = BuildStartRequest(Options, HostedDescriptorParser);
    ASSERT_TRUE(Built) << Built.Error().Message;
    const EVENT_START_REQUEST& R = Built->Record;
    // 20 bytes is the size of the self-relative header, the least a descriptor can occupy.
    ASSERT_GE(R.VolumeSecurityDescriptorLength, 20u);
    EXPECT_EQ(R.VolumeSecurityDescriptor[0], 1) << "revision";
    USHORT Control;
    // The control word lies at offset 2; copying it out avoids reading through a cast pointer.
    std::memcpy(&Control, R.VolumeSecurityDescriptor + 2, 2);
    EXPECT_TRUE(Control & 0x8000) << "self-relative";
    // The index equals the length, so this is the first byte after the descriptor, and it must
    // still be zero.
    EXPECT_EQ(R.VolumeSecurityDescriptor[R.VolumeSecurityDescriptorLength], 0)
        << "nothing past the descriptor";

    // The closing parenthesis is missing; the other options stay as they were in the accepted
    // request.
    Options.SecurityDescriptor = u"D:P(A;;GA;;;SY";
    Outcome<StartRequest> Bad = BuildStartRequest(Options, HostedDescriptorParser);
    ASSERT_FALSE(Bad);
    EXPECT_EQ(Bad.Error().Status, STATUS_INVALID_PARAMETER);
    EXPECT_NE(Bad.Error().Message.find("D:P(A;;GA;;;SY"), std::string::npos) << Bad.Error().Message;
}

} // namespace
} // namespace tarvo::service

// Security: descriptor strings parsed into self-relative descriptors (and
// malformed ones refused), access checks of tokens against them, the
// validation of descriptors received from outside, and SeAssignSecurity.
#include <gtest/gtest.h>

#include <cstdio>

#include "booted.h"
#include "hosted/process.h"
#include "hosted/security.h"
#include "platform/io.h"
#include "platform/rtl.h"
#include "platform/se.h"

namespace {

// The device security string of the driver's global devices.
constexpr const char16_t* DeviceString =
    u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGWGX;;;WD)(A;;GRGX;;;RC)";

// The fields stand in the order read, write, execute, all. AccessCheck and SeAssignSecurity both
// use this table to turn generic rights into file rights, so GENERIC_READ comes out as
// FILE_GENERIC_READ, 0x120089.
const GENERIC_MAPPING FileMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                     FILE_ALL_ACCESS};

// Prints upper-case digits without leading zeros, and the expected strings in the tables rely on
// that form. The longest result, 0xFFFFFFFF, takes 11 bytes with its NUL, so 16 are enough.
std::string Hex(ULONG v) {
    char b[16];
    std::snprintf(b, sizeof(b), "0x%X", v);
    return b;
}

// Reads a self-relative descriptor straight from its bytes into text:
// "O:<sid> G:<sid> D<control>:A/<flags>/<mask>/<sid>,..." ("-" for absent parts).
std::string Describe(const void* Descriptor, ULONG Length) {
    // The descriptor must be well formed: the offsets, the ACE count and the ACE sizes are
    // followed as they stand. Structures are copied out with memcpy, so their place in the buffer
    // need not be aligned.
    auto b = static_cast<const UCHAR*>(Descriptor);
    SECURITY_DESCRIPTOR_RELATIVE r;
    memcpy(&r, b, sizeof(r));
    // Offsets count from the start of the descriptor, and zero means that the part is absent.
    // Length - off tells SidToString how many bytes are left for the SID.
    auto sid = [&](ULONG off) {
        return off == 0 ? std::string("-") : hosted::se::SidToString(b + off, Length - off);
    };
    std::string out = "O:" + sid(r.Owner) + " G:" + sid(r.Group) + " D";
    if ((r.Control & SE_DACL_PROTECTED) != 0) {
        out += "P";
    }
    if ((r.Control & SE_DACL_AUTO_INHERITED) != 0) {
        out += "AI";
    }
    // The present bit has to be looked at before the offset. Without the bit there is no DACL at
    // all; with the bit and a zero offset the DACL is present but null. An empty DACL is a third
    // case and prints nothing after the colon.
    if ((r.Control & SE_DACL_PRESENT) == 0) {
        return out + ":absent";
    }
    if (r.Dacl == 0) {
        return out + ":null";
    }
    out += ":";
    ACL acl;
    memcpy(&acl, b + r.Dacl, sizeof(acl));
    // The first ACE follows the ACL header directly, and each further one starts where AceSize
    // says the previous one ends.
    ULONG at = r.Dacl + sizeof(ACL);
    for (USHORT i = 0; i < acl.AceCount; i++) {
        ACCESS_ALLOWED_ACE ace;
        // Denying ACEs have the same layout as allowing ones, so one structure reads both.
        memcpy(&ace, b + at, sizeof(ace));
        out += i == 0 ? "" : ",";
        out += ace.Header.AceType == ACCESS_ALLOWED_ACE_TYPE ? "A" : "D";
        out += "/" + Hex(ace.Header.AceFlags) + "/" + Hex(ace.Mask) + "/";
        // The SID begins 8 bytes into the ACE, after the 4-byte header and the 4-byte mask. For
        // S-1-5-18, a SID of 12 bytes, AceSize is 20 and 20 - 8 leaves exactly the SID.
        out += hosted::se::SidToString(b + at + 8, ace.Header.AceSize - 8);
        at += ace.Header.AceSize;
    }
    return out;
}

// The result points into Text and owns nothing, so Text must outlive it and must not be freed
// through it.
UNICODE_STRING Counted(const char16_t* Text) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, Text);
    return s;
}

// Keeps only the low byte of each character, which is enough for the ASCII test strings shown in
// failure messages.
std::string Narrow(const char16_t* t) {
    std::string s;
    for (; *t != 0; t++) {
        s.push_back(static_cast<char>(*t));
    }
    return s;
}

// Fixture that owns what its tests create: descriptors made by Parse and at most one user process.
// Tests use both without freeing them. Descriptors made by SeAssignSecurity are not tracked here
// and go back through SeDeassignSecurity in the test itself.
class Security : public Booted {
  protected:
    // Descriptors and process are given up before the base fixture tears down. User is null when
    // the test never called UserProcess. The process is terminated first, then the reference to it
    // is released.
    void TearDown() override {
        for (PSECURITY_DESCRIPTOR d : Descriptors) {
            hosted::se::FreeDescriptor(d);
        }
        if (User != nullptr) {
            hosted::ps::TerminateProcess(User);
            hosted::ps::ReleaseProcess(User);
        }
        Booted::TearDown();
    }

    // Parses a string that is expected to be valid and keeps the descriptor for TearDown. A fatal
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and null
    // is returned; callers that go on to read the bytes must check for that.
    PSECURITY_DESCRIPTOR Parse(const char16_t* Text, ULONG* Length = nullptr) {
        UNICODE_STRING s = Counted(Text);
        PSECURITY_DESCRIPTOR d = nullptr;
        ULONG length = 0;
        EXPECT_EQ(hosted::se::DescriptorFromString(&s, &d, &length), STATUS_SUCCESS)
            << Narrow(Text);
        if (d != nullptr) {
            Descriptors.push_back(d);
        }
        if (Length != nullptr) {
            *Length = length;
        }
        return d;
    }

    // Creates the process on first use and returns the same one afterwards, so a token set on it
    // stays for the rest of the test unless it is reset.
    PEPROCESS UserProcess() {
        if (User == nullptr) {
            User = hosted::ps::CreateProcess("user");
        }
        return User;
    }

    std::vector<PSECURITY_DESCRIPTOR> Descriptors;
    PEPROCESS User = nullptr;
};

// Each string is parsed and then read back from the raw bytes by Describe, which shares no parsing
// code with the call under test. Flags and rights are ORed together: NP, IO and ID give 0x4 | 0x8
// | 0x10 = 0x1C, and FR, FW and FX give 0x120089 | 0x120116 | 0x1200A0 = 0x1201BF. Owner, group
// and DACL may come in another order, as in the row that starts with G:.
TEST_F(Security, StringsParse) {
    const struct {
        const char16_t* Text;
        const char* Want;
    } cases[] = {
        {DeviceString, "O:- G:- DP:A/0x0/0x10000000/S-1-5-18,A/0x0/0xE0000000/S-1-5-32-544,"
                       "A/0x0/0xE0000000/S-1-1-0,A/0x0/0xA0000000/S-1-5-12"},
        {u"O:BAG:SYD:(A;;FA;;;AU)", "O:S-1-5-32-544 G:S-1-5-18 D:A/0x0/0x1F01FF/S-1-5-11"},
        {u"G:BUO:LS", "O:S-1-5-19 G:S-1-5-32-545 D:absent"},
        {u"D:", "O:- G:- D:"},
        {u"D:PAI", "O:- G:- DPAI:"},
        {u"D:(D;CIOI;GW;;;NS)(A;;0x1f01FF;;;S-1-5-21-1-2-3-500)",
         "O:- G:- D:D/0x3/0x40000000/S-1-5-20,A/0x0/0x1F01FF/S-1-5-21-1-2-3-500"},
        {u"D:(A;NPIOID;FRFWFX;;;BU)", "O:- G:- D:A/0x1C/0x1201BF/S-1-5-32-545"},
        {u"D:(A;;KAKRKWKX;;;WD)", "O:- G:- D:A/0x0/0xF003F/S-1-1-0"},
        {u"D:(A;;SDRCWDWO;;;SY)", "O:- G:- D:A/0x0/0xF0000/S-1-5-18"},
        {u"O:S-1-0x10-5", "O:S-1-16-5 G:- D:absent"},
    };
    for (const auto& c : cases) {
        ULONG length = 0;
        PSECURITY_DESCRIPTOR d = Parse(c.Text, &length);
        // Stops here on failure, because Describe would read through the null pointer.
        ASSERT_NE(d, nullptr) << Narrow(c.Text);
        EXPECT_EQ(Describe(d, length), c.Want) << Narrow(c.Text);
        // This call gets no length, so it has to work the size out from the descriptor; it must
        // agree with what the parser reported.
        EXPECT_EQ(RtlLengthSecurityDescriptor(d), length) << Narrow(c.Text);
        // Required information of 0 demands no particular part, so strings without owner, group or
        // DACL pass too.
        EXPECT_TRUE(RtlValidRelativeSecurityDescriptor(d, length, 0)) << Narrow(c.Text);
    }
}

// Each entry breaks one rule of the grammar. The numeric ones sit at or past a limit: 4294967296
// is 2^32 and does not fit a 32-bit sub-authority, 0x123456789 does not fit a 32-bit mask, and the
// long SID has 16 sub-authorities where 15 are allowed. Object GUIDs, blanks between parts,
// repeated parts and the S: part are refused as well.
TEST_F(Security, MalformedStringsAreRefused) {
    const char16_t* bad[] = {
        u"",
        u"D",
        u"X:(A;;GA;;;SY)",
        u"D:(A;;GA;;;SY",
        u"D:(A;;GA;;SY)",
        u"D:(A;;GA;;;SY;)",
        u"D:(Q;;GA;;;SY)",
        u"D:(AU;;GA;;;SY)",
        u"D:(A;;ZZ;;;SY)",
        u"D:(A;;;;;SY)",
        u"D:(A;;GA;;;XX)",
        u"D:(A;;GA;;;)",
        u"D:(A;;GA;;;S-1-)",
        u"D:(A;;GA;;;S-2-5-18)",
        u"D:(A;;GA;;;S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16)",
        u"D:(A;;GA;;;S-1-5-4294967296)",
        u"D:(A;XX;GA;;;SY)",
        u"D:(A;;0xZZ;;;SY)",
        u"D:(A;;0x123456789;;;SY)",
        u"D:(A;;GA;00000000-0000-0000-0000-000000000000;;SY)",
        u"D:PQ(A;;GA;;;SY)",
        u"D:(A;;GA;;;SY))",
        u"D:((A;;GA;;;SY))",
        u"D:(A;;GA;;;SY)x",
        u"D:(A;;GA;;;SY)D:(A;;GA;;;SY)",
        u"O:",
        u"O:SYO:BA",
        u"O:SY G:BA",
        u"S:(AU;SA;GA;;;WD)",
    };
    for (const char16_t* t : bad) {
        UNICODE_STRING s = Counted(t);
        // A marker that is compared but never dereferenced. It shows that a refused string leaves
        // the output pointer untouched, which a null start value could not tell apart from a
        // reset.
        PSECURITY_DESCRIPTOR d = reinterpret_cast<PSECURITY_DESCRIPTOR>(0x1);
        EXPECT_EQ(hosted::se::DescriptorFromString(&s, &d, nullptr), STATUS_INVALID_PARAMETER)
            << Narrow(t);
        EXPECT_EQ(d, reinterpret_cast<PSECURITY_DESCRIPTOR>(0x1)) << Narrow(t);
    }
    PSECURITY_DESCRIPTOR d = nullptr;
    EXPECT_EQ(hosted::se::DescriptorFromString(nullptr, &d, nullptr), STATUS_INVALID_PARAMETER);
}

// Runs AccessCheck over a table of descriptor, caller and requested rights. ACEs count in their
// order, and the first one to decide a right wins: with (D;;GW)(A;;GA) writing is denied, with the
// two swapped it is granted.
TEST_F(Security, AccessChecks) {
    using hosted::se::Sid;
    // Turns an alias such as BA into its SID. A failed conversion is only recorded, as the lambda
    // returns a value.
    auto sid = [](const char16_t* t) {
        Sid s;
        EXPECT_TRUE(hosted::se::SidFromString(t, s));
        return s;
    };
    PEPROCESS system = hosted::ps::SystemProcess();
    PEPROCESS user = UserProcess();
    const ACCESS_MASK readWrite = FILE_GENERIC_READ | FILE_GENERIC_WRITE;

    // Restricted and Admin are not separate processes but the user process with another token.
    // Inside this test the enumerator User hides the fixture member of that name, so the process
    // is reached through the local user.
    enum Who { System, User, Restricted, Admin };
    // Granted holds mapped rights, never generic ones, and is 0 for a refusal. Example for
    // MAXIMUM_ALLOWED: D:(D;;0x2)(A;;FA) takes FILE_WRITE_DATA, 0x2, out of 0x1F01FF and leaves
    // 0x1F01FD.
    const struct {
        const char* Name;
        const char16_t* Descriptor;
        Who Process;
        ACCESS_MASK Desired;
        NTSTATUS Status;
        ACCESS_MASK Granted;
    } cases[] = {
        {"system gets all", DeviceString, System, FILE_ALL_ACCESS, STATUS_SUCCESS, FILE_ALL_ACCESS},
        {"user generic read+write", DeviceString, User, GENERIC_READ | GENERIC_WRITE,
         STATUS_SUCCESS, readWrite},
        {"user may not change the DACL", DeviceString, User, WRITE_DAC, STATUS_ACCESS_DENIED, 0},
        {"user maximum allowed", DeviceString, User, MAXIMUM_ALLOWED, STATUS_SUCCESS,
         readWrite | FILE_GENERIC_EXECUTE},
        {"restricted may read", DeviceString, Restricted, GENERIC_READ, STATUS_SUCCESS,
         FILE_GENERIC_READ},
        {"restricted may not write", DeviceString, Restricted, FILE_WRITE_DATA,
         STATUS_ACCESS_DENIED, 0},
        {"admin maximum allowed", DeviceString, Admin, MAXIMUM_ALLOWED, STATUS_SUCCESS,
         readWrite | FILE_GENERIC_EXECUTE},
        {"deny first wins", u"D:(D;;GW;;;WD)(A;;GA;;;WD)", User, FILE_WRITE_DATA,
         STATUS_ACCESS_DENIED, 0},
        {"deny first leaves the rest", u"D:(D;;GW;;;WD)(A;;GA;;;WD)", User, FILE_READ_DATA,
         STATUS_SUCCESS, FILE_READ_DATA},
        {"deny first, maximum allowed", u"D:(D;;0x2;;;WD)(A;;FA;;;WD)", User, MAXIMUM_ALLOWED,
         STATUS_SUCCESS, FILE_ALL_ACCESS & ~FILE_WRITE_DATA},
        {"allow before deny stands", u"D:(A;;GA;;;WD)(D;;GW;;;WD)", User, FILE_WRITE_DATA,
         STATUS_SUCCESS, FILE_WRITE_DATA},
        {"deny of another SID", u"D:(D;;GA;;;BA)(A;;GA;;;WD)", User, FILE_WRITE_DATA,
         STATUS_SUCCESS, FILE_WRITE_DATA},
        {"empty DACL", u"D:", System, FILE_READ_DATA, STATUS_ACCESS_DENIED, 0},
        {"empty DACL, maximum allowed", u"D:", User, MAXIMUM_ALLOWED, STATUS_ACCESS_DENIED, 0},
        {"no DACL", u"O:BA", User, FILE_WRITE_DATA | DELETE, STATUS_SUCCESS,
         FILE_WRITE_DATA | DELETE},
        {"owner may read the DACL", u"O:BAD:", System, READ_CONTROL, STATUS_SUCCESS, READ_CONTROL},
        {"non-owner may not", u"O:BAD:", User, READ_CONTROL, STATUS_ACCESS_DENIED, 0},
        {"inherit-only ACE ignored", u"D:(A;IO;GA;;;WD)", User, FILE_READ_DATA,
         STATUS_ACCESS_DENIED, 0},
        {"part of the request denied", u"D:(A;;FR;;;WD)", User, FILE_READ_DATA | FILE_WRITE_DATA,
         STATUS_ACCESS_DENIED, 0},
        {"auditing right needs a privilege", u"D:(A;;GA;;;WD)", System, ACCESS_SYSTEM_SECURITY,
         STATUS_ACCESS_DENIED, 0},
    };
    for (const auto& c : cases) {
        PSECURITY_DESCRIPTOR d = Parse(c.Descriptor);
        ASSERT_NE(d, nullptr) << c.Name;
        PEPROCESS process = c.Process == System ? system : user;
        // All rows share one user process, so the default token is put back first; otherwise the
        // SIDs of a Restricted or Admin row would carry over into the next.
        hosted::se::ResetProcessToken(user);
        if (c.Process == Restricted) {
            // This token lacks WD, so of the ACEs in DeviceString only the one for RC matches.
            // That one gives read and execute, which is why the write request fails.
            hosted::se::SetProcessToken(user, {hosted::se::UserSid(user), sid(u"RC")});
        } else if (c.Process == Admin) {
            hosted::se::SetProcessToken(
                user, {hosted::se::UserSid(user), sid(u"BA"), sid(u"WD"), sid(u"AU")});
        }
        // A value that no row expects, so a refusal passes only if AccessCheck really stores 0.
        ACCESS_MASK granted = 0xDEAD;
        EXPECT_EQ(hosted::se::AccessCheck(d, process, c.Desired, FileMapping, &granted), c.Status)
            << c.Name;
        EXPECT_EQ(granted, c.Granted) << c.Name;
    }
}

// Pins the order as well as the content of the default tokens: the process's own SID first, then
// its groups.
TEST_F(Security, DefaultTokens) {
    // Puts a blank after every SID, the last one too, hence the blank at the end of the expected
    // strings.
    auto text = [](const std::vector<hosted::se::Sid>& token) {
        std::string out;
        for (const auto& s : token) {
            out += hosted::se::SidToString(s.data(), s.size()) + " ";
        }
        return out;
    };
    EXPECT_EQ(text(hosted::se::ProcessToken(hosted::ps::SystemProcess())),
              "S-1-5-18 S-1-5-32-544 S-1-1-0 S-1-5-11 ");
    PEPROCESS user = UserProcess();
    hosted::se::Sid userSid = hosted::se::UserSid(user);
    EXPECT_EQ(text(hosted::se::ProcessToken(user)),
              hosted::se::SidToString(userSid.data(), userSid.size()) +
                  " S-1-5-32-545 S-1-1-0 S-1-5-11 ");
    // rfind with position 0 can match only at the start, so this is a prefix test. The numbers
    // after the prefix are left open.
    EXPECT_EQ(hosted::se::SidToString(userSid.data(), userSid.size()).rfind("S-1-5-21-", 0), 0u);
}

// Starts from a descriptor that passes and damages one place at a time, so every refusal can be
// traced to a single cause.
TEST_F(Security, ReceivedDescriptorsAreValidated) {
    ULONG length = 0;
    auto good = static_cast<const UCHAR*>(Parse(u"O:BAG:SYD:(A;;GA;;;SY)(D;;GW;;;WD)", &length));
    ASSERT_NE(good, nullptr);
    const ULONG all =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    std::vector<UCHAR> copy(good, good + length);
    EXPECT_TRUE(RtlValidRelativeSecurityDescriptor(copy.data(), length, all));
    // The string has no S: part, so requiring a SACL must fail although the structure is sound.
    EXPECT_FALSE(
        RtlValidRelativeSecurityDescriptor(copy.data(), length, SACL_SECURITY_INFORMATION));
    // Every shorter buffer cuts into some part.
    for (ULONG n = 0; n < length; n++) {
        EXPECT_FALSE(RtlValidRelativeSecurityDescriptor(copy.data(), n, 0)) << n;
    }
    EXPECT_FALSE(RtlValidRelativeSecurityDescriptor(nullptr, length, 0));

    SECURITY_DESCRIPTOR_RELATIVE header;
    // The offsets of owner and DACL are taken from the descriptor itself, so the table does not
    // depend on the order in which the parser lays out the parts.
    memcpy(&header, good, sizeof(header));
    // Offsets 0, 2 and 4 are the revision, control and owner fields of the header.
    // SE_SELF_RELATIVE is 0x8000, in the high byte of the control field, so zeroing that byte
    // clears it. In the DACL, size is at +2, ACE count at +4 and the first ACE at +8, with its own
    // size at +10. The two ACEs take 20 bytes each, 48 with the ACL header, so an ACE size of 0xF0
    // (240) runs past the end.
    const struct {
        const char* Name;
        size_t Offset;
        std::vector<UCHAR> Bytes;
    } corruptions[] = {
        {"revision", 0, {2}},
        {"not self-relative", 2, {static_cast<UCHAR>(header.Control), 0}},
        {"owner offset outside", 4, {0xFF, 0xFF, 0, 0}},
        {"owner offset inside the header", 4, {4, 0, 0, 0}},
        {"owner SID revision", header.Owner, {2}},
        {"owner SID too many sub-authorities", header.Owner + 1, {16}},
        {"DACL size beyond the buffer", header.Dacl + 2, {0xFF, 0x7F}},
        {"DACL revision", header.Dacl, {1}},
        {"more ACEs than the DACL holds", header.Dacl + 4, {9, 0}},
        {"ACE size zero", header.Dacl + 8 + 2, {0, 0}},
        {"ACE size beyond the DACL", header.Dacl + 8 + 2, {0xF0, 0}},
    };
    for (const auto& c : corruptions) {
        // A fresh copy for each row keeps the damage from adding up.
        std::vector<UCHAR> bad(good, good + length);
        // Keeps the memcpy below inside the vector, whatever offset the table yields.
        ASSERT_LE(c.Offset + c.Bytes.size(), bad.size()) << c.Name;
        memcpy(bad.data() + c.Offset, c.Bytes.data(), c.Bytes.size());
        EXPECT_FALSE(RtlValidRelativeSecurityDescriptor(bad.data(), length, 0)) << c.Name;
    }
}

// The same descriptor passes or fails depending on the information asked for: it has a DACL, but
// neither owner nor group.
TEST_F(Security, MissingPartsFailTheRequiredInformation) {
    ULONG length = 0;
    PSECURITY_DESCRIPTOR d = Parse(u"D:(A;;GA;;;SY)", &length);
    EXPECT_TRUE(RtlValidRelativeSecurityDescriptor(d, length, DACL_SECURITY_INFORMATION));
    EXPECT_FALSE(RtlValidRelativeSecurityDescriptor(d, length, OWNER_SECURITY_INFORMATION));
    EXPECT_FALSE(RtlValidRelativeSecurityDescriptor(d, length, GROUP_SECURITY_INFORMATION));
}

// RtlValidSecurityDescriptor gets no buffer length, so the rows here are limited to damage that
// shows in the descriptor's own fields. Nine ACEs, for instance, cannot fit a DACL whose size
// covers a single one.
TEST_F(Security, KernelDescriptorsAreValidatedWithoutALength) {
    ULONG length = 0;
    auto good = static_cast<const UCHAR*>(Parse(u"O:BAG:SYD:(A;;GA;;;SY)", &length));
    ASSERT_NE(good, nullptr);
    std::vector<UCHAR> copy(good, good + length);
    EXPECT_TRUE(RtlValidSecurityDescriptor(copy.data()));
    SECURITY_DESCRIPTOR_RELATIVE header;
    memcpy(&header, good, sizeof(header));
    const struct {
        const char* Name;
        size_t Offset;
        std::vector<UCHAR> Bytes;
    } corruptions[] = {
        {"revision", 0, {2}},
        {"owner offset inside the header", 4, {8, 0, 0, 0}},
        {"group SID revision", header.Group, {3}},
        {"more ACEs than the DACL holds", header.Dacl + 4, {9, 0}},
    };
    for (const auto& c : corruptions) {
        std::vector<UCHAR> bad = copy;
        memcpy(bad.data() + c.Offset, c.Bytes.data(), c.Bytes.size());
        EXPECT_FALSE(RtlValidSecurityDescriptor(bad.data())) << c.Name;
    }
    EXPECT_FALSE(RtlValidSecurityDescriptor(nullptr));
}

TEST_F(Security, AssignSecurityDefaultsOwnerAndMapsRights) {
    PEPROCESS user = UserProcess();
    hosted::se::Sid userSid = hosted::se::UserSid(user);
    std::string userText = hosted::se::SidToString(userSid.data(), userSid.size());
    // The subject is captured while attached to the user process, and the attachment ends with the
    // block. The owner expected below is therefore that of the captured subject, not of the
    // process current at the time of the call.
    SECURITY_SUBJECT_CONTEXT subject{};
    {
        hosted::ps::Attach attach(user);
        SeCaptureSubjectContext(&subject);
    }
    EXPECT_EQ(subject.PrimaryToken, user);

    // An explicit DACL is kept, its generic rights mapped; owner and group
    // come from the token.
    PSECURITY_DESCRIPTOR given = Parse(u"D:(A;;GR;;;WD)");
    PSECURITY_DESCRIPTOR made = nullptr;
    // SeAssignSecurity takes a pointer to a mapping that is not const, so the constant table is
    // copied.
    GENERIC_MAPPING mapping = FileMapping;
    ASSERT_EQ(SeAssignSecurity(nullptr, given, &made, FALSE, &subject, &mapping, PagedPool),
              STATUS_SUCCESS);
    ULONG length = RtlLengthSecurityDescriptor(made);
    EXPECT_TRUE(RtlValidRelativeSecurityDescriptor(
        made, length, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION));
    EXPECT_EQ(Describe(made, length), "O:" + userText + " G:" + userText + " D:A/0x0/" +
                                          Hex(FILE_GENERIC_READ) + "/S-1-1-0");
    // Frees the descriptor and sets the pointer to null, which leaves made ready for the second
    // call.
    EXPECT_EQ(SeDeassignSecurity(&made), STATUS_SUCCESS);
    EXPECT_EQ(made, nullptr);

    // No explicit descriptor: the system and the owner get everything.
    ASSERT_EQ(SeAssignSecurity(nullptr, nullptr, &made, TRUE, &subject, &mapping, PagedPool),
              STATUS_SUCCESS);
    length = RtlLengthSecurityDescriptor(made);
    EXPECT_EQ(Describe(made, length), "O:" + userText + " G:" + userText + " D:A/0x0/" +
                                          Hex(FILE_ALL_ACCESS) + "/S-1-5-18,A/0x0/" +
                                          Hex(FILE_ALL_ACCESS) + "/" + userText);
    SeDeassignSecurity(&made);
    SeReleaseSubjectContext(&subject);
}

// A file takes the OI entry: its flags become 0x10, inherited, and FR is 0x120089. A directory
// takes the CI entry and keeps that flag, 0x2 | 0x10 = 0x12. The entry for SY has no inheritance
// flag and reaches neither.
TEST_F(Security, AssignSecurityInheritsFromTheParent) {
    PSECURITY_DESCRIPTOR parent = Parse(u"O:SYD:(A;OI;FR;;;WD)(A;CI;FA;;;BA)(A;;FA;;;SY)");
    SECURITY_SUBJECT_CONTEXT subject{};
    // Captured without attaching to a user process; the expected owner and group are accordingly
    // S-1-5-18.
    SeCaptureSubjectContext(&subject);
    GENERIC_MAPPING mapping = FileMapping;
    PSECURITY_DESCRIPTOR file = nullptr;
    ASSERT_EQ(SeAssignSecurity(parent, nullptr, &file, FALSE, &subject, &mapping, PagedPool),
              STATUS_SUCCESS);
    EXPECT_EQ(Describe(file, RtlLengthSecurityDescriptor(file)),
              "O:S-1-5-18 G:S-1-5-18 D:A/0x10/0x120089/S-1-1-0");
    SeDeassignSecurity(&file);
    PSECURITY_DESCRIPTOR directory = nullptr;
    ASSERT_EQ(SeAssignSecurity(parent, nullptr, &directory, TRUE, &subject, &mapping, PagedPool),
              STATUS_SUCCESS);
    EXPECT_EQ(Describe(directory, RtlLengthSecurityDescriptor(directory)),
              "O:S-1-5-18 G:S-1-5-18 D:A/0x12/0x1F01FF/S-1-5-32-544");
    SeDeassignSecurity(&directory);
}

} // namespace

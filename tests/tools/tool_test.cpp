// The `tarvo` tool as an operator runs it: each case is one command line,
// the exit code it must end with and what must (or must not) appear on
// standard output and standard error. Every run that boots the kernel ends
// with the verifier's verdict, which must be clean whatever was refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_tool.h"

namespace {

using tarvo_test::RunTool;
using Words = std::vector<std::string>;

constexpr int Success = 0;
constexpr int Failed = 1; // a command could not do its work
constexpr int Usage = 64; // the command line was wrong; nothing ran

constexpr const char* Clean = "Verifier: clean";

struct ToolCase {
    const char* Name;
    Words Args;
    int ExitCode;
    Words OutHas;        // each appears on standard output
    Words ErrHas;        // each appears on standard error
    Words OutLacks = {}; // none appears on standard output
};

std::string Shown(const tarvo_test::ToolRun& Run) {
    return "--- standard output:\n" + Run.Out + "--- standard error:\n" + Run.Err;
}

void Check(const ToolCase& Case) {
    auto Run = RunTool(Case.Args);
    EXPECT_EQ(Run.ExitCode, Case.ExitCode) << Shown(Run);
    for (const auto& Text : Case.OutHas) {
        EXPECT_NE(Run.Out.find(Text), std::string::npos)
            << "missing on standard output: " << Text << "\n"
            << Shown(Run);
    }
    for (const auto& Text : Case.ErrHas) {
        EXPECT_NE(Run.Err.find(Text), std::string::npos)
            << "missing on standard error: " << Text << "\n"
            << Shown(Run);
    }
    for (const auto& Text : Case.OutLacks) {
        EXPECT_EQ(Run.Out.find(Text), std::string::npos)
            << "unexpected on standard output: " << Text << "\n"
            << Shown(Run);
    }
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ToolCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class Tool : public ::testing::TestWithParam<ToolCase> {};
TEST_P(Tool, Runs) {
    Check(GetParam());
}
std::string CaseName(const ::testing::TestParamInfo<ToolCase>& Info) {
    return Info.param.Name;
}

// What the README shows and the other basic runs.
INSTANTIATE_TEST_SUITE_P(
    Sessions, Tool,
    ::testing::Values(
        ToolCase{"demo", {"demo"}, Success, {"Unmounted M:", Clean}, {}},
        ToolCase{"directory_mount_point",
                 {"mount", "C:\\mnt\\x", ";", "list", ";", "unmount", "C:\\mnt\\x"},
                 Success,
                 {"\\DosDevices\\C:\\mnt\\x -> ", "(directory)", "Unmounted C:\\mnt\\x", Clean},
                 {}},
        ToolCase{"windows7",
                 {"--windows", "6.1", "mount", "M:", ";", "metrics", "M:"},
                 Success,
                 {"Windows 6.1", "FCBs allocated", Clean},
                 {}},
        ToolCase{"unknown_command", {"frobnicate"}, Usage, {}, {"unknown command 'frobnicate'"}},
        ToolCase{"unknown_flag",
                 {"mount", "M:", "--flag", "no-such-flag"},
                 Failed,
                 {},
                 {"unknown mount flag 'no-such-flag'; known flags:"}}),
    CaseName);

// Mount points that would shadow the system volume, lie on no volume that
// takes them, or could not be made: each is refused, nothing stays mounted
// and the verifier stays clean.
INSTANTIATE_TEST_SUITE_P(
    MountPoints, Tool,
    ::testing::Values(ToolCase{"system_volume_letter",
                               {"mount", "C:"},
                               Failed,
                               {Clean},
                               {"C: is the system volume"},
                               {"Mounted memfs"}},
                      ToolCase{"system_volume_root",
                               {"mount", "C:\\"},
                               Failed,
                               {Clean},
                               {"C: is the system volume"},
                               {"Mounted memfs"}},
                      ToolCase{"system_volume_bare_letter",
                               {"mount", "c"},
                               Failed,
                               {Clean},
                               {"C: is the system volume"},
                               {"Mounted memfs"}},
                      ToolCase{"directory_on_missing_drive",
                               {"mount", "D:\\mnt\\x"},
                               Failed,
                               {Clean},
                               {"there is no drive D here"},
                               {"Mounted memfs"}},
                      ToolCase{"directory_on_a_tarvo_volume",
                               {"mount", "M:", ";", "mount", "M:\\x"},
                               Failed,
                               {Clean},
                               {"M: is not the system volume"},
                               {"Mounted memfs at M:\\x"}},
                      ToolCase{"directory_not_empty",
                               {"mount", "C:\\mnt\\x", ";", "mount", "C:\\mnt", ";", "list"},
                               Failed,
                               {Clean},
                               {"could not be set on C:\\mnt: it is not empty",
                                "the volume was unmounted again"},
                               {"Mounted memfs at C:\\mnt:", "Mounted volumes:"}},
                      ToolCase{"directory_inside_a_mount_point",
                               {"mount", "C:\\mnt\\x", ";", "mount", "C:\\mnt\\x\\y"},
                               Failed,
                               {Clean},
                               {"lies inside the mount point C:\\mnt\\x"},
                               {"Mounted memfs at C:\\mnt\\x\\y"}},
                      ToolCase{"directory_mounted_twice",
                               {"mount", "C:\\mnt\\x", ";", "mount", "c:\\MNT\\X\\"},
                               Failed,
                               {Clean},
                               {"already mounted there"},
                               {"Mounted memfs at c:"}},
                      ToolCase{"directory_with_a_bad_name",
                               {"mount", "C:\\a*b"},
                               Failed,
                               {Clean},
                               {"could not make the directory C:\\a*b"},
                               {"Mounted memfs"}},
                      ToolCase{"letter_mounted_twice",
                               {"mount", "M:", ";", "mount", "m:\\"},
                               Failed,
                               {Clean},
                               {"already mounted there"},
                               {"Mounted memfs at m:"}}),
    CaseName);

// Numbers are decimal digits in the option's range, nothing else.
ToolCase BadNumber(const char* Name, const char* Option, const char* Value) {
    return {Name,
            {"mount", "M:", Option, Value},
            Usage,
            {},
            {std::string("mount: ") + Option + " takes", std::string("not '") + Value + "'"},
            {"Mounted memfs"}};
}
ToolCase GoodNumber(const char* Name, const char* Option, const char* Value) {
    return {Name, {"mount", "M:", Option, Value}, Success, {"Mounted memfs at M:", Clean}, {}};
}

INSTANTIATE_TEST_SUITE_P(
    MountNumbers, Tool,
    ::testing::Values(BadNumber("timeout_negative", "--timeout", "-5"),
                      BadNumber("timeout_below_minimum", "--timeout", "14999"),
                      BadNumber("timeout_above_maximum", "--timeout", "300001"),
                      BadNumber("timeout_with_sign", "--timeout", "+20000"),
                      BadNumber("timeout_with_space", "--timeout", " 20000"),
                      BadNumber("timeout_with_suffix", "--timeout", "20000ms"),
                      BadNumber("timeout_in_exponent_form", "--timeout", "2e4"),
                      BadNumber("timeout_empty", "--timeout", ""),
                      BadNumber("timeout_beyond_64_bits", "--timeout", "18446744073709551616"),
                      BadNumber("threads_not_a_number", "--threads", "abc"),
                      BadNumber("threads_zero", "--threads", "0"),
                      BadNumber("threads_above_maximum", "--threads", "65"),
                      BadNumber("threads_negative", "--threads", "-1"),
                      BadNumber("gc_interval_negative", "--gc-interval", "-1"),
                      BadNumber("gc_interval_below_minimum", "--gc-interval", "499"),
                      BadNumber("gc_interval_beyond_32_bits", "--gc-interval", "4294967296"),
                      GoodNumber("timeout_default", "--timeout", "0"),
                      GoodNumber("timeout_minimum", "--timeout", "15000"),
                      GoodNumber("timeout_maximum", "--timeout", "300000"),
                      GoodNumber("threads_one", "--threads", "1"),
                      GoodNumber("threads_maximum", "--threads", "64"),
                      GoodNumber("gc_interval_none", "--gc-interval", "0"),
                      GoodNumber("gc_interval_minimum", "--gc-interval", "500"),
                      GoodNumber("gc_interval_largest", "--gc-interval", "4294967295"),
                      ToolCase{"option_without_value",
                               {"mount", "M:", "--timeout"},
                               Usage,
                               {},
                               {"incomplete option '--timeout'"},
                               {"Mounted memfs"}}),
    CaseName);

// --windows takes the versions the driver supports and nothing else.
ToolCase BadWindows(const char* Name, const char* Value) {
    return {Name, {"--windows", Value, "devices"},           Usage,
            {},   {"--windows takes 6.1, 6.2, 6.3 or 10.0"}, {"Booting"}};
}
ToolCase GoodWindows(const char* Name, const char* Value) {
    return {Name,
            {"--windows", Value, "devices"},
            Success,
            {std::string("Windows ") + Value, Clean},
            {}};
}

INSTANTIATE_TEST_SUITE_P(
    WindowsVersions, Tool,
    ::testing::Values(BadWindows("unknown_version", "99.9"), BadWindows("major_only", "10"),
                      BadWindows("trailing_text", "6.1x"), BadWindows("too_old", "5.1"),
                      BadWindows("empty", ""), GoodWindows("windows_8", "6.2"),
                      GoodWindows("windows_8_1", "6.3"), GoodWindows("windows_10", "10.0")),
    CaseName);

} // namespace

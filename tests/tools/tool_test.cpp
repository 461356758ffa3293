// The `tarvo` tool as an operator runs it: each case is one command line,
// the exit code it must end with and what must (or must not) appear on
// standard output and standard error. Every run that boots the kernel ends
// with the verifier's verdict, which must be clean whatever was refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run_tool.h"

namespace {

using tarvo_test::RunTool;
using Words = std::vector<std::string>;

// Turns tables of command lines into parameterized tests: one test body hands its ToolCase to
// Check, which sets the environment, runs the tool through RunTool and compares exit code and
// output fragments. Small builder functions fill in the expectations that a family of cases
// shares, such as a refusal before the boot. The cases share no state except the process
// environment, which ScopedVariable restores after each run. Expected texts are literal pieces of
// the tool's messages, so rewording a message means changing them here too.
constexpr int Success = 0;
// The tool's help also lists code 2, for a verifier complaint. No case expects it, so a run that
// ends that way fails its exit code check.
constexpr int Failed = 1; // a command could not do its work
// Told apart from Failed by timing: a refused mount such as C: boots first and ends with 1, while
// a misspelt command ends with 64 before the boot.
constexpr int Usage = 64; // the command line was wrong; nothing ran

// Looked for on standard error. Cases that expect Failed ask for it too, so a refused command
// still has to leave a kernel that shuts down without complaints.
constexpr const char* Clean = "Verifier: clean";
// Serves as the sign that a run got past parsing: sessions such as list_alone require it on
// standard error, while help, version and usage cases require its absence there.
constexpr const char* Booting = "Booting the hosted kernel";

// Cases are written as positional aggregates, so the order of the fields is part of every table
// below. A new field belongs at the end with a default; one put in the middle would shift the
// values after it, and between two Words fields the compiler would not notice. The defaults let a
// case stop after ErrHas.
struct ToolCase {
    const char* Name;
    // Each element reaches the tool as one argument with no shell in between. A lone ";" therefore
    // separates commands without quoting, and values such as " 20000" or "" arrive with their
    // space or emptiness intact.
    Words Args;
    // Compared exactly. RunTool reports a death by signal as 128 plus the signal number, which
    // matches none of the three codes above, so a crash fails the case even when the expected text
    // was printed before it.
    int ExitCode;
    // Fragments are searched for in the whole stream, each on its own, so their order in the list
    // is not checked. To pin the order of lines, join them in one fragment, as demo does with
    // "renamed from" followed by "renamed to".
    Words OutHas;        // each appears on standard output
    Words ErrHas;        // each appears on standard error
    // Useful for showing that a later command did not run: failure_stops_the_run ends with list,
    // and the absence of "Mounted volumes:" proves that the failed unmount stopped the line.
    Words OutLacks = {}; // none appears on standard output
    Words ErrLacks = {}; // none appears on standard error
    // TARVO_EXTRA_CHECKS for the run; unset when null.
    const char* ExtraChecks = nullptr;
};

// Both streams go into each failure message, because the reason for a text missing on one is often
// an error printed on the other.
std::string Shown(const tarvo_test::ToolRun& Run) {
    return "--- standard output:\n" + Run.Out + "--- standard error:\n" + Run.Err;
}

// Sets an environment variable (unsets it for null) until it goes out of
// scope, then puts the former value back.
class ScopedVariable {
  public:
    // Only the pointer to the name is kept, so Name must outlive the object; a string literal
    // does.
    ScopedVariable(const char* Name, const char* Value) : Name_(Name) {
        // The value is copied before Set runs, since setenv may invalidate what getenv returned.
        // An empty Former_ means the variable did not exist, which differs from one that existed
        // with an empty value.
        if (const char* Former = std::getenv(Name)) {
            Former_ = Former;
        }
        Set(Value);
    }
    // With TARVO_EXTRA_CHECKS=0 in the surrounding environment, a case whose value is null runs
    // with the variable unset, and this puts "0" back. Had there been no former value, the null
    // passed here removes the variable.
    ~ScopedVariable() { Set(Former_ ? Former_->c_str() : nullptr); }
    // A copy would restore the former value a second time, possibly over a setting made in
    // between.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    void Set(const char* Value) {
        if (Value != nullptr) {
            // The last argument makes setenv replace an existing value; with 0 the surrounding
            // value would stay in force and the case would test the wrong setting. The change
            // applies to the whole process, so cases within one process must run one after
            // another, as gtest does.
            setenv(Name_, Value, 1);
        } else {
            unsetenv(Name_);
        }
    }
    const char* Name_;
    std::optional<std::string> Former_;
};

// Runs the tool once and judges that single run. The checks are EXPECT rather than ASSERT, so one
// failing case reports all its mismatches, from the exit code to the last unwanted fragment,
// instead of stopping at the first.
void Check(const ToolCase& Case) {
    // Has to come before RunTool, which hands the child the environment as it stands at the spawn.
    // Being a local object, it also restores the variable when RunTool throws because the tool
    // could not be started.
    ScopedVariable Extra("TARVO_EXTRA_CHECKS", Case.ExtraChecks);
    auto Run = RunTool(Case.Args);
    EXPECT_EQ(Run.ExitCode, Case.ExitCode) << Shown(Run);
    for (const auto& Text : Case.OutHas) {
        EXPECT_NE(Run.Out.find(Text), std::string::npos)
            << "missing on standard output: " << Text << "\n"
            << Shown(Run);
    }
    // Failing sessions rest mostly on this loop: their reason is expected here, while OutHas is
    // often empty, as in keepalive_of_nothing.
    for (const auto& Text : Case.ErrHas) {
        EXPECT_NE(Run.Err.find(Text), std::string::npos)
            << "missing on standard error: " << Text << "\n"
            << Shown(Run);
    }
    // An empty fragment would be found at position 0 of any text and fail the case, so lists of
    // unwanted texts must hold real ones. To expect nothing in particular, leave the list itself
    // empty.
    for (const auto& Text : Case.OutLacks) {
        EXPECT_EQ(Run.Out.find(Text), std::string::npos)
            << "unexpected on standard output: " << Text << "\n"
            << Shown(Run);
    }
    for (const auto& Text : Case.ErrLacks) {
        EXPECT_EQ(Run.Err.find(Text), std::string::npos)
            << "unexpected on standard error: " << Text << "\n"
            << Shown(Run);
    }
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ToolCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

// The fixture adds nothing of its own; it only ties the parameter type to the suites. Every
// INSTANTIATE_TEST_SUITE_P below feeds the one test body that follows, and the full test name
// joins suite, fixture, test and case, for example Sessions/Tool.Runs/demo.
class Tool : public ::testing::TestWithParam<ToolCase> {};
TEST_P(Tool, Runs) {
    Check(GetParam());
}
// gtest accepts only letters, digits and underscores in these names and wants them unique within
// one instantiation. That is why a case for version 6.3 is called windows_8_1 and not something
// with a dot.
std::string CaseName(const ::testing::TestParamInfo<ToolCase>& Info) {
    return Info.param.Name;
}

// The README's runs. A command's output is all that standard output holds;
// the banner, the echoed commands and the verdict are on standard error.
INSTANTIATE_TEST_SUITE_P(
    Sessions, Tool,
    ::testing::Values(
        ToolCase{
            "demo",
            {"demo"},
            Success,
            {"Mounted memfs at M: (volume \\Device\\Volume{", "Unmounted M:.",
             "An application opened \\??\\M: (device type 0x8", "Metrics of the volume at M:\n",
             // The files step: memfs received the opens and every close.
             "Created the file           \\demo.txt            FILE_CREATED\n",
             "Created relatively         notes.txt in \\docs   FILE_CREATED\n",
             "  open     \\docs\\notes.txt          FILE_CREATED (file)\n",
             "memfs: 0 handles still open\n",
             // The watch step: a create and a rename through the volume
             // reach the watcher, the rename as its old and its new name.
             "The watcher was told: added watched.txt\n",
             "The watcher was told: renamed from watched.txt\n"
             "The watcher was told: renamed to renamed.txt\n",
             // The keepalive step: the service's end takes its volume.
             "The driver unmounted K: when the armed keepalive handle closed.\n",
             // The driver's event-log entries: no format slips, and a
             // message cut into three entries shown whole.
             "Creating disk device; mount point = M:; mount ID = 1\n",
             "disk device name: \\Device\\Volume{5D1C7A0E-3B42-4F6E-9A85-1C2E7B9D4F30}; "
             "symbolic link name: \\DosDevices\\Global\\Volume{5D1C7A0E-3B42-4F6E-9A85-"
             "1C2E7B9D4F30}; mount point: \\DosDevices\\M:; type: 8\n"},
            {Booting, "\n$ tarvo demo\n", "\n$ tarvo mount M:\n", "\n$ tarvo eventlog\n", Clean},
            {"::", "(null)", Booting, "$ tarvo", "Verifier"}},
        // A service that stops without releasing its volume: the armed
        // keepalive handle's close makes the driver unmount it.
        ToolCase{"keepalive",
                 {"mount", "K:", ";", "keepalive", "K:", ";", "list", ";", "eventlog"},
                 Success,
                 {"The driver unmounted K: when the armed keepalive handle closed.\n",
                  "Mounted volumes:\n  (none)\n", "Activating keepalive handle from process ",
                  "Unmounting due to keepalive close.\n"},
                 {"$ tarvo keepalive K:", Clean}},
        ToolCase{"keepalive_of_nothing",
                 {"keepalive", "K:", ";", "list"},
                 Failed,
                 {},
                 {"nothing is mounted at K: in this session", Clean},
                 {"Mounted volumes:"}},
        ToolCase{"demo_among_other_commands",
                 {"mount", "N:", ";", "demo", ";", "list"},
                 Success,
                 {"Mounted memfs at N:", "Unmounted M:.", "System event log:\n",
                  "Mounted volumes:\n  N:  "},
                 {"$ tarvo mount N:", "$ tarvo demo", Clean}},
        ToolCase{"memfs_of_a_chosen_size",
                 {"mount", "M:", "--file-system", "memfs:64K", ";", "volume", "M:", "--label",
                  "SMALL", ";", "unmount", "M:"},
                 Success,
                 {"Set the label of M: to \"SMALL\"\n", "  label          \"SMALL\"\n",
                  "  file system    MEMFS\n", "  size           65536 bytes\n",
                  "  free           65536 bytes\n"},
                 {"$ tarvo volume M: --label SMALL", Clean}},
        ToolCase{"list_alone",
                 {"list"},
                 Success,
                 {"Mounted volumes:\n  (none)\nMount manager links:\n  (none)\n"},
                 {Booting, "$ tarvo list", Clean},
                 {Booting, "$ tarvo", "Verifier"}},
        ToolCase{"directory_mount_point",
                 {"mount", "C:\\mnt\\x", ";", "list", ";", "use", "C:\\mnt\\x", ";", "files",
                  "C:\\mnt\\x", ";", "unmount", "C:\\mnt\\x"},
                 Success,
                 {"\\DosDevices\\C:\\mnt\\x -> ", "(directory)",
                  "An application opened \\??\\C:\\mnt\\x: the root directory of the volume\n",
                  "Opened relatively          docs in \\            FILE_OPENED\n",
                  "memfs: 0 handles still open\n", "Unmounted C:\\mnt\\x"},
                 {"Made the directory C:\\mnt\\x", "adding the flag use-mount-manager", Clean}},
        ToolCase{"windows7",
                 {"--windows", "6.1", "mount", "M:", ";", "metrics", "M:"},
                 Success,
                 {"FCBs allocated"},
                 {"reporting Windows 6.1, build 7601", Clean}},
        ToolCase{"hello_file_system",
                 {"mount", "M:", "--file-system", "hello", ";", "use", "M:", ";", "files", "M:"},
                 Failed,
                 {"Mounted hello at M: (volume ", "An application opened \\??\\M: (device type"},
                 {"files creates files and shows what memfs received; the volume at M: serves "
                  "hello",
                  Clean},
                 {"Created the file"}},
        ToolCase{"failure_stops_the_run",
                 {"unmount", "M:", ";", "list"},
                 Failed,
                 {},
                 {"nothing is mounted at M: in this session", Clean},
                 {"Mounted volumes:"}}),
    CaseName);

// The command line as a whole: help, version, and what is refused before
// anything runs (the usage exit code, no boot).
ToolCase NothingRuns(const char* Name, Words Args, Words ErrHas) {
    // The values follow the field order of ToolCase: nothing is required on standard output, two
    // texts are forbidden there, and the boot message is forbidden on standard error. For
    // wrong_later_command, "mount M: ; list x", this means the whole line is checked before its
    // first command runs: the mistake in list must keep the correct mount from happening.
    return {Name, std::move(Args), Usage, {}, std::move(ErrHas), {"Mounted", "Metrics"}, {Booting}};
}

// Version and help are spelled out in full because they end with Success, whereas NothingRuns
// expects the usage code; they still forbid the boot message. Among the refusals, memfs:lots must
// be quoted back whole, although the name before the colon is a known file system, and --help
// after an unknown command must not hide the unknown name.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Tool,
    ::testing::Values(
        ToolCase{"version",
                 {"--version"},
                 Success,
                 {std::string("tarvo ") + TARVO_VERSION + "\n",
                  "driver interface {F02B9866-6D78-348B-AD99-2A55AA54A850}\n"},
                 {},
                 {},
                 {Booting}},
        ToolCase{"help_lists_the_exit_codes",
                 {"--help"},
                 Success,
                 {"exit codes:\n", "  0   every command succeeded", "  1   a command failed",
                  "  2   the commands ran, but the verifier", "  64  the command line was wrong"},
                 {},
                 {},
                 {Booting}},
        NothingRuns("no_command", {}, {"usage: tarvo"}),
        NothingRuns("unknown_command", {"frobnicate"}, {"unknown command 'frobnicate'"}),
        NothingRuns("unknown_option", {"--frobnicate", "list"}, {"unknown option '--frobnicate'"}),
        NothingRuns("unknown_flag", {"mount", "M:", "--flag", "no-such-flag"},
                    {"unknown mount flag 'no-such-flag'; known flags:"}),
        NothingRuns("wrong_later_command", {"mount", "M:", ";", "list", "x"},
                    {"list: unexpected argument 'x'", "usage: tarvo list"}),
        NothingRuns("fuse_without_a_directory", {"mount", "M:", "--fuse"},
                    {"mount: --fuse takes the Linux directory to export the volume at"}),
        NothingRuns(
            "unknown_file_system", {"mount", "M:", "--file-system", "ntfs"},
            {"mount: --file-system takes memfs[:SIZE], hello or passthrough:PATH; not 'ntfs'"}),
        NothingRuns("memfs_of_no_size", {"mount", "M:", "--file-system", "memfs:lots"},
                    {"mount: --file-system takes memfs[:SIZE], hello or passthrough:PATH; not "
                     "'memfs:lots'"}),
        NothingRuns("security_without_a_file", {"security", "M:"},
                    {"security: needs the mount point and a file on it (M: \\demo.txt)"}),
        NothingRuns("volume_label_without_text", {"volume", "M:", "--label"},
                    {"volume: --label needs the label"}),
        NothingRuns("fuse_twice", {"mount", "M:", "--fuse", "/tmp/a", "--fuse", "/tmp/b"},
                    {"mount: --fuse is given twice"}),
        NothingRuns("help_of_an_unknown_command", {"frobnicate", "--help"},
                    {"unknown command 'frobnicate'"})),
    CaseName);

// Every command has its own help, and refuses what it does not take.
ToolCase CommandHelp(const char* Name, Words Args, const char* Usage) {
    // The parameter Usage hides the constant of the same name within this function; the expected
    // code is Success. The newline closes the expected text, so for list the output must hold
    // "usage: tarvo list" with nothing after it on that line. An option added to a command's
    // synopsis therefore fails its case until the text is updated.
    return {Name, std::move(Args), Success, {std::string("usage: tarvo ") + Usage + "\n"}, {},
            {},   {Booting}};
}

// Two cases pin how mount reads its words. With "mount M: --threads 2 -h" the help request wins
// even after valid arguments, and the synopsis is the same as for --help, so both copies change
// together. With "mount --threads 2" the 2 belongs to the option and must not be taken for the
// mount point, which is then reported missing.
INSTANTIATE_TEST_SUITE_P(
    EachCommand, Tool,
    ::testing::Values(
        CommandHelp("demo_help", {"demo", "--help"}, "demo"),
        CommandHelp("mount_help", {"mount", "--help"},
                    "mount POINT [--file-system FS] [--fuse DIR] [--flag NAME]... [--timeout MS] "
                    "[--threads N] [--gc-interval MS]"),
        CommandHelp("mount_help_after_arguments", {"mount", "M:", "--threads", "2", "-h"},
                    "mount POINT [--file-system FS] [--fuse DIR] [--flag NAME]... [--timeout MS] "
                    "[--threads N] [--gc-interval MS]"),
        CommandHelp("unmount_help", {"unmount", "--help"}, "unmount POINT"),
        CommandHelp("list_help", {"list", "--help"}, "list"),
        CommandHelp("metrics_help", {"metrics", "--help"}, "metrics POINT"),
        CommandHelp("use_help", {"use", "--help"}, "use POINT"),
        CommandHelp("devices_help", {"devices", "--help"}, "devices"),
        CommandHelp("eventlog_help", {"eventlog", "--help"}, "eventlog"),
        CommandHelp("debugger_help", {"debugger", "--help"}, "debugger"),
        NothingRuns("demo_extra", {"demo", "x"}, {"demo: unexpected argument 'x'"}),
        NothingRuns("mount_extra", {"mount", "M:", "x"}, {"mount: unexpected argument 'x'"}),
        NothingRuns("mount_without_point", {"mount"}, {"mount: missing the mount point"}),
        NothingRuns("mount_option_for_point", {"mount", "--threads", "2"},
                    {"mount: missing the mount point"}),
        NothingRuns("unmount_extra", {"unmount", "M:", "x"}, {"unmount: unexpected argument 'x'"}),
        NothingRuns("unmount_without_point", {"unmount"}, {"unmount: missing the mount point"}),
        NothingRuns("list_extra", {"list", "x"}, {"list: unexpected argument 'x'"}),
        NothingRuns("metrics_extra", {"metrics", "M:", "x"}, {"metrics: unexpected argument 'x'"}),
        NothingRuns("metrics_without_point", {"metrics"}, {"metrics: missing the mount point"}),
        NothingRuns("use_extra", {"use", "M:", "x"}, {"use: unexpected argument 'x'"}),
        NothingRuns("use_without_point", {"use"}, {"use: missing the mount point"}),
        NothingRuns("devices_extra", {"devices", "x"}, {"devices: unexpected argument 'x'"}),
        NothingRuns("eventlog_extra", {"eventlog", "x"}, {"eventlog: unexpected argument 'x'"}),
        NothingRuns("debugger_extra", {"debugger", "x"}, {"debugger: unexpected argument 'x'"})),
    CaseName);

// Mount points that would shadow the system volume, lie on no volume that
// takes them, or could not be made: each is refused, nothing stays mounted
// and the verifier stays clean.
INSTANTIATE_TEST_SUITE_P(
    MountPoints, Tool,
    ::testing::Values(ToolCase{"system_volume_letter",
                               {"mount", "C:"},
                               Failed,
                               {},
                               {Clean, "C: is the system volume"},
                               {"Mounted memfs"}},
                      ToolCase{"system_volume_root",
                               {"mount", "C:\\"},
                               Failed,
                               {},
                               {Clean, "C: is the system volume"},
                               {"Mounted memfs"}},
                      ToolCase{"system_volume_bare_letter",
                               {"mount", "c"},
                               Failed,
                               {},
                               {Clean, "C: is the system volume"},
                               {"Mounted memfs"}},
                      ToolCase{"directory_on_missing_drive",
                               {"mount", "D:\\mnt\\x"},
                               Failed,
                               {},
                               {Clean, "there is no drive D here"},
                               {"Mounted memfs"}},
                      ToolCase{"directory_on_a_tarvo_volume",
                               {"mount", "M:", ";", "mount", "M:\\x"},
                               Failed,
                               {},
                               {Clean, "M: is not the system volume"},
                               {"Mounted memfs at M:\\x"}},
                      ToolCase{"directory_not_empty",
                               {"mount", "C:\\mnt\\x", ";", "mount", "C:\\mnt", ";", "list"},
                               Failed,
                               {},
                               {Clean, "could not be set on C:\\mnt: it is not empty",
                                "the volume was unmounted again"},
                               {"Mounted memfs at C:\\mnt:", "Mounted volumes:"}},
                      ToolCase{"directory_inside_a_mount_point",
                               {"mount", "C:\\mnt\\x", ";", "mount", "C:\\mnt\\x\\y"},
                               Failed,
                               {},
                               {Clean, "lies inside the mount point C:\\mnt\\x"},
                               {"Mounted memfs at C:\\mnt\\x\\y"}},
                      ToolCase{"directory_mounted_twice",
                               {"mount", "C:\\mnt\\x", ";", "mount", "c:\\MNT\\X\\"},
                               Failed,
                               {},
                               {Clean, "already mounted there"},
                               {"Mounted memfs at c:"}},
                      ToolCase{"directory_with_a_bad_name",
                               {"mount", "C:\\a*b"},
                               Failed,
                               {},
                               {Clean, "could not make the directory C:\\a*b"},
                               {"Mounted memfs"}},
                      ToolCase{"letter_mounted_twice",
                               {"mount", "M:", ";", "mount", "m:\\"},
                               Failed,
                               {},
                               {Clean, "already mounted there"},
                               {"Mounted memfs at m:"}}),
    CaseName);

// Numbers are decimal digits in the option's range, nothing else.
ToolCase BadNumber(const char* Name, const char* Option, const char* Value) {
    // The message is checked in two pieces, the option's name at the front and the quoted value at
    // the end, which leaves the wording of the range between them free. For "--threads 65" they
    // are "mount: --threads takes" and "not '65'". The quotes make odd values visible: an empty
    // one must appear as ''.
    return NothingRuns(
        Name, {"mount", "M:", Option, Value},
        {std::string("mount: ") + Option + " takes", std::string("not '") + Value + "'"});
}
// Shows that the value is accepted and the mount succeeds; what the option then does is not
// checked here.
ToolCase GoodNumber(const char* Name, const char* Option, const char* Value) {
    // The line ends without an unmount, so the clean verdict also covers a session that finishes
    // with its volume still mounted.
    return {Name, {"mount", "M:", Option, Value}, Success, {"Mounted memfs at M:"}, {Clean}};
}

// Limits are tested on both sides: 14999 and 300001 are refused while 15000 and 300000 pass,
// likewise 0 and 65 against 1 and 64 threads. Zero is accepted for the time-out and the interval,
// outside their ranges. The large values catch wrapping: 18446744073709551616 is 2^64 and
// 4294967296 is 2^32, and both would become an acceptable 0 if cut to 64 or 32 bits. In the same
// way -1 as a 32-bit unsigned number is 4294967295, the largest valid interval.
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
                      NothingRuns("option_without_value", {"mount", "M:", "--timeout"},
                                  {"incomplete option '--timeout'"})),
    CaseName);

// --windows takes the versions the driver supports and nothing else.
ToolCase BadWindows(const char* Name, const char* Value) {
    // The option stands before the command and applies to the whole run. The expected message
    // lists the accepted versions, so supporting another one changes this text as well as the
    // tables.
    return NothingRuns(Name, {"--windows", Value, "devices"},
                       {"--windows takes 6.1, 6.2, 6.3 or 10.0"});
}
// Success alone would not show that the version was used, so the run must also report it on
// standard error.
ToolCase GoodWindows(const char* Name, const char* Value) {
    // "Driver objects" shows that the devices command really ran. The comma after the version
    // closes the number: "reporting Windows 6.2," would not match a longer version that merely
    // begins with 6.2.
    return {Name,
            {"--windows", Value, "devices"},
            Success,
            {"Driver objects"},
            {std::string("reporting Windows ") + Value + ",", Clean}};
}

// TARVO_EXTRA_CHECKS=0 turns the verifier's expensive checks off for the
// whole run, as the benchmarks do; unset or any other value leaves them on.
// Either way the run ends with the verifier's clean verdict.
ToolCase ExtraChecks(const char* Name, const char* Value, bool Off) {
    // Must equal the tool's wording exactly. The cases that forbid the note would pass unnoticed
    // after a rewording, but the "off" case, which requires it, would then fail and show the
    // mismatch.
    constexpr const char* OffNote = "The verifier's extra checks are off (TARVO_EXTRA_CHECKS=0).";
    // Starts from what both settings share: success and a clean verdict. The conditional after it
    // yields the chosen member itself, not a copy, so the note is added to this case's required or
    // forbidden texts.
    ToolCase Case{
        Name, {"mount", "M:", ";", "use", "M:", ";", "unmount", "M:"}, Success, {}, {Clean}};
    (Off ? Case.ErrHas : Case.ErrLacks).push_back(OffNote);
    // Assigned by name because the fields before it were left at their defaults. A null stays null
    // and makes Check remove the variable for the run.
    Case.ExtraChecks = Value;
    return Case;
}

// Only "0" may switch the checks off; "1" and "yes" stand for other values. The unset case holds
// even when the test run itself was started with the variable set, since Check removes it first.
INSTANTIATE_TEST_SUITE_P(ExtraChecksSwitch, Tool,
                         ::testing::Values(ExtraChecks("off", "0", true),
                                           ExtraChecks("on", "1", false),
                                           ExtraChecks("other_value", "yes", false),
                                           ExtraChecks("unset", nullptr, false)),
                         CaseName);

// The refused values probe for loose comparison: "10" is the beginning of the accepted 10.0, and
// "6.1x" begins with the accepted 6.1, so matching by prefix in either direction would let one of
// them through. Version 6.1 itself is exercised by the windows7 session, which also checks the
// build number.
INSTANTIATE_TEST_SUITE_P(
    WindowsVersions, Tool,
    ::testing::Values(BadWindows("unknown_version", "99.9"), BadWindows("major_only", "10"),
                      BadWindows("trailing_text", "6.1x"), BadWindows("too_old", "5.1"),
                      BadWindows("empty", ""), GoodWindows("windows_8", "6.2"),
                      GoodWindows("windows_8_1", "6.3"), GoodWindows("windows_10", "10.0")),
    CaseName);

} // namespace

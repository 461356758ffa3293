// tarvo::Serve as an author's program runs it: the command line read into
// options, and hello served for real (kernel booted, driver loaded, volume
// mounted, its files opened by an application, a signal that unmounts), each run ending with the
// verifier's verdict, which Serve folds into its exit code.
#include <csignal>

#include <gtest/gtest.h>

#include "hello_fs.h"
#include "service/native_calls.h"
#include "service/service.h"
#include "tarvo/serve.h"

namespace {

using tarvo::ServeOptions;

// Builds an argv as main would get it, with the program's path at index 0. Args is taken by value,
// so the insertion leaves the caller's list alone. The full path lets the tests see that only its
// last part, hello, becomes Program.
ServeOptions Parse(std::vector<const char*> Args) {
    Args.insert(Args.begin(), "/usr/bin/hello");
    return tarvo::ParseServeOptions(static_cast<int>(Args.size()), Args.data());
}

TEST(ServeOptionsTest, CommandLines) {
    ServeOptions Default = Parse({});
    EXPECT_EQ(Default.Program, "hello");
    EXPECT_EQ(Default.MountPoint, u"M:");
    EXPECT_TRUE(Default.Error.empty()) << Default.Error;
    EXPECT_TRUE(Default.Keepalive) << "a program that dies takes its volume by default";
    EXPECT_FALSE(Parse({"X:", "--no-keepalive"}).Keepalive);

    ServeOptions Given = Parse({"X:", "--threads", "4", "--flag", "batching", "--verbose"});
    EXPECT_EQ(Given.MountPoint, u"X:");
    EXPECT_EQ(Given.Threads, 4u);
    EXPECT_EQ(Given.Flags, std::vector<std::string>{"batching"});
    EXPECT_TRUE(Given.Verbose);
    EXPECT_TRUE(Given.Error.empty()) << Given.Error;

    // The mount point may be left out even when options follow: a first argument that is an option
    // leaves M: in place.
    ServeOptions NoPoint = Parse({"--gc-interval", "1000"});
    EXPECT_EQ(NoPoint.MountPoint, u"M:");
    EXPECT_EQ(NoPoint.GcIntervalMs, 1000u);

    EXPECT_TRUE(Parse({"X:", "--help"}).Help);

    // Says is a piece that must occur somewhere in the error, so the rest of the wording may
    // change. An option without its value, as in the last row, gets the same message as an unknown
    // one.
    struct Wrong {
        std::vector<const char*> Args;
        const char* Says;
    } Cases[] = {
        {{"--threads", "0"}, "--threads takes a count from 1 to 64; not '0'"},
        {{"M:", "--timeout", "-5"}, "--timeout takes milliseconds"},
        {{"M:", "--flag", "nonsense"}, "unknown mount flag 'nonsense'"},
        {{"M:", "--bogus"}, "unknown or incomplete option '--bogus'"},
        {{"M:", "N:"}, "unexpected argument 'N:'"},
        {{"M:", "--threads"}, "unknown or incomplete option '--threads'"},
    };
    for (const auto& C : Cases) {
        ServeOptions Read = Parse(C.Args);
        EXPECT_NE(Read.Error.find(C.Says), std::string::npos) << Read.Error;
    }
}

TEST(ServeTest, HelpAndWrongCommandLinesServeNothing) {
    testing::internal::CaptureStdout();
    // Help was asked for, so it goes to standard output and counts as success, whereas the wrong
    // command line below goes to standard error with ServeUsage.
    EXPECT_EQ(tarvo::Serve(hello::FileSystem(), Parse({"--help"})), tarvo::ServeSuccess);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("usage: hello [POINT]"),
              std::string::npos);

    testing::internal::CaptureStderr();
    // 99 is above the limit of 64. Parse only records the error in the options; it is Serve that
    // prints it and turns it into the exit code.
    EXPECT_EQ(tarvo::Serve(hello::FileSystem(), Parse({"--threads", "99"})), tarvo::ServeUsage);
    std::string Said = testing::internal::GetCapturedStderr();
    EXPECT_NE(Said.find("hello: --threads takes a count from 1 to 64; not '99' (see: hello "
                        "--help)"),
              std::string::npos)
        << Said;
    EXPECT_EQ(Said.find("verifier"), std::string::npos) << "nothing was booted";
}

// Name becomes the end of the test's name, so it must hold only letters, digits and underscores.
// Heard is the signal as the unmounting message spells it.
struct ServedCase {
    const char* Name;
    const char* MountPoint;
    int Signal;
    const char* Heard;
};

class ServeHello : public testing::TestWithParam<ServedCase> {};

// What an application's open on the served volume gave.
struct AppOpen {
    std::u16string Name; // from the mount point
    ACCESS_MASK Access;
    ULONG Options;
    NTSTATUS Status;
    ULONG_PTR Outcome; // on success
};

// The volume serves until the signal: an application opens its root and
// its file, and is refused a write, then the signal unmounts it, and the
// verifier finds nothing.
TEST_P(ServeHello, ServesUntilTheSignalAndUnmountsCleanly) {
    const ServedCase& C = GetParam();
    ServeOptions Options = Parse({C.MountPoint});
    ASSERT_TRUE(Options.Error.empty()) << Options.Error;
    // The refused rows have 0 as Outcome only to fill the field, since it is compared for
    // successes alone.
    const AppOpen Opens[] = {
        {u"\\", FILE_GENERIC_READ, FILE_DIRECTORY_FILE, STATUS_SUCCESS, FILE_OPENED},
        {u"\\hello.txt", FILE_GENERIC_READ, FILE_NON_DIRECTORY_FILE, STATUS_SUCCESS, FILE_OPENED},
        {u"\\hello.txt", FILE_GENERIC_WRITE, 0, STATUS_MEDIA_WRITE_PROTECTED, 0},
        {u"\\other.txt", FILE_GENERIC_READ, 0, STATUS_OBJECT_NAME_NOT_FOUND, 0},
    };
    std::vector<tarvo::service::native::IoResult> Got;
    // Runs while Serve is still inside its call, with the volume mounted. What it captures by
    // reference lives in the test body, which outlasts that call.
    Options.Serving = [&](const std::u16string& MountPoint) {
        for (const AppOpen& O : Opens) {
            tarvo::service::native::FileOpen Request;
            Request.Path = u"\\??\\" + MountPoint + O.Name;
            Request.Access = O.Access;
            Request.Options = O.Options;
            HANDLE Handle = nullptr;
            Got.push_back(tarvo::service::native::OpenFile(Request, &Handle));
            // Closed at once, so no file is held open on the volume when the signal starts the
            // unmount.
            if (Handle != nullptr) {
                tarvo::service::native::Close(Handle);
            }
        }
        // Sent to this same process, and only after the last open, so Got is complete before the
        // unmount begins.
        raise(C.Signal);
    };
    testing::internal::CaptureStderr();
    int Code = tarvo::Serve(hello::FileSystem(), Options);
    std::string Said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Code, tarvo::ServeSuccess) << Said;
    // Fatal, because the loop below uses one index for both lists. It also catches a Serving that
    // never ran, where an empty Got would let the loop pass without checking anything.
    ASSERT_EQ(Got.size(), std::size(Opens));
    for (size_t i = 0; i < Got.size(); ++i) {
        EXPECT_EQ(Got[i].Status, Opens[i].Status) << "open " << i;
        if (NT_SUCCESS(Opens[i].Status)) {
            EXPECT_EQ(Got[i].Information, Opens[i].Outcome) << "open " << i;
        }
    }
    // Each line is searched for by itself, so their order is not checked. The first is cut after
    // "(volume ", which leaves what follows it open.
    for (std::string Line : {std::string("hello: serving at ") + C.MountPoint + " (volume ",
                             std::string("hello: ") + C.Heard + ": unmounting " + C.MountPoint,
                             std::string("hello: unmounted ") + C.MountPoint + ".",
                             std::string("hello: verifier: clean")}) {
        EXPECT_NE(Said.find(Line), std::string::npos) << "missing: " << Line << "\n" << Said;
    }
}

// Covers both signals and both kinds of mount point, drive letters and a directory. The lambda
// names each case by its Name field instead of by its index.
INSTANTIATE_TEST_SUITE_P(Signals, ServeHello,
                         testing::Values(ServedCase{"sigterm", "M:", SIGTERM, "SIGTERM"},
                                         ServedCase{"sigint", "Q:", SIGINT, "SIGINT"},
                                         ServedCase{"directory", "C:\\mnt\\hello", SIGTERM,
                                                    "SIGTERM"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(ServeTest, RefusedMountPointFailsAndLeavesNothing) {
    testing::internal::CaptureStderr();
    // C: parses well, so the refusal comes from the mount itself. That is why a verifier verdict
    // is expected here, unlike after a usage error.
    EXPECT_EQ(tarvo::Serve(hello::FileSystem(), Parse({"C:"})), tarvo::ServeFailure);
    std::string Said = testing::internal::GetCapturedStderr();
    EXPECT_NE(Said.find("hello: mount C: refused: "), std::string::npos) << Said;
    EXPECT_NE(Said.find("hello: verifier: clean"), std::string::npos) << Said;
}

// A volume released from outside (here by its mount point, as another
// program may) ends the run as a failure that says so, still clean.
TEST(ServeTest, VolumeGoneWithoutASignalEndsTheRun) {
    ServeOptions Options = Parse({"M:"});
    // Starts as something other than success, so the check below also fails if the callback never
    // ran.
    NTSTATUS Released = STATUS_PENDING;
    Options.Serving = [&](const std::u16string& MountPoint) {
        // No signal is raised here: the release alone must make Serve return.
        Released = tarvo::service::UnmountByMountPoint(MountPoint);
    };
    testing::internal::CaptureStderr();
    int Code = tarvo::Serve(hello::FileSystem(), Options);
    std::string Said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Released, STATUS_SUCCESS);
    // The failure comes from the unrequested release, not from the verifier, whose verdict is
    // still expected to be clean below.
    EXPECT_EQ(Code, tarvo::ServeFailure) << Said;
    EXPECT_NE(Said.find("hello: the volume at M: went away without being asked"), std::string::npos)
        << Said;
    EXPECT_NE(Said.find("hello: verifier: clean"), std::string::npos) << Said;
}

} // namespace

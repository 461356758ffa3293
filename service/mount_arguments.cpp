// Command-line mount options, read strictly: see mount_arguments.h.
#include "service/mount_arguments.h"

#include <charconv>

#include "mount/mount.h"
#include "service/text.h"

namespace tarvo::service {
namespace {

// A numeric mount option: the numbers it takes, 0 too when Zero allows it
// (the option's "none" or "default"), and how errors say so.
struct NumberOption {
    const char* Name;
    uint64_t Minimum;
    uint64_t Maximum;
    // Lets 0 through although it lies below Minimum.
    bool Zero;
    // Completes the sentence "NAME takes ...; not 'TEXT'" and spells the bounds out by hand, so it
    // has to change along with them.
    const char* Takes;
};

constexpr NumberOption TimeoutOption{"--timeout", TARVO_IRP_TIMEOUT_MINIMUM_MS,
                                     TARVO_IRP_TIMEOUT_MAXIMUM_MS, true,
                                     "milliseconds from 15000 to 300000, or 0 for the driver's "
                                     "default"};
constexpr NumberOption ThreadsOption{"--threads", 1, MaximumThreads, false, "a count from 1 to 64"};
constexpr NumberOption GcIntervalOption{"--gc-interval", TARVO_FCB_GC_MINIMUM_INTERVAL_MS,
                                        UINT32_MAX, true,
                                        "milliseconds, 500 or more, or 0 for no collector"};

// Parses from 0 instead of Minimum so that the option's own zero rule decides: "--threads 0"
// parses, then fails because Zero is false and 0 is below 1, while 65 already fails in
// ParseNumber. After a refusal Value may hold the refused number.
bool ReadNumber(const NumberOption& Option, const std::string& Text, uint64_t& Value,
                std::string& Error) {
    if (ParseNumber(Text, 0, Option.Maximum, Value) &&
        ((Option.Zero && Value == 0) || Value >= Option.Minimum)) {
        return true;
    }
    Error = std::string(Option.Name) + " takes " + Option.Takes + "; not '" + Text + "'";
    return false;
}

} // namespace

// Value is written only on success. Leading zeros are accepted, so "007" reads as 7.
bool ParseNumber(const std::string& Text, uint64_t Minimum, uint64_t Maximum, uint64_t& Value) {
    // from_chars takes no sign for unsigned types but would stop quietly
    // at the first non-digit: the whole text must be consumed.
    if (Text.empty() || Text[0] < '0' || Text[0] > '9') {
        return false;
    }
    uint64_t Read = 0;
    auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Read);
    // "12ms" stops at the m and leaves End short of the text's end; a number too big for 64 bits
    // comes back as an error code.
    if (Error != std::errc() || End != Text.data() + Text.size() || Read < Minimum ||
        Read > Maximum) {
        return false;
    }
    Value = Read;
    return true;
}

// Stops at the first wrong argument. When a number option is repeated, the last one wins, while
// flags add up. The mount point's form is not checked here; BuildStartRequest does that.
Outcome<MountOptions> ParseMountArguments(const std::vector<std::string>& Args) {
    auto Wrong = [](std::string Why) { return Failure{STATUS_INVALID_PARAMETER, std::move(Why)}; };
    if (Args.empty() || Args[0].starts_with("--")) {
        return Wrong("missing the mount point (M: or C:\\mnt\\x)");
    }
    MountOptions Options;
    Options.MountPoint = Widen(Args[0]);
    std::string Error;
    for (size_t i = 1; i < Args.size(); ++i) {
        const std::string& A = Args[i];
        // An option that comes last without its value matches none of the branches below that need
        // one, and ends at the "unknown or incomplete" message.
        bool HasValue = i + 1 < Args.size();
        uint64_t Value = 0;
        if (A == "--flag" && HasValue) {
            // Takes the next argument whatever it looks like: in "--flag --threads" the flag's
            // name is "--threads", which ParseMountFlags refuses after the loop.
            Options.Flags.push_back(Args[++i]);
        } else if (A == TimeoutOption.Name && HasValue) {
            if (!ReadNumber(TimeoutOption, Args[++i], Value, Error)) {
                return Wrong(Error);
            }
            Options.TimeoutMs = static_cast<uint32_t>(Value);
        } else if (A == ThreadsOption.Name && HasValue) {
            if (!ReadNumber(ThreadsOption, Args[++i], Value, Error)) {
                return Wrong(Error);
            }
            Options.Threads = static_cast<unsigned>(Value);
        } else if (A == GcIntervalOption.Name && HasValue) {
            if (!ReadNumber(GcIntervalOption, Args[++i], Value, Error)) {
                return Wrong(Error);
            }
            Options.GcIntervalMs = static_cast<uint32_t>(Value);
        } else if (A.starts_with("--")) {
            return Wrong("unknown or incomplete option '" + A + "'");
        } else {
            return Wrong("unexpected argument '" + A + "'");
        }
    }
    // Only the error matters here, so that a misspelt flag is reported with the other command-line
    // mistakes. The bits are dropped, and BuildStartRequest works them out again from the names.
    if (auto Flags = ParseMountFlags(Options.Flags); !Flags) {
        return Wrong(Flags.Error().Message);
    }
    return Options;
}

} // namespace tarvo::service

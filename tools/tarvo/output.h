// Where `tarvo` prints. A command's output goes to standard output;
// everything about the session (the boot banner, the echoed commands,
// notes, errors and the verifier's verdict) goes to standard error, so
// that output can be piped or parsed while the operator still sees what
// happened. Standard output is flushed before every line on standard
// error, so the two stay in order when they share a terminal or a file.
#pragma once

namespace tarvo::cli {

// A line about the session on standard error (the line break is added).
void Note(const char* Format, ...) __attribute__((format(printf, 1, 2)));

// "tarvo: " and a line on standard error; returns ExitFailure, so that a
// command can report and fail in one step.
int Fail(const char* Format, ...) __attribute__((format(printf, 1, 2)));

} // namespace tarvo::cli

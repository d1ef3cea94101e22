// The tools' command lines: one parse and one voice for what is wrong with
// them. CLI11 parses; a mistake is said in one line, "TOOL: PROBLEM", with
// the nearest option or subcommand of the command it was given to.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>

namespace toolcli {

// Parses argv into `app`. Returns the exit status when the run ends here:
// 0 after --help or --version (printed to standard output), 2 after a
// mistake (one line on standard error). Nothing when the tool goes on.
[[nodiscard]] std::optional<int> Parse(CLI::App& app, const std::string& tool, int argc, char** argv);

// The line Parse prints for a parse error, without the tool's name: the
// first argument no command took (an unknown option or subcommand, with
// the nearest name), else CLI11's own message.
std::string Problem(const CLI::App& app, const CLI::ParseError& error);

// A number MIN..MAX, refused as "VALUE is out of range MIN..MAX" (CLI11's own
// range check prints its bounds to six decimals); --help shows the range.
CLI::Validator InRange(double min, double max);
// A number above 0, refused as "VALUE is not a positive number".
CLI::Validator Positive();
// A count: decimal digits only (at most nine), MIN..MAX, refused as
// "\"VALUE\" is not a number" or "VALUE is out of range MIN..MAX"; the
// option's own text says the range in --help.
CLI::Validator Count(long min, long max);

// Runs `run`; what it still throws is one line, never an abort: running out
// of memory is "TOOL: out of memory", anything else "TOOL: WHAT" (control
// characters escaped); both give `status`.
int Guarded(const std::string& tool, int status, const std::function<int()>& run);
// As Guarded, in the voice of a command that checks what it is given and
// fails only on the host: "TOOL: out of host memory" exit 1, anything else
// "TOOL: could not go on: WHAT" exit 2.
int GuardedCommand(const std::string& tool, const std::function<int()>& run);

}  // namespace toolcli

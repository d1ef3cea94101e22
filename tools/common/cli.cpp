// One parse-and-catch for every tool's command line.
#include "tools/common/cli.h"

#include <cstdio>
#include <iostream>
#include <new>
#include <vector>

#include "sim/files/text.h"

namespace toolcli {

namespace {

std::string Join(const std::vector<std::string>& names, const char* last = " and ") {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    s += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + names[i];
  }
  return s;
}

// The nearest name: one the mistyped text begins (`-V` for --version), else
// the nearest by edit distance, dashes left out of both.
std::optional<std::string> NearestName(const std::string& typed, const std::vector<std::string>& names) {
  auto bare = [](const std::string& s) { return s.substr(std::min(s.find_first_not_of('-'), s.size())); };
  const std::string t = bare(typed);
  std::vector<std::string> bares;
  for (const auto& n : names) bares.push_back(bare(n));
  if (!t.empty()) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (bares[i].size() > t.size() && bares[i].compare(0, t.size(), t) == 0) return names[i];
    }
    // The same letters in another case (-V for -v) are a prefix too.
    for (size_t i = 0; i < names.size(); ++i) {
      if (bares[i].size() > t.size() && std::equal(t.begin(), t.end(), bares[i].begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return names[i];
      }
    }
  }
  auto best = sim::Nearest(t, bares);
  if (!best) return std::nullopt;
  for (size_t i = 0; i < names.size(); ++i) {
    if (bares[i] == *best) return names[i];
  }
  return std::nullopt;
}

// The command path below the tool ("boot ", "matrix merge "), for the message.
std::string Path(const CLI::App* app) {
  std::string path;
  for (const CLI::App* a = app; a != nullptr && a->get_parent() != nullptr; a = a->get_parent()) {
    path = a->get_name() + " " + path;
  }
  return path;
}

// "boot: " before a problem of the command, "" for the tool's own.
std::string Head(const CLI::App* app) {
  std::string path = Path(app);
  return path.empty() ? "" : path.substr(0, path.size() - 1) + ": ";
}

std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

std::vector<std::string> SubcommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) names.push_back(sub->get_name());
  return names;
}

// The first argument `app` or the subcommands it ran were left with.
bool FirstLeftOver(const CLI::App& app, const CLI::App** where, std::string* arg) {
  std::vector<std::string> left = app.remaining(false);
  if (!left.empty()) {
    *where = &app;
    *arg = left.front();
    return true;
  }
  for (const CLI::App* sub : app.get_subcommands()) {
    if (FirstLeftOver(*sub, where, arg)) return true;
  }
  return false;
}

std::string LeftOver(const CLI::App& app, const std::string& arg) {
  const std::string path = Path(&app);
  if (arg.size() > 1 && arg[0] == '-') {
    std::vector<std::string> names;
    for (const CLI::Option* o : app.get_options()) {
      for (const auto& l : o->get_lnames()) names.push_back("--" + l);
      for (const auto& s : o->get_snames()) names.push_back("-" + s);
    }
    const std::string typed = arg.substr(0, arg.find('='));
    auto best = NearestName(typed, names);
    return path + typed + ": unknown option" + (best ? " (did you mean " + *best + "?)" : " (see " + path + "--help)");
  }
  const std::vector<std::string> subs = SubcommandNames(app);
  bool takes_positionals = false;
  for (const CLI::Option* o : app.get_options()) takes_positionals |= o->get_positional();
  if (!subs.empty() && !takes_positionals && app.get_subcommands().empty()) {
    auto best = NearestName(arg, subs);
    return Head(&app) + "unknown subcommand \"" + arg + "\"" +
           (best ? " (did you mean " + *best + "?)" : " (the subcommands are " + Join(subs) + ")");
  }
  return Head(&app) + "unexpected argument \"" + arg + "\"";
}

}  // namespace

CLI::Validator InRange(double min, double max) {
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        double v = 0;
        if (!CLI::detail::lexical_cast(text, v)) return "\"" + text + "\" is not a number";
        if (!(v >= min && v <= max)) return text + " is out of range " + Number(min) + ".." + Number(max);
        return "";
      },
      Number(min) + ".." + Number(max));
}

CLI::Validator Positive() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double v = 0;
        if (!CLI::detail::lexical_cast(text, v)) return "\"" + text + "\" is not a number";
        if (!(v > 0)) return text + " is not a positive number";
        return "";
      },
      "POSITIVE");
}

CLI::Validator Count(long min, long max) {
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        bool digits = !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
        if (!digits) return "\"" + text + "\" is not a number";
        long v = std::stol(text);
        if (v < min || v > max) return text + " is out of range " + std::to_string(min) + ".." + std::to_string(max);
        return "";
      },
      // No range after the type in --help: each count's own text says it.
      "");
}

std::string Problem(const CLI::App& app, const CLI::ParseError& error) {
  // A mistyped name is what went wrong, whatever CLI11 stopped at after it
  // ("A subcommand is required" for `-V`).
  const CLI::App* where = nullptr;
  std::string arg;
  if (FirstLeftOver(app, &where, &arg)) return LeftOver(*where, arg);
  const std::string what = error.what();
  // The deepest command given.
  const CLI::App* at = &app;
  while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && what.rfind("A subcommand is required", 0) == 0) {
    return Head(at) + "give a subcommand: " + Join(SubcommandNames(*at), " or ") + " (see " + Path(at) + "--help)";
  }
  // "--json: 1 required TEXT missing": the option was given without its value.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && what.find(" required ") != std::string::npos &&
      what.find(" missing") != std::string::npos) {
    const std::string option = what.substr(0, what.find(':'));
    return Path(at) + option + ": needs a value";
  }
  // "--boots: ..." after the command's path, anything else after its head.
  return (what.rfind("-", 0) == 0 ? Path(at) : Head(at)) + what;
}

std::optional<int> Parse(CLI::App& app, const std::string& tool, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << tool << ": " << sim::EscapeControls(Problem(app, e)) << "\n";
    return 2;
  }
  return std::nullopt;
}

int Guarded(const std::string& tool, int status, const std::function<int()>& run) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    std::cerr << tool << ": out of memory\n";
  } catch (const std::exception& e) {
    std::cerr << tool << ": " << sim::EscapeControls(e.what()) << "\n";
  }
  return status;
}

int GuardedCommand(const std::string& tool, const std::function<int()>& run) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    std::cerr << tool << ": out of host memory\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << tool << ": could not go on: " << sim::EscapeControls(e.what()) << "\n";
    return 2;
  }
}

}  // namespace toolcli

/*
 * Parses the agent's command line against a fixed table of four flags, and builds the option
 * listing from the same table. parseOptions walks the arguments once, finding long names with
 * findLong and letters in a short run with findShort, then hands each value to setValue to store
 * in Options. The first error stops parsing and comes back as a Status for reportUsageError to
 * print.
 */
#include "agent/options.h"

#include "agent/io.h"
#include "agent/quote.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace hrb {

namespace {

enum class Kind { Text, Boolean };

// One flag: defaultValue is kept as text for both kinds and is read only by optionListing, not by
// parsing.
struct Flag {
  const char* name;
  char shorthand;  // 0 when the option has no short form
  Kind kind;
  const char* defaultValue;
  const char* usage;
};

// Declaration order; the listing sorts by name.
constexpr Flag kFlags[] = {
    {"logfile", 'l', Kind::Text, kDefaultLogfile, "log file path"},
    {"verbose", 'v', Kind::Boolean, "false", "verbose output"},
    {"version", 0, Kind::Boolean, "false", "show version and exit"},
    {"help", 'h', Kind::Boolean, "false", "show help"},
};

const Flag* findLong(const std::string& name) {
  for (const Flag& f : kFlags)
    if (name == f.name) return &f;
  return nullptr;
}

// The zero check skips flags without a short form, so a zero byte in a run never matches
// --version.
const Flag* findShort(char c) {
  for (const Flag& f : kFlags)
    if (f.shorthand != 0 && f.shorthand == c) return &f;
  return nullptr;
}

// The letter at the start of a run of short options: a whole character
// where the run starts with one, else its first byte.
std::string firstLetter(const std::string& run) {
  // utf8Sequence gives 0 for a byte that does not start valid UTF-8; the letter is then that
  // single byte, which quote shows as an escape.
  char32_t cp;
  const size_t len = utf8Sequence(run, cp);
  return run.substr(0, len == 0 ? 1 : len);
}

// Text values go to logfile as given. Boolean values accept only the six true and six false
// spellings, and any other value gets an error naming both forms, such as -v, --verbose.
Status setValue(const Flag& flag, const std::string& value, Options& out) {
  if (flag.kind == Kind::Text) {
    out.logfile = value;  // the only text option
    return Status();
  }
  bool b;
  if (value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" ||
      value == "True") {
    b = true;
  } else if (value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "false" ||
             value == "False") {
    b = false;
  } else {
    std::string names = flag.shorthand ? std::string("-") + flag.shorthand + ", --" + flag.name
                                       : std::string("--") + flag.name;
    return Status::error("invalid argument " + quote(value, '"') + " for " + quote(names, '"') +
                         " flag: parse bool: parsing " + quote(value, '"') + ": invalid syntax");
  }
  std::string name = flag.name;
  if (name == "verbose") out.verbose = b;
  if (name == "version") out.showVersion = b;
  if (name == "help") out.showHelp = b;
  return Status();
}

}  // namespace

Status parseOptions(const std::vector<std::string>& args, Options& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone dash or any word without a leading dash is positional, and parsing goes on past it,
    // so flags may follow positionals.
    if (arg.size() < 2 || arg[0] != '-') {
      out.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      out.positional.insert(out.positional.end(), args.begin() + i + 1, args.end());
      return Status();
    }
    if (arg[1] == '-') {
      std::string rest = arg.substr(2);
      // rest is never empty here, because the two-character "--" was taken above; three dashes or
      // "--=" are refused.
      if (rest[0] == '-' || rest[0] == '=') return Status::error("bad flag syntax: " + arg);
      size_t eq = rest.find('=');
      std::string name = rest.substr(0, eq);
      const Flag* flag = findLong(name);
      if (!flag) return Status::error("unknown flag: --" + name);
      std::string value;
      if (eq != std::string::npos) {
        value = rest.substr(eq + 1);
      } else if (flag->kind == Kind::Boolean) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Status::error("flag needs an argument: " + arg);
      }
      Status s = setValue(*flag, value, out);
      if (!s.ok()) return s;
      continue;
    }
    // A run of short options.
    std::string run = arg.substr(1);
    while (!run.empty()) {
      const Flag* flag = findShort(run[0]);
      if (!flag)
        return Status::error("unknown shorthand flag: " + quote(firstLetter(run), '\'') + " in -" +
                             run);
      std::string value;
      bool finished = false;
      // -l=x.log takes the value after the equals sign, -lx.log takes the rest of the run, and a
      // lone -l takes the next argument. A boolean letter uses only itself, so -vl x.log sets
      // verbose and then logfile from the next argument.
      if (run.size() > 2 && run[1] == '=') {
        value = run.substr(2);
        finished = true;
      } else if (flag->kind == Kind::Boolean) {
        value = "true";
      } else if (run.size() > 1) {
        value = run.substr(1);
        finished = true;
      } else if (i + 1 < args.size()) {
        value = args[++i];
        finished = true;
      } else {
        return Status::error("flag needs an argument: " + quote(firstLetter(run), '\'') + " in -" +
                             run);
      }
      Status s = setValue(*flag, value, out);
      if (!s.ok()) return s;
      if (finished) break;
      run.erase(0, 1);
    }
  }
  return Status();
}

// Rows come out as help, logfile, verbose, version. Each left column is padded to the widest
// entry, "  -l, --logfile string" at 22 characters, plus three spaces, so every usage text starts
// after 25 characters.
std::string optionListing() {
  std::vector<const Flag*> sorted;
  for (const Flag& f : kFlags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return std::string(a->name) < b->name; });

  std::vector<std::string> left;
  size_t width = 0;
  for (const Flag* f : sorted) {
    std::string l = f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name
                                 : std::string("      --") + f->name;
    if (f->kind == Kind::Text) l += " string";
    width = std::max(width, l.size());
    left.push_back(l);
  }
  std::string out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Flag* f = sorted[i];
    std::string line = left[i];
    line.append(width - line.size() + 3, ' ');
    line += f->usage;
    if (f->kind == Kind::Text && *f->defaultValue)
      line += " (default " + quote(f->defaultValue, '"') + ")";
    // A boolean default is printed only when it is not "false"; all three boolean flags default to
    // "false", so none is printed.
    if (f->kind == Kind::Boolean && std::string(f->defaultValue) != "false")
      line += std::string(" (default ") + f->defaultValue + ")";
    out += line + "\n";
  }
  return out;
}

void reportUsageError(const std::string& message, const std::string& programName) {
  writeAll(2, message + "\n");
  writeAll(2, "Usage of " + programName + ":\n");
  writeAll(2, optionListing());
  writeAll(1, message + "\n");
}

}  // namespace hrb

// The command line: long options with two dashes, one-letter short forms,
// and the exact error texts and option listing that administrators see.
#pragma once

#include <string>
#include <vector>

#include "agent/constants.h"
#include "agent/status.h"

namespace hrb {

struct Options {
  std::string logfile = kDefaultLogfile;
  bool verbose = false;
  bool showVersion = false;
  bool showHelp = false;
  std::vector<std::string> positional;  // collected, never used
};

// Parses the arguments after the program name. On error the Status holds the
// message alone; reporting it is the caller's part (see reportUsageError).
Status parseOptions(const std::vector<std::string>& args, Options& out);

// The four-line option listing, each line ending in a line feed.
std::string optionListing();

// Writes the error, the usage heading and the listing to standard error and
// the error again to standard output, in that order.
void reportUsageError(const std::string& message, const std::string& programName);

}  // namespace hrb

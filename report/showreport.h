// hrb-agent-report: what the daily report would send, shown instead of
// sent, so that an administrator can see the exact bytes that leave the
// server. It reads the panel read-only and never opens a connection.
#pragma once

#include <string>
#include <vector>

namespace hrb {

// The program's whole run: options, collection, output. Gives the exit
// status: 0, 1 for a failure to collect, 2 for a bad command line.
int showReportMain(const std::vector<std::string>& args);

// The compact JSON text indented for reading: two blanks a level, members
// in the same order, strings byte for byte as they are.
std::string prettyJson(const std::string& compact);

}  // namespace hrb

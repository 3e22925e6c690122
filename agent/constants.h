// The agent's fixed paths, addresses and limits. Only start-up reads these;
// everything below it takes them as parameters.
#pragma once

#include <cstdint>

namespace hrb {

inline constexpr char kVersion[] = "1.0.0";
inline constexpr char kDefaultLogfile[] = "/var/log/hrb-agent/agent.log";
inline constexpr char databasePath[] = "/home/hrb/htdocs/app/data/db.sq3";
inline constexpr char kProcStat[] = "/proc/stat";
inline constexpr char kProcMeminfo[] = "/proc/meminfo";
inline constexpr char kRootPath[] = "/";
inline constexpr char kHomePath[] = "/home";

#ifndef HRB_REPORT_ENDPOINT
#define HRB_REPORT_ENDPOINT "https://report.harborline.example/"
#endif
inline constexpr char kReportEndpoint[] = HRB_REPORT_ENDPOINT;

// Seconds allowed for the whole upload exchange.
inline constexpr int HttpClientTimeout = 30;

inline constexpr uint64_t KB = 1024;
inline constexpr uint64_t MB = 1048576;
inline constexpr uint64_t GB = 1073741824;

}  // namespace hrb

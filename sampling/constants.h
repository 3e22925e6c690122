// Where sampling reads and writes on a real host, and the size units of its
// figures. Only the jobs' standard environments read the paths; everything
// below them takes paths as parameters.
#pragma once

#include <cstdint>

namespace hrb {

inline constexpr char databasePath[] = "/home/hrb/htdocs/app/data/db.sq3";
inline constexpr char kProcStat[] = "/proc/stat";
inline constexpr char kProcMeminfo[] = "/proc/meminfo";
inline constexpr char kRootPath[] = "/";
inline constexpr char kHomePath[] = "/home";

inline constexpr uint64_t KB = 1024;
inline constexpr uint64_t MB = 1048576;
inline constexpr uint64_t GB = 1073741824;

}  // namespace hrb

// The size and use of the file system that holds a path.
#pragma once

#include <sys/vfs.h>

#include <cstdint>
#include <string>

namespace hrb {

struct DiskStatus {
  uint64_t All = 0;    // blocks * block size
  uint64_t Used = 0;   // All - Free: every block that is not free
  uint64_t Free = 0;   // free blocks, the privileged reserve included
  uint64_t Avail = 0;  // blocks free for unprivileged users
};

// Figures from one statfs answer, with f_bsize (not f_frsize) as the block
// size; unsigned arithmetic that wraps like the kernel's counters.
DiskStatus diskStatusFrom(const struct statfs& fs);

// Never fails: a path that cannot be examined gives all zeros, which callers
// cannot tell from an empty file system.
DiskStatus DiskUsage(const std::string& path);

}  // namespace hrb

#include "sampling/diskusage.h"

namespace hrb {

DiskStatus diskStatusFrom(const struct statfs& fs) {
  const uint64_t bsize = static_cast<uint64_t>(fs.f_bsize);
  DiskStatus d;
  d.All = static_cast<uint64_t>(fs.f_blocks) * bsize;
  d.Avail = static_cast<uint64_t>(fs.f_bavail) * bsize;
  d.Free = static_cast<uint64_t>(fs.f_bfree) * bsize;
  d.Used = d.All - d.Free;
  return d;
}

DiskStatus DiskUsage(const std::string& path) {
  // A path with an embedded NUL cannot reach the kernel: zeros too.
  if (path.find('\0') != std::string::npos) return DiskStatus{};
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return DiskStatus{};
  return diskStatusFrom(fs);
}

}  // namespace hrb

#include "agent/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "agent/status.h"

namespace hrb {

int writeAll(int fd, std::string_view s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int readAll(int fd, std::string& out) {
  // Straight into the string: a buffer on the stack would deepen every job
  // thread's stack, whose touched pages stay resident between runs.
  constexpr size_t kChunk = 4096;
  for (;;) {
    const size_t kept = out.size();
    out.resize(kept + kChunk);
    const ssize_t n = ::read(fd, out.data() + kept, kChunk);
    const int err = n < 0 ? errno : 0;
    out.resize(kept + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) {
      if (err == EINTR) continue;
      return err;
    }
    if (n == 0) return 0;
  }
}

std::string systemErrorText(int errnum) {
  // strerror's buffer is shared by every thread; the GNU strerror_r gives
  // the text in ours, or a static one.
  char buf[256];
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace hrb

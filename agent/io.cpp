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
  char buf[8192];  // small: job threads' stacks stay resident between runs
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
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

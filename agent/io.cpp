#include "agent/io.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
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

int writeAllWithin(int fd, std::string_view s, std::chrono::milliseconds limit) {
  using std::chrono::steady_clock;
  const steady_clock::time_point deadline = steady_clock::now() + limit;
  size_t done = 0;
  while (done < s.size()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (ready == 0) return EAGAIN;
    if (p.revents & POLLNVAL) return EBADF;
    // Once poll says a pipe or socket has room, a write of at most PIPE_BUF
    // bytes finds room for all of it and does not block; a longer one
    // could wait again, with no bound. A reader that has gone shows as
    // POLLERR, and the write itself then raises SIGPIPE as it always did.
    const size_t chunk = std::min<size_t>(s.size() - done, PIPE_BUF);
    const ssize_t n = ::write(fd, s.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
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

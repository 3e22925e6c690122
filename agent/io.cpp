#include "agent/io.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

BoundedOutput::BoundedOutput(int fd) : fd_(fd), kind_(Kind::Blocking) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;  // the write will say why
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    kind_ = Kind::File;
  } else if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::Socket;
  } else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
    // Not open for writing (a closed stream held by /dev/null read-only):
    // the write must fail as it does, not go to a writable new open.
  } else if (flags & O_NONBLOCK) {
    kind_ = Kind::NonBlocking;
  } else {
    // A new open of the same pipe or terminal has flags of its own. It
    // fails for a pipe nobody reads (whose writes raise SIGPIPE anyway) or
    // without /proc: the output is then written as before, in pieces that
    // a pipe with room takes whole.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    own_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own_ >= 0) kind_ = Kind::NonBlocking;
  }
}

BoundedOutput::~BoundedOutput() {
  if (own_ >= 0) ::close(own_);
}

int BoundedOutput::write(std::string_view s, std::chrono::milliseconds limit,
                         size_t* written) const {
  using std::chrono::steady_clock;
  const steady_clock::time_point deadline = steady_clock::now() + limit;
  const int fd = own_ >= 0 ? own_ : fd_;
  size_t done = 0;
  int err = 0;
  // Waits for room until the deadline; gives 0 or why not.
  auto waitForRoom = [&]() -> int {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return errno;
      if (ready == 0) return EAGAIN;
      // A reader that has gone shows as POLLERR: the write itself then
      // raises SIGPIPE, as it always did.
      return (p.revents & POLLNVAL) ? EBADF : 0;
    }
  };
  while (done < s.size()) {
    size_t chunk = s.size() - done;
    if (kind_ == Kind::Blocking) {
      // Once poll says a pipe has room, a write of at most PIPE_BUF bytes
      // finds room for all of it and does not block.
      if ((err = waitForRoom()) != 0) break;
      chunk = std::min<size_t>(chunk, PIPE_BUF);
    }
    const ssize_t n = kind_ == Kind::Socket ? ::send(fd, s.data() + done, chunk, MSG_DONTWAIT)
                                            : ::write(fd, s.data() + done, chunk);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      err = EIO;
      break;
    }
    const int failed = errno;
    if (failed == EINTR) continue;
    if ((failed != EAGAIN && failed != EWOULDBLOCK) || kind_ == Kind::File ||
        steady_clock::now() >= deadline) {
      err = failed;
      break;
    }
    if (kind_ != Kind::Blocking && (err = waitForRoom()) != 0) break;
  }
  if (written) *written = done;
  return err;
}

int writeAllWithin(int fd, std::string_view s, std::chrono::milliseconds limit) {
  return BoundedOutput(fd).write(s, limit);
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

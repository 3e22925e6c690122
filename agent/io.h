// Unbuffered reads and writes of whole streams.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace hrb {

// Writes all of s to fd, going on after partial writes and EINTR. Gives 0,
// or the errno of the write that failed.
int writeAll(int fd, std::string_view s);

// An output that a line may wait for only so long. Writes to a pipe,
// socket or terminal never block: a blocking write there, once started, can
// wait without bound for room (poll's "ready" on a terminal means room for
// a few bytes, not for the line), and the descriptor's own flags are shared
// with whoever else holds it (a shell, a terminal), so they are left alone.
// A pipe or terminal is opened again, non-blocking, for the output's own
// use; a socket takes MSG_DONTWAIT. A regular file takes each text in one
// write, which O_APPEND keeps whole against other appenders; it is always
// "ready", so the limit cannot cover a disk that stalls.
class BoundedOutput {
 public:
  explicit BoundedOutput(int fd);
  ~BoundedOutput();
  BoundedOutput(const BoundedOutput&) = delete;
  BoundedOutput& operator=(const BoundedOutput&) = delete;

  // Writes all of s, going on after partial writes and EINTR, and waiting
  // with poll while the output has no room, for at most `limit` in all.
  // Gives 0, EAGAIN when the time ran out, or the errno of the write that
  // failed; `written` (when given) gets how much of s went out.
  int write(std::string_view s, std::chrono::milliseconds limit, size_t* written = nullptr) const;

 private:
  enum class Kind { File, Socket, NonBlocking, Blocking };
  int fd_;
  int own_ = -1;  // the non-blocking descriptor opened for a pipe or terminal
  Kind kind_;
};

// Writes s to fd as a BoundedOutput made for this one text.
int writeAllWithin(int fd, std::string_view s, std::chrono::milliseconds limit);

// How long the agent's own lines may wait for a standard stream or the log
// file: long enough for a busy journal, short enough that a fatal line
// still ends the process within a few seconds.
constexpr std::chrono::milliseconds kStreamWriteLimit{2000};

// Appends what fd gives to its end, going on after EINTR. Gives 0 at the
// end of the input, or the errno of the read that failed (what was read
// before it is kept).
int readAll(int fd, std::string& out);

}  // namespace hrb

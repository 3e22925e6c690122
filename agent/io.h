// Unbuffered reads and writes of whole streams.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace hrb {

// Writes all of s to fd, going on after partial writes and EINTR. Gives 0,
// or the errno of the write that failed.
int writeAll(int fd, std::string_view s);

// As writeAll, but waits at most `limit` in all for the output to take the
// text: a pipe that nobody reads, a stalled journal or a non-blocking
// descriptor that answers EAGAIN is waited for with poll and retried until
// then. Gives EAGAIN when the time ran out, with part of s perhaps written.
// Regular files are always ready for poll, so for them this is writeAll.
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

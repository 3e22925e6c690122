// Unbuffered reads and writes of whole streams.
#pragma once

#include <string>
#include <string_view>

namespace hrb {

// Writes all of s to fd, going on after partial writes and EINTR. Gives 0,
// or the errno of the write that failed.
int writeAll(int fd, std::string_view s);

// Appends what fd gives to its end, going on after EINTR. Gives 0 at the
// end of the input, or the errno of the read that failed (what was read
// before it is kept).
int readAll(int fd, std::string& out);

}  // namespace hrb

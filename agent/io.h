// Unbuffered output, as every stream of the agent is written.
#pragma once

#include <string_view>

namespace hrb {

// Writes all of s to fd, going on after partial writes and EINTR. Gives 0,
// or the errno of the write that failed.
int writeAll(int fd, std::string_view s);

}  // namespace hrb

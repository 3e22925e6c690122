// Quoting of outside text for messages, so that what an administrator
// reads is what was there: nothing hidden, nothing that moves the cursor.
#pragma once

#include <string>
#include <string_view>

namespace hrb {

// The length of the valid UTF-8 sequence that starts s, and its code point;
// 0 when s does not start with one (a stray, truncated or overlong
// sequence, a surrogate, or past U+10FFFF).
size_t utf8Sequence(std::string_view s, char32_t& cp);

// Quotes like a Go %q: printable characters, non-ASCII ones included, as
// they are; control and other non-printable characters as escapes; each
// byte that is not part of valid UTF-8 as \xNN. `q` is the quote character.
std::string quote(std::string_view s, char q = '"');

}  // namespace hrb

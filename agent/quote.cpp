#include "agent/quote.h"

#include <locale.h>
#include <wctype.h>

#include <cstdio>
#include <utility>

namespace hrb {

namespace {

// Characters that the C library may count as printable but that hide or
// reorder what an administrator reads: the whole of Unicode's format
// category Cf (soft hyphen, zero-width and bidirectional controls,
// Egyptian and musical format controls, tags), as of Unicode 15, and the
// private use areas (Co).
constexpr std::pair<char32_t, char32_t> kInvisible[] = {
    {0xad, 0xad},        {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},
    {0x70f, 0x70f},      {0x890, 0x891},     {0x8e2, 0x8e2},     {0x180e, 0x180e},
    {0x200b, 0x200f},    {0x202a, 0x202e},   {0x2060, 0x206f},   {0xe000, 0xf8ff},
    {0xfeff, 0xfeff},    {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
    {0x13430, 0x1343f},  {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe007f},
    {0xf0000, 0x10ffff},
};

bool isInvisible(char32_t cp) {
  for (const auto& [first, last] : kInvisible)
    if (cp >= first && cp <= last) return true;
  return false;
}

bool isPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7f;
  // The system's own character classes, whatever locale the agent runs in.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return utf8 != locale_t{} && iswprint_l(static_cast<wint_t>(cp), utf8) && !isInvisible(cp);
}

}  // namespace

size_t utf8Sequence(std::string_view s, char32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  char32_t min;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2, min = 0x80, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3, min = 0x800, cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

std::string quote(std::string_view s, char q) {
  std::string out(1, q);
  char buf[16];
  while (!s.empty()) {
    char32_t cp = 0;
    const size_t len = utf8Sequence(s, cp);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[0]));
      out += buf;
      s.remove_prefix(1);
      continue;
    }
    if (cp == static_cast<char32_t>(q) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (isPrintable(cp)) {
      out.append(s.substr(0, len));
    } else if (cp < 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
    s.remove_prefix(len);
  }
  out += q;
  return out;
}

}  // namespace hrb

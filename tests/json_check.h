// An independent reading of JSON text and UTF-8, for the tests and the
// fuzzers of the report encoder: what the receiver of the report relies on.
#pragma once

#include <cstdint>
#include <string>

namespace hrb::test {

inline bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (int k = 1; k < n; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

inline std::string utf8Of(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

// Decodes the JSON string literal starting at lit[pos] (a double quote);
// moves pos past it. False when it is not a well-formed literal.
inline bool decodeJsonString(const std::string& lit, size_t& pos, std::string& out) {
  if (pos >= lit.size() || lit[pos] != '"') return false;
  for (size_t i = pos + 1; i < lit.size(); ++i) {
    unsigned char c = lit[i];
    if (c == '"') {
      pos = i + 1;
      return true;
    }
    if (c < 0x20) return false;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (++i >= lit.size()) return false;
    switch (lit[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (i + 4 >= lit.size()) return false;
        uint32_t cp = 0;
        for (int k = 1; k <= 4; ++k) {
          char h = lit[i + k];
          int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
          if (v < 0) return false;  // the encoder writes lower-case hex only
          cp = cp * 16 + static_cast<uint32_t>(v);
        }
        if (cp >= 0xd800 && cp <= 0xdfff) return false;
        out += utf8Of(cp);
        i += 4;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

inline bool decodeJsonString(const std::string& lit, std::string& out) {
  size_t pos = 0;
  return decodeJsonString(lit, pos, out) && pos == lit.size();
}

}  // namespace hrb::test

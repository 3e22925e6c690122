/*
 * Turns the report into compact JSON and that JSON into a form body. encodeReport writes members
 * in a fixed order through appendMember and appendInt, and each text goes through
 * appendJsonString. appendJsonString escapes ASCII specials itself and asks validUtf8Length
 * whether each byte from 0x80 up starts a well-formed sequence. The form encoder then
 * percent-escapes the finished JSON byte by byte.
 */
#include "report/report.h"

#include <cmath>
#include <cstdio>

#include "sampling/dbtext.h"
#include "sampling/rounding.h"

namespace hrb {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not begin one (stray continuation, overlong, surrogate, beyond U+10FFFF,
// truncated).
size_t validUtf8Length(const std::string& s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xbf) {
    return k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  unsigned c = byte(i);
  if (c < 0x80) return 1;
  // C0 and C1 would only start overlong two-byte forms, so two-byte leads begin at C2.
  if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 0;
  // After E0 the next byte must be at least A0, or the form is overlong.
  if (c == 0xe0) return cont(i + 1, 0xa0) && cont(i + 2) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  // After ED the next byte stops at 9F, which keeps surrogates out.
  if (c == 0xed) return cont(i + 1, 0x80, 0x9f) && cont(i + 2) ? 3 : 0;
  if (c == 0xf0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  // After F4 the next byte stops at 8F, so nothing goes beyond U+10FFFF; F5 and up fall through to
  // 0.
  if (c == 0xf4) return cont(i + 1, 0x80, 0x8f) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

void appendMember(std::string& out, const char* key, const std::string& value) {
  out += '"';
  out += key;
  out += "\":";
  appendJsonString(out, value);
}

void appendInt(std::string& out, const char* key, int64_t v) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(v);
}

// The shortest text that reads back as the same double: the integer's
// digits for the whole numbers the report holds.
std::string jsonNumber(double v) {
  // 7961.0 prints as 7961; 2.5, an infinity or anything from 1e21 up goes to formatShortestDouble.
  if (std::isfinite(v) && v == wholeTowardZero(v) && std::fabs(v) < 1e21) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  return formatShortestDouble(v);
}

}  // namespace

void appendJsonString(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  // i moves by one for ASCII and invalid bytes and by the sequence length otherwise.
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = validUtf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (e2 80 a8/a9) end lines in JavaScript.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  out += '"';
}

std::string encodeReport(const Data& data) {
  std::string out;
  const Server& s = data.server;
  out += "{\"server\":{";
  appendMember(out, "uid", s.Uid);
  out += ',';
  appendMember(out, "cloud", s.Cloud);
  out += ',';
  appendInt(out, "cpu", s.Cpu);
  out += ",\"memory\":" + jsonNumber(s.Memory) + ',';
  appendInt(out, "disk", s.Disk);
  out += ',';
  appendMember(out, "architecture", s.Architecture);
  out += "},\"harborline\":{";
  const Harborline& h = data.harborline;
  appendMember(out, "version", h.Version);
  out += ',';
  appendMember(out, "edition", h.Edition);
  out += ",\"domains\":[";
  for (size_t i = 0; i < h.Domains.size(); ++i) {
    const Domain& d = h.Domains[i];
    // A comma goes before every element but the first.
    out += i ? ",{" : "{";
    appendMember(out, "createdAt", d.CreatedAt);
    out += ',';
    appendMember(out, "domainName", d.DomainName);
    out += ',';
    appendMember(out, "phpVersion", d.PhpVersion);
    out += ',';
    appendMember(out, "application", d.Application);
    out += '}';
  }
  out += "],\"users\":[";
  for (size_t i = 0; i < h.Users.size(); ++i) {
    const User& u = h.Users[i];
    out += i ? ",{" : "{";
    appendMember(out, "createdAt", u.CreatedAt);
    out += ',';
    appendMember(out, "userName", u.UserName);
    out += ',';
    appendMember(out, "firstName", u.FirstName);
    out += ',';
    appendMember(out, "lastName", u.LastName);
    out += ',';
    appendMember(out, "email", u.Email);
    out += '}';
  }
  out += "]}}";
  return out;
}

std::string encodeForm(const std::string& dataJson) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "payload=";
  // In the worst case every byte becomes three, as %XX.
  out.reserve(out.size() + dataJson.size() * 3);
  for (unsigned char c : dataJson) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // '{' is 0x7b and leaves as %7B.
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace hrb

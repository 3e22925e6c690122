/*
 * Turns one column of a SQLite result row into text the way the panel's reports show it. The
 * storage class picks the route, and the column's declared type, lowercased, marks the date/time
 * and boolean columns. Time text is parsed by trying a fixed list of forms with a small Cursor,
 * and time integers are read as Unix seconds or milliseconds and split into a civil date; either
 * result is written back as RFC 3339. Floats become the shortest decimal that reads back as the
 * same double, in fixed or exponent form depending on their size.
 */
#include "sampling/dbtext.h"

#include <sqlite3.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace hrb {

namespace {

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int64_t year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1..12 because it indexes kDays directly; parseForm checks the range before it
  // calls here.
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  // Floor division into 146097-day eras, so a day before the epoch lands in a negative era while
  // doe stays non-negative.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Years here begin in March (mp 0 gives m = 3), so January and February belong to the following
  // calendar year.
  if (m <= 2) ++y;
}

// Rounds toward negative infinity: floorDiv(-1, 86400) is -1, not 0, so the second before 1970
// keeps a remainder of 86399.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A small cursor over the text: each read either matches and moves on or
// leaves the text unmatched.
class Cursor {
 public:
  // Keeps a reference to the text, so the string must outlive the cursor; every read that fails
  // leaves the position unchanged.
  explicit Cursor(const std::string& s) : s_(s) {}
  bool atEnd() const { return pos_ == s_.size(); }
  bool digits(int n, int& out) {
    if (pos_ + n > s_.size()) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool lit(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  // A point and one to nine digits.
  bool fraction(int64_t& nanos) {
    size_t p = pos_;
    if (!lit('.')) return false;
    int64_t v = 0;
    int n = 0;
    // Reads at most ten digits; a tenth digit means the fraction is too long, and the position is
    // restored.
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_])) && n < 10) {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n == 0 || n > 9) {
      pos_ = p;
      return false;
    }
    // Scales to nanoseconds: ".4" gives 400000000 and ".000123" gives 123000.
    for (int i = n; i < 9; ++i) v *= 10;
    nanos = v;
    return true;
  }

 private:
  const std::string& s_;
  size_t pos_ = 0;
};

// Matches the whole text against one form: a date, then optionally sep and HH:MM, optionally :SS
// with a fraction, then optionally a +HH:MM or -HH:MM offset; nullopt when a piece is missing or
// text is left over.
std::optional<PointInTime> parseForm(const std::string& text, char sep, bool withSeconds,
                                     bool withTime, bool withOffset) {
  Cursor c(text);
  PointInTime t;
  int year;
  if (!c.digits(4, year) || !c.lit('-') || !c.digits(2, t.month) || !c.lit('-') ||
      !c.digits(2, t.day))
    return std::nullopt;
  t.year = year;
  if (withTime) {
    if (!c.lit(sep) || !c.digits(2, t.hour) || !c.lit(':') || !c.digits(2, t.minute))
      return std::nullopt;
    if (withSeconds) {
      if (!c.lit(':') || !c.digits(2, t.second)) return std::nullopt;
      if (c.peek('.') && !c.fraction(t.nanos)) return std::nullopt;
    }
    if (withOffset) {
      // The sign is noted before lit consumes it.
      bool neg = c.peek('-');
      if (!c.lit('+') && !c.lit('-')) return std::nullopt;
      int oh, om;
      if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om)) return std::nullopt;
      if (oh > 24 || om > 60) return std::nullopt;
      t.offsetMinutes = (neg ? -1 : 1) * (oh * 60 + om);
    }
  }
  if (!c.atEnd()) return std::nullopt;
  // Ranges are checked only after the whole text matched, and month before daysIn uses it:
  // 2024-02-29 passes, 2023-02-29 does not.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysIn(t.month, t.year) || t.hour > 23 ||
      t.minute > 59 || t.second > 59)
    return std::nullopt;
  return t;
}

}  // namespace

// A trailing Z is dropped, so that text parses with offset 0. Every form must consume all of the
// text, so "2024-05-06 10:34" matches only the fifth. When nothing matches, the result is the
// default PointInTime, 0001-01-01 00:00:00 with offset 0.
PointInTime parsePointInTime(std::string text) {
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  struct Form {
    char sep;
    bool seconds, time, offset;
  };
  static const Form kForms[] = {
      {' ', true, true, true},    {'T', true, true, true},   {' ', true, true, false},
      {'T', true, true, false},   {' ', false, true, false}, {'T', false, true, false},
      {' ', false, false, false},
  };
  for (const Form& f : kForms) {
    if (auto t = parseForm(text, f.sep, f.seconds, f.time, f.offset)) return *t;
  }
  return PointInTime{};
}

PointInTime pointFromUnix(int64_t value) {
  int64_t secs = value, nanos = 0;
  // Example: 1714991640400 becomes 1714991640 s and 400000000 ns; -1000000000001 becomes
  // -1000000001 s and 999000000 ns, since a negative millisecond remainder is moved up by 1000.
  if (value > 1000000000000LL || value < -1000000000000LL) {
    // The remainder, not value - secs * 1000: near the smallest value the
    // product would overflow.
    secs = floorDiv(value, 1000);
    const int64_t millis = value % 1000;
    nanos = (millis < 0 ? millis + 1000 : millis) * 1000000;
  }
  // Floor division keeps rem in 0..86399 for times before 1970.
  int64_t days = floorDiv(secs, 86400);
  int64_t rem = secs - days * 86400;
  PointInTime t;
  civilFromDays(days, t.year, t.month, t.day);
  t.hour = static_cast<int>(rem / 3600);
  t.minute = static_cast<int>(rem / 60 % 60);
  t.second = static_cast<int>(rem % 60);
  t.nanos = nanos;
  return t;
}

std::string formatRfc3339(const PointInTime& t) {
  char buf[96];
  // A negative year gets "-" and its magnitude padded to four digits.
  std::snprintf(buf, sizeof buf, "%s%04lld-%02d-%02dT%02d:%02d:%02d", t.year < 0 ? "-" : "",
                static_cast<long long>(t.year < 0 ? -t.year : t.year), t.month, t.day, t.hour,
                t.minute, t.second);
  std::string out = buf;
  if (t.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(t.nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offsetMinutes == 0) {
    out += "Z";
  } else {
    int m = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
    // Offset -90 gives "-01:30"; offset 0 was written as "Z" above.
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offsetMinutes < 0 ? '-' : '+', m / 60, m % 60);
    out += buf;
  }
  return out;
}

std::string shortestScientific(double v) {
  // printf rounds correctly to any number of digits and strtod reads back
  // correctly, so the first length whose nearest text reads back as v is
  // the shortest, and that text is the nearest of its length. The texts
  // that read back as v fill an interval around it, lopsided where v is a
  // power of two: there the nearest text of a length can fall outside while
  // the next one on v's other side is inside, so that one is tried too.
  // (The library's own algorithm would be faster, but its tables would stay
  // resident all day for a report made once.)
  uint64_t limit = 10;  // 10^digits
  // limit is one past the largest mantissa of this length, e.g. 1000 for three digits.
  for (int digits = 1; digits <= 17; ++digits, limit *= 10) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v);
    const double nearest = std::strtod(buf, nullptr);
    const bool negative = buf[0] == '-';
    uint64_t mantissa = 0;
    const char* p = buf + (negative ? 1 : 0);
    for (; *p != 'e'; ++p)
      if (*p != '.') mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
    // The printed text is read back as an integer mantissa and its exponent: "1.25e+02" gives 125
    // and 2.
    int exponent = std::atoi(p + 1);
    if (nearest != v) {
      if (std::fabs(nearest) < std::fabs(v)) {
        // The nearest text fell short of v in magnitude, so the next one outward is tried; with
        // three digits, 999 stepping to 1000 becomes 100 with the exponent one higher.
        if (++mantissa == limit) {
          mantissa = limit / 10;
          ++exponent;
        }
      } else if (mantissa-- == limit / 10) {
        mantissa = limit - 1;
        --exponent;
      }
      // The mantissa is printed as a whole number, so the exponent is lowered by digits - 1: 125
      // with exponent 2 prints "125e0".
      std::snprintf(buf, sizeof buf, "%s%llue%d", negative ? "-" : "",
                    static_cast<unsigned long long>(mantissa), exponent - digits + 1);
      if (std::strtod(buf, nullptr) != v) continue;
    }
    int kept = digits;
    // Trailing zeros are dropped but one digit always stays: mantissa 150 with digits 3 keeps "15"
    // and gives "1.5e+00".
    for (; kept > 1 && mantissa % 10 == 0; --kept) mantissa /= 10;
    char text[24];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(mantissa));
    std::string out = negative ? "-" : "";
    out += text[0];
    if (kept > 1) {
      out += '.';
      out.append(text + 1, static_cast<size_t>(kept - 1));
    }
    // The exponent has at least two digits: e-05, e+120.
    std::snprintf(text, sizeof text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + text;
  }
  return "";  // not reached: seventeen digits always read back
}

// Uses the shortest digits from shortestScientific and places the point itself: "1.2345e+02" gives
// "123.45", "1.5e-03" gives "0.0015", "1.2e+03" gives "1200".
std::string formatShortestDouble(double v) {
  if (v != v) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string sci = shortestScientific(v);
  // sci is [-]d[.ddd]e(+|-)XX: split into sign, digits and exponent.
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  // Only exponents -4 through 5 are written in fixed form, so 1e-05 and 1e+06 come back in
  // exponent form.
  if (exp < -4 || exp >= 6) return sci;
  std::string sign;
  if (mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  std::string out;
  if (exp < 0) {
    // Exponent -3 puts two zeros after "0." and before the digits.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // Too few digits for the integer part: zeros are padded on and no point is written.
    out = digits + std::string(exp + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return sign + out;
}

// The declared type is lowercased and must equal one of the names exactly to take the time or
// boolean route; a column with no declared type is treated by storage class alone.
Result<std::string> columnAsText(sqlite3_stmt* stmt, int index) {
  int type = sqlite3_column_type(stmt, index);
  std::string decl;
  if (const char* d = sqlite3_column_decltype(stmt, index)) {
    decl = d;
    for (char& c : decl) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const bool isTime = decl == "date" || decl == "datetime" || decl == "timestamp";
  switch (type) {
    case SQLITE_TEXT: {
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
      std::string s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, index)));
      // Time text that matches no form comes out as "0001-01-01T00:00:00Z".
      if (isTime) return formatRfc3339(parsePointInTime(s));
      return s;
    }
    case SQLITE_INTEGER: {
      int64_t v = sqlite3_column_int64(stmt, index);
      if (isTime) return formatRfc3339(pointFromUnix(v));
      // Any positive value is "true"; zero and negatives are "false".
      if (decl == "boolean") return std::string(v > 0 ? "true" : "false");
      return std::to_string(v);
    }
    case SQLITE_FLOAT:
      return formatShortestDouble(sqlite3_column_double(stmt, index));
    case SQLITE_BLOB: {
      const char* p = static_cast<const char*>(sqlite3_column_blob(stmt, index));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, index)));
    }
    // Only SQL NULL is left here, reported as a scan error naming the column.
    default: {
      const char* name = sqlite3_column_name(stmt, index);
      return Status::error("sql: Scan error on column index " + std::to_string(index) +
                           ", name \"" + (name ? name : "") +
                           "\": converting NULL to string is unsupported");
    }
  }
}

}  // namespace hrb

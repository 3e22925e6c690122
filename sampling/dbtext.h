// How a stored value comes back as text: by its storage class and the
// column's declared type, as the panel's reports have always seen it.
#pragma once

#include <cstdint>
#include <string>

#include "agent/status.h"

struct sqlite3_stmt;

namespace hrb {

// A point in time with the offset it was written in.
struct PointInTime {
  int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offsetMinutes = 0;
};

// Reads the date and time forms that panels store; anything else is
// 0001-01-01 00:00:00 UTC.
PointInTime parsePointInTime(std::string text);

// A Unix time in seconds, or in milliseconds when beyond +-10^12, in UTC.
PointInTime pointFromUnix(int64_t value);

// RFC 3339 with the fraction's trailing zeros dropped and "Z" for UTC.
std::string formatRfc3339(const PointInTime& t);

// The shortest decimal that reads back as finite `v`, the nearest to it of
// that length, in exponent form: [-]d[.ddd]e(+|-)XX, as std::to_chars
// writes it in scientific form.
std::string shortestScientific(double v);

// The shortest decimal that reads back as the same double, in exponent form
// below 1e-4 and from 1e+06 on.
std::string formatShortestDouble(double v);

// Column `index` of the current row as text; NULL is the Scan error.
Result<std::string> columnAsText(sqlite3_stmt* stmt, int index);

}  // namespace hrb

// Whole-number rounding of doubles, exactly as <cmath>'s trunc, ceil and
// round, but compiled inline. Without SSE4.1 those are calls into libm,
// and each one the agent alone calls keeps a further stretch of libm's code
// mapped in the resident process.
#pragma once

#include <cmath>  // fabs and copysign only: both compile to bit operations
#include <cstdint>

namespace hrb {

// As std::trunc.
inline double wholeTowardZero(double v) {
  // From 2^52 on every double is whole; NaN and the infinities stay as well.
  if (!(std::fabs(v) < 4503599627370496.0)) return v;
  return std::copysign(static_cast<double>(static_cast<int64_t>(v)), v);
}

// As std::ceil.
inline double wholeUpward(double v) {
  const double t = wholeTowardZero(v);
  return t < v ? t + 1 : t;
}

// As std::round: halves go away from zero.
inline double roundHalfAway(double v) {
  const double t = wholeTowardZero(v);
  // v - t, the fraction, is exact.
  return std::fabs(v - t) >= 0.5 ? t + std::copysign(1.0, v) : t;
}

}  // namespace hrb

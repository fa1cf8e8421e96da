#include "sensor-sim/cf_objects.h"

#include <cmath>
#include <cstring>

namespace tumbixsim::cf {

namespace {

template <class Int>
bool integerTo(std::int64_t v, void* to) {
  const Int out = static_cast<Int>(v);
  std::memcpy(to, &out, sizeof out);
  return static_cast<std::int64_t>(out) == v;
}

template <class Real>
bool realTo(double v, void* to) {
  const Real out = static_cast<Real>(v);
  std::memcpy(to, &out, sizeof out);
  return std::isnan(v) || static_cast<double>(out) == v;
}

}  // namespace

bool numberType(long code, NumberType& out) {
  switch (code) {
    case 1:
    case 7:
      out = {false, 1};
      return true;  // SInt8, char
    case 2:
    case 8:
      out = {false, 2};
      return true;  // SInt16, short
    case 3:
    case 9:
      out = {false, 4};
      return true;  // SInt32, int
    case 4:
    case 10:
    case 11:
    case 14:
    case 15:
      out = {false, 8};
      return true;  // 64-bit integers
    case 5:
    case 12:
      out = {true, 4};
      return true;  // Float32, float
    case 6:
    case 13:
    case 16:
      out = {true, 8};
      return true;  // Float64, double
    default:
      return false;
  }
}

Number* numberFrom(NumberType type, const void* from) {
  if (type.isFloat) {
    double d;
    if (type.size == 4) {
      float f;
      std::memcpy(&f, from, sizeof f);
      d = f;
    } else {
      std::memcpy(&d, from, sizeof d);
    }
    return new Number(true, 0, d);
  }
  std::int64_t v = 0;
  switch (type.size) {
    case 1: {
      std::int8_t x;
      std::memcpy(&x, from, 1);
      v = x;
      break;
    }
    case 2: {
      std::int16_t x;
      std::memcpy(&x, from, 2);
      v = x;
      break;
    }
    case 4: {
      std::int32_t x;
      std::memcpy(&x, from, 4);
      v = x;
      break;
    }
    default:
      std::memcpy(&v, from, 8);
      break;
  }
  return new Number(false, v, static_cast<double>(v));
}

bool numberTo(const Number& n, NumberType type, void* to) {
  if (type.isFloat) {
    const double v = n.isFloat ? n.real : static_cast<double>(n.integer);
    // Large integers need not survive the trip through a double.
    const bool exact = n.isFloat || (v < 0x1p63 && static_cast<std::int64_t>(v) == n.integer);
    return (type.size == 4 ? realTo<float>(v, to) : realTo<double>(v, to)) && exact;
  }
  std::int64_t v = n.integer;
  bool exact = true;
  if (n.isFloat) {
    // Only values that have an integer part in range can be written at all.
    if (!(std::fabs(n.real) < 0x1p63)) return false;
    v = static_cast<std::int64_t>(n.real);
    exact = static_cast<double>(v) == n.real;
  }
  switch (type.size) {
    case 1:
      return integerTo<std::int8_t>(v, to) && exact;
    case 2:
      return integerTo<std::int16_t>(v, to) && exact;
    case 4:
      return integerTo<std::int32_t>(v, to) && exact;
    default:
      return integerTo<std::int64_t>(v, to) && exact;
  }
}

}  // namespace tumbixsim::cf

#pragma once

#include <charconv>
#include <string>
#include <string_view>

// The shortest decimal digits that read back as the same double, and their plain
// (exponent-free) spelling. Fixed-form to_chars is not used for that: for large values
// it prints every exact digit, not the shortest ones. Each caller spells its own
// exponent form.
namespace common {

struct ShortestFloat {
  std::string mantissa;  // "d" or "d.ddd", with a leading "-" when negative
  int exponent = 0;      // power of ten of the first digit
};

// For a finite x.
inline ShortestFloat shortestScientific(double x) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = text.find('e');
  return {std::string(text.substr(0, e)), std::stoi(std::string(text.substr(e + 1)))};
}

// The digits with the point placed by the exponent and zeros padded in; no trailing
// zeros after the point. A whole number ends without a point, or in ".0" when asked.
inline std::string plainDecimal(const ShortestFloat& f, bool pointZeroForWholeNumbers) {
  std::string out;
  std::string_view mantissa = f.mantissa;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (f.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-f.exponent - 1), '0');
    out += digits;
  } else if (static_cast<std::size_t>(f.exponent) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(f.exponent) + 1 - digits.size(), '0');
    if (pointZeroForWholeNumbers) out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(f.exponent) + 1);
    out += '.';
    out.append(digits, static_cast<std::size_t>(f.exponent) + 1);
  }
  return out;
}

}  // namespace common

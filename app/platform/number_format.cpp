#include "app/platform/number_format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/shortest_float.h"

namespace tumbix {

std::string shortestDescription(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  const common::ShortestFloat f = common::shortestScientific(value);
  const double a = std::fabs(value);
  if (a != 0 && (a < 1e-4 || a > 0x1p54)) {
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", f.exponent < 0 ? '-' : '+', std::abs(f.exponent));
    return f.mantissa + exp;
  }
  return common::plainDecimal(f, /*pointZeroForWholeNumbers=*/true);
}

}  // namespace tumbix

#pragma once

#include <string>

namespace tumbix {

// A double as the app's log lines show it: the shortest digits that read back as the
// same value, in plain form with at least one digit after the point ("0.0523", "1.0",
// "0.0"), or in exponent form with a signed exponent of at least two digits ("5e-05",
// "1.5e+17") when the magnitude is below 0.0001 (zero aside) or above 2^54.
std::string shortestDescription(double value);

}  // namespace tumbix

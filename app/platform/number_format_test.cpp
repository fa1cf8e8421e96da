#include "app/platform/number_format.h"

#include <gtest/gtest.h>

namespace tumbix {
namespace {

TEST(ShortestDescription, PlainWithAFractionDigitOrExponentWithTwoDigits) {
  const std::pair<double, const char*> table[] = {
      {0.0523, "0.0523"}, {1.0, "1.0"},     {0.0, "0.0"},        {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"}, {5e-05, "5e-05"}, {1.5e-7, "1.5e-07"}, {1234.5, "1234.5"},
      {0x1p54, "18014398509481984.0"},      {0x1p55, "3.602879701896397e+16"},
      {-2.5, "-2.5"}};
  for (const auto& [value, text] : table) EXPECT_EQ(shortestDescription(value), text) << text;
}

}  // namespace
}  // namespace tumbix

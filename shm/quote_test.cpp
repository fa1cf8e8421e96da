#include "shm/quote.h"

#include <gtest/gtest.h>

namespace shm {
namespace {

TEST(Quote, EscapesWhatCannotStandInAQuotedPath) {
  const std::pair<std::string, std::string> table[] = {
      {"/vib_detect_shm", R"("/vib_detect_shm")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xFF", R"("\xff")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(quote(in), out) << out;
}

TEST(Quote, ErrnoTextIsLowerCase) { EXPECT_EQ(errnoText(EINVAL), "invalid argument"); }

}  // namespace
}  // namespace shm

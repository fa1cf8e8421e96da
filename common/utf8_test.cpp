#include "common/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using common::utf8::decode;
using common::utf8::kReplacement;

// Decodes a whole byte string into (code point, size) steps.
std::vector<std::pair<char32_t, std::size_t>> steps(std::string_view s) {
  std::vector<std::pair<char32_t, std::size_t>> out;
  for (std::size_t i = 0; i < s.size();) {
    auto r = decode(s, i);
    out.emplace_back(r.value, r.size);
    i += r.size;
  }
  return out;
}

using Steps = std::vector<std::pair<char32_t, std::size_t>>;

TEST(Utf8, ValidSequencesDecodeWhole) {
  EXPECT_EQ(steps("a\xC3\xA9\xE2\x80\xA8\xF0\x9F\x90\xB1"),
            (Steps{{'a', 1}, {0xE9, 2}, {0x2028, 3}, {0x1F431, 4}}));
  EXPECT_EQ(steps("\xEF\xBF\xBD"), (Steps{{0xFFFD, 3}}));
}

TEST(Utf8, EveryByteOfABrokenSequenceIsReplacedAlone) {
  const Steps three{{kReplacement, 1}, {kReplacement, 1}, {kReplacement, 1}};
  EXPECT_EQ(steps("\xED\xA0\x80"), three);      // encoded surrogate
  EXPECT_EQ(steps("\xE0\x80\x80"), three);      // overlong
  EXPECT_EQ(steps("\xC0\x80x").size(), 3u);     // overlong two-byte, then 'x'
  EXPECT_EQ(steps("\xE2\x82"), (Steps{{kReplacement, 1}, {kReplacement, 1}}));  // truncated
  EXPECT_EQ(steps("\xF4\x90\x80\x80").front(), std::make_pair(kReplacement, std::size_t{1}));
  EXPECT_EQ(steps("\xFF"), (Steps{{kReplacement, 1}}));
}

TEST(Utf8, AppendRoundTrips) {
  for (char32_t cp : {0x41u, 0x7FFu, 0x800u, 0xFFFDu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    common::utf8::append(s, cp);
    auto r = decode(s, 0);
    EXPECT_EQ(r.value, cp);
    EXPECT_EQ(r.size, s.size());
  }
}

}  // namespace

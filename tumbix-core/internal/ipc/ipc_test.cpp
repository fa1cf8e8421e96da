/*
 * Checks the event encoder's number form, string escaping, field order and the line writer. The
 * number table pins the boundaries where output switches between plain decimal, for zero or
 * magnitudes from 1e-6 up to below 1e21, and exponent form. The text table fixes exactly which
 * characters get escaped. The writer test points Writer at a pipe and reads back whole lines.
 */
#include "tumbix-core/internal/ipc/ipc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

namespace internal::ipc {
namespace {

struct NumberCase {
  double value;
  const char* text;
};

// The expected text doubles as the case's printed name.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }

class NumberEncoding : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberEncoding, ShortestDigitsInPlainOrExponentForm) {
  std::string out;
  ASSERT_TRUE(appendNumber(out, GetParam().value));
  EXPECT_EQ(out, GetParam().text);
}

// The nextafter cases sit just inside or outside each boundary: the value just below 1e-6 takes
// exponent form, while the one just below 1e21 stays plain with trailing zeros; -0 keeps its sign.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberEncoding,
    ::testing::Values(NumberCase{0.05, "0.05"}, NumberCase{0.02, "0.02"},
                      NumberCase{0.1 + 0.2, "0.30000000000000004"}, NumberCase{2.5, "2.5"},
                      NumberCase{3, "3"}, NumberCase{123456.5, "123456.5"},
                      NumberCase{0, "0"}, NumberCase{-0.0, "-0"}, NumberCase{-0.25, "-0.25"},
                      NumberCase{1e-6, "0.000001"}, NumberCase{1e20, "100000000000000000000"},
                      NumberCase{1e21, "1e+21"}, NumberCase{2.5e300, "2.5e+300"},
                      NumberCase{1e-7, "1e-7"}, NumberCase{1.5e-7, "1.5e-7"},
                      NumberCase{-1.5e-7, "-1.5e-7"}, NumberCase{2.5e-10, "2.5e-10"},
                      NumberCase{5e-324, "5e-324"}, NumberCase{std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
                      NumberCase{std::nextafter(1e21, 0.0), "999999999999999900000"},
                      NumberCase{1.2345678901234568e20, "123456789012345680000"},
                      NumberCase{-5e-5, "-0.00005"}, NumberCase{1e-300, "1e-300"}));

// NaN and both infinities fail the whole record rather than yielding a partial object.
TEST(Encoding, NonFiniteNumbersMakeTheRecordFail) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(encode(hitEvent{"event", "hit", bad}).has_value()) << bad;
  }
}

TEST(Encoding, HitKeysComeInFieldOrderWithoutWhiteSpace) {
  EXPECT_EQ(encode(hitEvent{"event", "hit", 0.05}),
            R"({"type":"event","action":"hit","amplitude":0.05})");
  EXPECT_EQ(encode(errorEvent{"error", "x"}), R"({"type":"error","message":"x"})");
}

struct TextCase {
  std::string in;
  std::string out;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.in); }

class TextEncoding : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextEncoding, EscapesOnlyWhatTheFormatNames) {
  std::string out;
  appendString(out, GetParam().in);
  EXPECT_EQ(out, "\"" + GetParam().out + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Table, TextEncoding,
    ::testing::Values(
        TextCase{R"(shm_open("/vib_detect_shm") returned -1)",
                 R"(shm_open(\"/vib_detect_shm\") returned -1)"},
        TextCase{"a\\b", "a\\\\b"},
        TextCase{"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        TextCase{std::string("\x00\x1b\x1f", 3), "\\u0000\\u001b\\u001f"},
        TextCase{"<a>&", "\\u003ca\\u003e\\u0026"},
        TextCase{"/\x7f", "/\x7f"},
        TextCase{"caf\xC3\xA9 \xE2\x96\xB2", "caf\xC3\xA9 \xE2\x96\xB2"},
        TextCase{"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
        TextCase{"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD stays as it is
        TextCase{"a\xFF" "b", "a\\ufffdb"},
        TextCase{"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},  // one replacement per byte
        TextCase{"\xE2\x82", "\\ufffd\\ufffd"}));

// Reads everything written to the pipe so far (the writer end must be closed).
std::string drain(int fd) {
  // read returns 0 only once every write end is closed, which is why the test closes p[1] first.
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
  return all;
}

TEST(Writer, EachMessageIsOneCompleteLineOnTheStream) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const int saved = Writer;
  // Emitting goes to the pipe; both lines are small enough to sit in the pipe's buffer before
  // drain reads them, and Writer is restored before the descriptor closes.
  Writer = p[1];
  EmitHit(0.05);
  EmitHit(std::nan(""));  // dropped without a trace
  EmitError("accel shm init failed: <x>");
  Writer = saved;
  ::close(p[1]);
  EXPECT_EQ(drain(p[0]),
            "{\"type\":\"event\",\"action\":\"hit\",\"amplitude\":0.05}\n"
            "{\"type\":\"error\",\"message\":\"accel shm init failed: \\u003cx\\u003e\"}\n");
  ::close(p[0]);
}

}  // namespace
}  // namespace internal::ipc

/*
 * Exercises the command decoder, the line handler and the input reader against the threshold in
 * the sensor package. Each fixture test first resets that shared threshold to 0.02, then checks
 * which value a line or a stream leaves in force. Helpers build setThreshold lines nested as deep
 * as a 65,535-byte line allows, padded to that exact length, plus copies with one closing bracket
 * spoiled. Reader tests put their bytes in an anonymous file and run readCommands until the input
 * ends.
 */
#include "tumbix-core/command.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "tumbix-core/internal/sensor/threshold.h"

namespace core {
namespace {

using internal::sensor::readThreshold;
using internal::sensor::SetThreshold;

class Commands : public ::testing::Test {
 protected:
  // The threshold is process-wide state, so without this reset a case would start from whatever
  // value the previous test left.
  void SetUp() override { SetThreshold(0.02); }
};

struct LineCase {
  std::string line;
  double threshold;  // in force afterwards, starting from 0.02
};

// Long lines are named by their start and size: the name also labels the test.
void PrintTo(const LineCase& c, std::ostream* os) {
  // Lines up to 80 bytes print whole; a 65,535-byte deepest line prints as its first 48 bytes and
  // its size, which keeps test names and failure output short.
  if (c.line.size() <= 80) {
    *os << ::testing::PrintToString(c.line);
  } else {
    *os << ::testing::PrintToString(c.line.substr(0, 48)) << "... (" << c.line.size() << " bytes)";
  }
}

// The longest line the reader hands over.
constexpr std::size_t kLongestLine = 65535;

// A setThreshold command after a member "x" whose value is `depth` containers deep
// around `inner`: arrays, objects, or both in turn.
std::string nested(int depth, std::string_view inner, std::string_view kinds = "[") {
  // Builds the openers outward and the closers in the same order, e.g. depth 2 with kinds "[{"
  // gives open `[{"k":` and close "]}", which reversed becomes "}]" for `{"x":[{"k":0}],...`.
  std::string open, close;
  for (int k = 0; k < depth; ++k) {
    const bool array = kinds[static_cast<std::size_t>(k) % kinds.size()] == '[';
    open += array ? "[" : "{\"k\":";
    close += array ? ']' : '}';
  }
  // Closers must come innermost first, the reverse of the order the openers were added.
  std::reverse(close.begin(), close.end());
  return std::string("{\"x\":").append(open).append(inner).append(close).append(
      R"(,"cmd":"setThreshold","value":0.05})");
}

// Nested as deep as the longest line allows, padded with white space to its length.
std::string deepest(std::string_view kinds, std::string_view inner = "0") {
  // Starts from the unnested line's size and adds levels while the total still fits in
  // kLongestLine; depth ends as the count of levels that fit.
  std::size_t size = nested(0, inner, kinds).size();
  int depth = 0;
  for (;; ++depth) {
    // An array level costs "[" plus "]", 2 bytes; an object level costs `{"k":` plus "}", 6 bytes.
    const std::size_t level = kinds[static_cast<std::size_t>(depth) % kinds.size()] == '[' ? 2 : 6;
    if (size + level > kLongestLine) break;
    size += level;
  }
  std::string line = nested(depth, inner, kinds);
  // Trailing blanks after the closing brace are JSON white space, so padding makes the line
  // exactly the longest length without changing its meaning.
  line.resize(kLongestLine, ' ');
  return line;
}

enum class Break { Swap, Drop, Double };

// `line` with its innermost closing bracket, the first after `inner`, swapped for
// the other kind, dropped or doubled.
std::string broken(std::string line, std::string_view inner, Break how) {
  // Expects `inner` to occur first at the innermost position, directly followed by a closing
  // bracket; the deepest lines keep this, as no "0" appears before the inner value.
  const std::size_t at = line.find(inner) + inner.size();
  const char close = line[at];
  switch (how) {
    // Swapping turns "]" into "}" and any other closer into "]", so the brackets no longer pair.
    case Break::Swap: return line.replace(at, 1, 1, close == ']' ? '}' : ']');
    case Break::Drop: return line.erase(at, 1);
    case Break::Double: return line.insert(at, 1, close);
  }
  // Reached only for a value outside the three enumerators.
  return line;
}

// Inheriting Commands gives each parameter case the 0.02 reset before it runs.
class CommandLine : public Commands, public ::testing::WithParamInterface<LineCase> {};

TEST_P(CommandLine, SetsTheThresholdOnlyForAValidSetThresholdAboveZero) {
  handleLine(GetParam().line);
  EXPECT_EQ(readThreshold(), GetParam().threshold) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, CommandLine,
    ::testing::Values(LineCase{R"({"cmd":"setThreshold","value":0.05})", 0.05},
                      LineCase{R"({"value":0.05,"cmd":"setThreshold"})", 0.05},
                      LineCase{R"({"Cmd":"setThreshold","Value":5e-2})", 0.05},
                      LineCase{R"({"CMD":"setThreshold","vAlUe":0.5E-1})", 0.05},
                      LineCase{R"( { "cmd" : "setThreshold" , "value" : 0.05 , "note" : [1,2] } )", 0.05},
                      LineCase{"\t{\"cmd\":\"setThreshold\",\"value\":0.05}\r\n", 0.05},
                      LineCase{R"({"cmd":"x","cmd":"setThreshold","value":0.05})", 0.05},
                      LineCase{R"({"cmd":"set\u0054hreshold","value":0.05})", 0.05},
                      LineCase{R"({"cmd":"setThreshold","value":1e300})", 1e300},
                      LineCase{R"({"cmd":"setThreshold","value":5e-324})", 5e-324},
                      LineCase{R"({"x":{"y":[true,false,null,"\u00e9",-0.5e+3]},"cmd":"setThreshold","value":0.05})", 0.05},
                      // null leaves a field as an earlier member set it
                      LineCase{R"({"cmd":"setThreshold","value":0.05,"value":null})", 0.05},
                      LineCase{deepest("[{"), 0.05}));

// The command name is compared exactly, so "SetThreshold" is ignored; a missing value stays 0 and
// 1e-400 underflows to 0, neither above zero, while 1e400, any extra text, trailing commas, single
// quotes, raw tabs in strings and malformed numbers make decoding fail.
INSTANTIATE_TEST_SUITE_P(
    Ignored, CommandLine,
    ::testing::Values(LineCase{R"({"cmd":"SetThreshold","value":0.05})", 0.02},
                      LineCase{R"({"cmd":"setThreshold"})", 0.02},
                      LineCase{R"({"cmd":"setThreshold","value":0})", 0.02},
                      LineCase{R"({"cmd":"setThreshold","value":-1})", 0.02},
                      LineCase{R"({"cmd":"setThreshold","value":"0.05"})", 0.02},
                      LineCase{R"({"cmd":"setThreshold","value":1e400})", 0.02},
                      LineCase{R"({"cmd":"setThreshold","value":-1e400})", 0.02},
                      LineCase{R"({"cmd":"setThreshold","value":1e-400})", 0.02},
                      LineCase{R"({"cmd":"setThreshold","value":0.05} trailing)", 0.02},
                      LineCase{R"({"cmd":"setThreshold","value":0.05}{})", 0.02},
                      LineCase{R"({"cmd":"setThreshold","value":0.05,"value":0})", 0.02},
                      LineCase{R"({"cmd":"setThreshold","value":true})", 0.02},
                      LineCase{R"({"cmd":"setThreshold","value":[0.05]})", 0.02},
                      LineCase{R"({"cmd":"setThreshold","value":{}})", 0.02},
                      LineCase{R"({"cmd":1,"value":0.05})", 0.02},
                      LineCase{R"({"cmd":"setThreshold","value":.5})", 0.02},
                      LineCase{R"({"cmd":"setThreshold","value":05})", 0.02},
                      LineCase{R"({"cmd":"setThreshold","value":0.05,})", 0.02},
                      LineCase{R"({'cmd':'setThreshold','value':0.05})", 0.02},
                      LineCase{"{\"cmd\":\"set\tThreshold\",\"value\":0.05}", 0.02},
                      LineCase{R"({"cmd":"setThreshold","value":0.05,"x":tru})", 0.02},
                      LineCase{R"([{"cmd":"setThreshold","value":0.05}])", 0.02},
                      LineCase{R"("setThreshold")", 0.02},
                      LineCase{"", 0.02}, LineCase{"   ", 0.02},
                      LineCase{"setThreshold 0.05", 0.02},
                      LineCase{broken(deepest("[{"), "0", Break::Swap), 0.02}));

// A top-level null gives an empty command with value 0; "{}}" fails because one value must fill
// the whole line.
TEST(Decode, NullIsAnEmptyCommandAndOtherTopLevelValuesFail) {
  auto null = decodeCommand(" null ");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->Cmd, "");
  EXPECT_EQ(null->Value, 0);
  for (const char* bad : {"[]", "1", "true", "\"x\"", "nul", "{", "{}}"}) {
    EXPECT_FALSE(decodeCommand(bad).has_value()) << bad;
  }
}

TEST(Decode, TextIsUnescapedAndBrokenUtf8BecomesReplacementCharacters) {
  const std::pair<std::string, std::string> table[] = {
      {R"({"cmd":"a\"b\\c\/d\n"})", "a\"b\\c/d\n"},
      {R"({"cmd":"\u00e9\ud83d\udc31"})", "\xC3\xA9\xF0\x9F\x90\xB1"},
      {R"({"cmd":"\ud83dx"})", "\xEF\xBF\xBDx"},  // lone surrogate
      {"{\"cmd\":\"a\xFF\xC3\"}", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [line, cmd] : table) {
    auto c = decodeCommand(line);
    ASSERT_TRUE(c.has_value()) << line;
    EXPECT_EQ(c->Cmd, cmd) << line;
  }
  EXPECT_FALSE(decodeCommand(R"({"cmd":"\x"})").has_value());
  EXPECT_FALSE(decodeCommand(R"({"cmd":"\u12"})").has_value());
}

// Underflow rounds to 0 and still decodes; overflow fails the whole line.
TEST(Decode, TooSmallNumbersBecomeZeroAndHugeOnesFail) {
  auto tiny = decodeCommand(R"({"value":1e-400})");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->Value, 0);
  EXPECT_FALSE(decodeCommand(R"({"value":1e400})").has_value());
}

// Every level of a full-length line must still pair its brackets, so a single swapped, dropped or
// doubled closer at the innermost point fails the decode.
TEST(Decode, NestingIsFollowedAsDeepAsTheLongestLineReaches) {
  const std::string mixed = R"(["a",{"b":[1,2,{}]},[],null])";
  const std::pair<std::string, bool> table[] = {
      {deepest("["), true},
      {deepest("{"), true},
      {deepest("[{"), true},
      {deepest("[{", mixed), true},
      {broken(deepest("["), "0", Break::Swap), false},
      {broken(deepest("{"), "0", Break::Swap), false},
      {broken(deepest("[{"), "0", Break::Drop), false},
      {broken(deepest("{"), "0", Break::Double), false},
      {broken(deepest("[{", mixed), mixed, Break::Swap), false},
  };
  for (const auto& [line, ok] : table) {
    const auto cmd = decodeCommand(line);
    EXPECT_EQ(cmd.has_value(), ok) << line.size() << " bytes: " << line.substr(0, 40);
    if (cmd) {
      EXPECT_EQ(cmd->Cmd, "setThreshold");
    }
  }
  // Arrays alone nest the deepest: a level for every two bytes.
  const std::string arrays = deepest("[");
  // About 30 bytes go to the command members and the outer object, and each array level costs only
  // 2 bytes, so more than 32,000 levels fit.
  EXPECT_GT(std::count(arrays.begin(), arrays.end(), '['), 32000);
}

// Values under skipped members are still checked: a "]" inside a string closes nothing, and
// trailing commas, missing separators or non-string keys fail.
TEST(Decode, SkippedValuesFollowTheGrammarAtEveryLevel) {
  const std::pair<const char*, bool> table[] = {
      {R"({"x":[[1,[2,{"a":[]}]],{"b":{"c":[3, "]"]}},{}],"cmd":"c"})", true},
      {R"({"x":[1,],"cmd":"c"})", false},
      {R"({"x":[1 2],"cmd":"c"})", false},
      {R"({"x":{"a":1,},"cmd":"c"})", false},
      {R"({"x":{"a" 1},"cmd":"c"})", false},
      {R"({"x":{1:2},"cmd":"c"})", false},
      {R"({"x":[},"cmd":"c"})", false},
      {R"({"x":[[1}],"cmd":"c"})", false},
      {R"({"x":{"a":[1}]},"cmd":"c"})", false},
      {R"({"x":[[[]],"cmd":"c"})", false},
      {R"({"x":[[]]],"cmd":"c"})", false},
      {R"({"x":[ [ ] , { } , { "a" : [ ] } ] ,"cmd":"c"})", true},
  };
  for (const auto& [line, ok] : table) {
    EXPECT_EQ(decodeCommand(line).has_value(), ok) << line;
  }
}

// The daemon's reader thread may get a small stack (a low stack limit, another C
// library); decoding a deep line must not depend on its size.
TEST(Decode, DeepLinesAreDecodedOnASmallStack) {
  // The third line is expected to fail, so the decoder must reach a mismatched innermost bracket
  // without running out of stack.
  const std::string lines[] = {deepest("["), deepest("[{"), broken(deepest("["), "0", Break::Swap)};
  std::optional<stdinCmd> results[3];
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // With over 32,000 nested arrays, 256 KiB leaves about 8 bytes of stack per level.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // The unary plus turns the captureless lambda into the plain function pointer pthread_create
  // takes.
  auto decodeAll = +[](void* arg) -> void* {
    auto* io = static_cast<std::pair<const std::string*, std::optional<stdinCmd>*>*>(arg);
    for (int k = 0; k < 3; ++k) io->second[k] = decodeCommand(io->first[k]);
    return nullptr;
  };
  // Both arrays live on this frame, which outlasts the thread because pthread_join waits for it
  // below.
  std::pair<const std::string*, std::optional<stdinCmd>*> io{lines, results};
  ASSERT_EQ(pthread_create(&thread, &attr, decodeAll, &io), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(results[0].has_value());
  EXPECT_TRUE(results[1].has_value());
  EXPECT_FALSE(results[2].has_value());
}

// The reader's input, held in an anonymous file.
int input(const std::string& bytes) {
  // A memory-backed file needs no path; after the write the offset is rewound so the reader starts
  // at the first byte and meets end of input at the last.
  int fd = ::memfd_create("stdin", MFD_CLOEXEC);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

void read(const std::string& bytes) {
  int fd = input(bytes);
  // readCommands returns at end of input, so the test keeps running and can check the threshold.
  readCommands(fd);
  ::close(fd);
}

// A setThreshold command padded with blanks to exactly `bytes` bytes.
std::string paddedCommand(double value, std::size_t bytes) {
  // std::to_string prints six decimals, so 0.07 becomes "0.070000"; `bytes` must be at least the
  // command's length or resize cuts it.
  std::string cmd = R"({"cmd":"setThreshold","value":)" + std::to_string(value) + "}";
  cmd.resize(bytes, ' ');
  return cmd;
}

using Reader = Commands;

// A CR before the line feed does not spoil the line; the second line's 0.04 overrides the first's
// 0.03.
TEST_F(Reader, LinesEndAtLineFeedWithAnOptionalCarriageReturn) {
  read("{\"cmd\":\"setThreshold\",\"value\":0.03}\r\n{\"cmd\":\"setThreshold\",\"value\":0.04}\n");
  EXPECT_EQ(readThreshold(), 0.04);
  read("{\"cmd\":\"setThreshold\",\"value\":0.06}\r\n");
  EXPECT_EQ(readThreshold(), 0.06);
}

// Input ending mid-line still hands over that line, and a lone trailing CR is treated like the CR
// of a CR LF.
TEST_F(Reader, LastLineWithoutLineFeedIsApplied) {
  read("junk\n{\"cmd\":\"setThreshold\",\"value\":0.05}");
  EXPECT_EQ(readThreshold(), 0.05);
  read("{\"cmd\":\"setThreshold\",\"value\":0.07}\r");
  EXPECT_EQ(readThreshold(), 0.07);
}

// 0.5 then 0.03 apply; the later 0, blank line and -2 are ignored, leaving 0.03.
TEST_F(Reader, LaterCommandsWinAndIgnoredOnesChangeNothing) {
  read("{\"cmd\":\"setThreshold\",\"value\":0.5}\n"
       "{\"cmd\":\"setThreshold\",\"value\":0.03}\n"
       "{\"cmd\":\"setThreshold\",\"value\":0}\n"
       "\n"
       "{\"cmd\":\"setThreshold\",\"value\":-2}\n");
  EXPECT_EQ(readThreshold(), 0.03);
}

// The 65,535-byte line is applied whole and the reader keeps going, so the following 0.05 is
// applied too.
TEST_F(Reader, LineOf65535BytesIsReadWhole) {
  read(paddedCommand(0.07, 65535) + "\n" + R"({"cmd":"setThreshold","value":0.05})" + "\n");
  EXPECT_EQ(readThreshold(), 0.05);
  read(paddedCommand(0.07, 65535));  // also as the last line, without line feed
  EXPECT_EQ(readThreshold(), 0.07);
}

TEST_F(Reader, LinesNestedAsDeepAsTheLongestLineAllowsAreApplied) {
  for (const std::string_view kinds : {"[", "{", "[{"}) {
    SetThreshold(0.02);
    read(deepest(kinds) + "\n");
    EXPECT_EQ(readThreshold(), 0.05) << kinds;
  }
}

// The 0.03 before the overlong line applies, but the reader stops at that line, so neither its
// 0.07 nor the 0.05 after it takes effect.
TEST_F(Reader, LineOf65536BytesEndsTheReader) {
  read(R"({"cmd":"setThreshold","value":0.03})" "\n" + paddedCommand(0.07, 65536) + "\n" +
       R"({"cmd":"setThreshold","value":0.05})" + "\n");
  EXPECT_EQ(readThreshold(), 0.03);
  // The fixture does not reset between reads inside one test, so 0.03 from the previous read is
  // still expected.
  read(paddedCommand(0.07, 65536));
  EXPECT_EQ(readThreshold(), 0.03);
}

// Lines of 33 to 36 bytes, about 179,000 bytes in all, so lines are bound to straddle reads;
// integer values make the last line's 5000 the expected result.
TEST_F(Reader, ManySmallLinesAcrossBufferRefills) {
  std::string many;
  for (int k = 1; k <= 5000; ++k) {
    many += R"({"cmd":"setThreshold","value":)" + std::to_string(k) + "}\n";
  }
  read(many);
  EXPECT_EQ(readThreshold(), 5000);
}

}  // namespace
}  // namespace core

#include "tumbix-core/command.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/exit.h"
#include "common/utf8.h"
#include "tumbix-core/internal/sensor/threshold.h"

namespace core {
namespace {

// The bytes before a line feed that the reader can hold; a longer line ends it.
constexpr std::size_t kMaxLine = 65535;

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A strict JSON reader over one line, just enough to fill a stdinCmd: it checks the
// syntax of everything, decodes what the record takes and skips the rest.
class Decoder {
 public:
  explicit Decoder(std::string_view s) : s_(s) {}

  std::optional<stdinCmd> run() {
    stdinCmd cmd;
    skipSpace();
    if (literal("null")) {
      // null leaves the record empty
    } else if (peek() == '{') {
      if (!object(cmd)) return std::nullopt;
    } else {
      return std::nullopt;  // arrays, strings, numbers, booleans and non-JSON all fail
    }
    skipSpace();
    if (i_ != s_.size()) return std::nullopt;
    return cmd;
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool atEnd() const { return i_ >= s_.size(); }

  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool object(stdinCmd& cmd) {
    ++i_;  // '{'
    skipSpace();
    if (peek() == '}') return ++i_, true;
    for (;;) {
      skipSpace();
      std::string key;
      if (peek() != '"' || !string(&key)) return false;
      skipSpace();
      if (peek() != ':') return false;
      ++i_;
      skipSpace();
      if (!member(key, cmd)) return false;
      skipSpace();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') return ++i_, true;
      return false;
    }
  }

  // A member's key picks its field, exactly or by ASCII letter case; null leaves the
  // field as it is, and a value of another kind fails the line.
  bool member(std::string_view key, stdinCmd& cmd) {
    const bool isCmd = key == "cmd" || asciiEqualFold(key, "cmd");
    const bool isValue = !isCmd && (key == "value" || asciiEqualFold(key, "value"));
    if (!isCmd && !isValue) return value();
    if (literal("null")) return true;
    if (isCmd) return peek() == '"' && string(&cmd.Cmd);
    const char c = peek();
    if (c != '-' && (c < '0' || c > '9')) return false;
    return number(&cmd.Value);
  }

  // Any JSON value, checked and skipped. The containers still open are kept on a
  // stack of their own rather than the call stack, so that how deep a line nests
  // costs heap, never the reader thread's stack, whatever its size. Any depth is
  // followed: the longest line the reader hands over already bounds the work.
  bool value() {
    std::string open;  // the closing bracket of every container entered, innermost last
    for (;;) {
      const char c = peek();
      if (c == '{' || c == '[') {
        ++i_;
        skipSpace();
        const char close = c == '{' ? '}' : ']';
        if (peek() == close) {
          ++i_;
        } else {
          open += close;
          if (close == '}' && !memberKey()) return false;
          continue;  // the container's first value
        }
      } else if (!scalar(c)) {
        return false;
      }
      // A value is complete: close every container that ends here, then go on with
      // the next value of the innermost one still open.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (peek() == ',') {
          ++i_;
          skipSpace();
          if (open.back() == '}' && !memberKey()) return false;
          break;
        }
        if (peek() != open.back()) return false;
        ++i_;
        open.pop_back();
      }
    }
  }

  // A skipped object's member key and its colon, with the white space around them.
  bool memberKey() {
    skipSpace();
    if (peek() != '"' || !string(nullptr)) return false;
    skipSpace();
    if (peek() != ':') return false;
    ++i_;
    skipSpace();
    return true;
  }

  // A string, literal or number at `c`, checked and skipped.
  bool scalar(char c) {
    switch (c) {
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number(nullptr);
    }
  }

  // A number by JSON's grammar. One beyond the range of a double fails; one too
  // small to represent reads as 0 (or the nearest subnormal).
  bool number(double* out) {
    const std::size_t start = i_;
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++i_;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++i_;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    if (!out) return true;
    // The daemon never changes its locale, so strtod reads '.' as the decimal point.
    const std::string text(s_.substr(start, i_ - start));
    errno = 0;
    const double v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) return false;
    *out = v;
    return true;
  }

  // A string at '"'. Escapes are decoded; a lone surrogate escape and every byte
  // that is not valid UTF-8 become U+FFFD; raw control characters fail.
  bool string(std::string* out) {
    ++i_;  // opening quote
    std::string text;
    for (;;) {
      if (atEnd()) return false;
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b == '"') {
        ++i_;
        break;
      }
      if (b < 0x20) return false;
      if (b == '\\') {
        if (!escape(text)) return false;
        continue;
      }
      if (b < 0x80) {
        text += static_cast<char>(b);
        ++i_;
        continue;
      }
      const auto r = common::utf8::decode(s_, i_);
      if (r.value == common::utf8::kReplacement && r.size == 1) {
        common::utf8::append(text, common::utf8::kReplacement);
      } else {
        text.append(s_.substr(i_, r.size));
      }
      i_ += r.size;
    }
    if (out) *out = std::move(text);
    return true;
  }

  bool hex4(std::size_t at, char32_t* out) const {
    if (at + 4 > s_.size()) return false;
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hexValue(s_[at + k]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<char32_t>(h);
    }
    *out = v;
    return true;
  }

  bool escape(std::string& text) {
    ++i_;  // backslash
    const char c = peek();
    ++i_;
    switch (c) {
      case '"': text += '"'; return true;
      case '\\': text += '\\'; return true;
      case '/': text += '/'; return true;
      case 'b': text += '\b'; return true;
      case 'f': text += '\f'; return true;
      case 'n': text += '\n'; return true;
      case 'r': text += '\r'; return true;
      case 't': text += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    char32_t cp;
    if (!hex4(i_, &cp)) return false;
    i_ += 4;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      char32_t low;
      // A high surrogate joins with an escaped low one that follows; anything else
      // is a lone surrogate and stands for U+FFFD.
      if (cp <= 0xDBFF && s_.substr(i_, 2) == "\\u" && hex4(i_ + 2, &low) && low >= 0xDC00 &&
          low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i_ += 6;
      } else {
        cp = common::utf8::kReplacement;
      }
    }
    common::utf8::append(text, cp);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<stdinCmd> decodeCommand(std::string_view line) { return Decoder(line).run(); }

void handleLine(std::string_view line) {
  auto cmd = decodeCommand(line);
  if (!cmd) return;
  if (cmd->Cmd == "setThreshold" && cmd->Value > 0) internal::sensor::SetThreshold(cmd->Value);
}

void readCommands(int fd) {
  // Holds at most one line and its line feed: 65,536 bytes.
  std::vector<char> buf(kMaxLine + 1);
  std::size_t start = 0, end = 0;
  const auto takeLine = [&](std::size_t lf) {
    std::string_view line(buf.data() + start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    handleLine(line);
    start = lf + 1;
  };
  for (;;) {
    // Hand on every complete line already in the buffer.
    for (std::size_t k = start; k < end; ++k) {
      if (buf[k] == '\n') takeLine(k);
    }
    if (start == end) {
      start = end = 0;
    } else if (start > 0) {
      std::copy(buf.begin() + static_cast<std::ptrdiff_t>(start),
                buf.begin() + static_cast<std::ptrdiff_t>(end), buf.begin());
      end -= start;
      start = 0;
    }
    if (end == buf.size()) return;  // a line of 65,536 bytes or more
    ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (end > start) takeLine(end);  // the last line had no line feed
      return;
    }
    end += static_cast<std::size_t>(n);
  }
}

void (*onInputEnd)() = nullptr;

void watchStdin() {
  readCommands(STDIN_FILENO);
  if (onInputEnd) onInputEnd();
  // Ends the daemon now: the other threads are neither told nor waited for.
  common::exitNow(0);
}

}  // namespace core

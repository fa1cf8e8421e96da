#include "tumbix-core/internal/ipc/ipc.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>

#include "common/shortest_float.h"
#include "common/utf8.h"

namespace internal::ipc {

int Writer = STDOUT_FILENO;

namespace {

// One line at a time: hits come from the detection thread, errors from the main thread.
std::mutex writeMu;

void writeLine(const std::string& line) {
  std::lock_guard lock(writeMu);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(Writer, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nothing to report to; a closed reader ends us by SIGPIPE anyway
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

template <class Record>
void writeRecord(const Record& event) {
  auto json = encode(event);
  if (!json) return;
  *json += '\n';
  writeLine(*json);
}

// Builds "{"key":value,...}" in field order, remembering whether every number was finite.
class ObjectWriter {
 public:
  ObjectWriter() : out_("{") {}
  ObjectWriter& field(std::string_view key, std::string_view text) {
    this->key(key);
    appendString(out_, text);
    return *this;
  }
  ObjectWriter& field(std::string_view key, double number) {
    this->key(key);
    ok_ = appendNumber(out_, number) && ok_;
    return *this;
  }
  std::optional<std::string> finish() {
    if (!ok_) return std::nullopt;
    out_ += '}';
    return std::move(out_);
  }

 private:
  void key(std::string_view k) {
    if (out_.size() > 1) out_ += ',';
    appendString(out_, k);
    out_ += ':';
  }
  std::string out_;
  bool ok_ = true;
};

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaped so that a message stays inert if it is ever embedded in HTML.
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const auto r = common::utf8::decode(s, i);
    if (r.value == common::utf8::kReplacement && r.size == 1) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      // Line and paragraph separators end lines in JavaScript; keep them escaped.
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

bool appendNumber(std::string& out, double x) {
  if (!std::isfinite(x)) return false;
  const common::ShortestFloat f = common::shortestScientific(x);
  const double a = std::fabs(x);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    out += common::plainDecimal(f, /*pointZeroForWholeNumbers=*/false);
    return true;
  }
  // Exponent form: a positive exponent keeps two digits ("1e+21"); a negative one
  // loses its single leading zero ("1.5e-7", not "1.5e-07").
  out += f.mantissa;
  out += 'e';
  out += f.exponent < 0 ? '-' : '+';
  const int mag = f.exponent < 0 ? -f.exponent : f.exponent;
  if (f.exponent > 0 && mag < 10) out += '0';
  out += std::to_string(mag);
  return true;
}

std::optional<std::string> encode(const hitEvent& event) {
  return ObjectWriter()
      .field("type", event.Type)
      .field("action", event.Action)
      .field("amplitude", event.Amplitude)
      .finish();
}

std::optional<std::string> encode(const errorEvent& event) {
  return ObjectWriter().field("type", event.Type).field("message", event.Message).finish();
}

void writeJSON(const hitEvent& event) { writeRecord(event); }
void writeJSON(const errorEvent& event) { writeRecord(event); }

void EmitHit(double amplitude) { writeJSON(hitEvent{"event", "hit", amplitude}); }

void EmitError(std::string_view msg) { writeJSON(errorEvent{"error", std::string(msg)}); }

}  // namespace internal::ipc

#include "shm/quote.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/utf8.h"

namespace shm {
namespace {

// Controls, separators and formatting characters show nothing, so they are escaped.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

void appendHex(std::string& out, const char* prefix, unsigned long v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*lx", prefix, digits, v);
  out += buf;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto r = common::utf8::decode(s, i);
    if (r.value == common::utf8::kReplacement && r.size == 1) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (printable(r.value)) {
      out.append(s.substr(i, r.size));
    } else {
      switch (r.value) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.value < 0x20 || r.value == 0x7F) {
            appendHex(out, "\\x", r.value, 2);
          } else if (r.value < 0x10000) {
            appendHex(out, "\\u", r.value, 4);
          } else {
            appendHex(out, "\\U", r.value, 8);
          }
      }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace shm

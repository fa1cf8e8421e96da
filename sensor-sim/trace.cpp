/*
 * Reads recorded accelerometer traces from text with one "t x y z" row per line. Blank lines and
 * lines whose first field starts with # are skipped. Times must be non-negative and
 * non-decreasing. Parse stops at the first bad line and reports it as name:line: message; Load
 * refuses directories and unopenable files before parsing. At treats the rows as a step function:
 * each row holds until the next row's time, and the first row also covers earlier times.
 */
#include "sensor-sim/trace.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace tumbixsim {

namespace {

// Splits on spaces and tabs only; runs of them make no empty fields, so "  0.5\t0.1" gives "0.5"
// and "0.1".
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", i);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    out.push_back(line.substr(start, end - start));
    i = end;
  }
  return out;
}

std::optional<double> finiteNumber(std::string_view s) {
  // Other tools write an explicit plus sign; from_chars alone would refuse it.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be consumed, so "-1," fails. "1e999" fails as out of range, and "nan"
  // parses but is not finite.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

common::Result<Trace> Trace::Parse(std::istream& in, std::string_view name) {
  Trace trace;
  std::string line;
  std::size_t lineNo = 0;
  const auto fail = [&](const std::string& what) {
    return common::Error{std::string(name) + ":" + std::to_string(lineNo) + ": " + what};
  };
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto f = fields(line);
    // Fields begin after whitespace, so an indented # line is a comment too.
    if (f.empty() || f[0].front() == '#') continue;
    if (f.size() != 4) return fail("expected four numbers \"t x y z\", found " + std::to_string(f.size()) + " fields");
    double v[4];
    for (std::size_t k = 0; k < 4; ++k) {
      const auto n = finiteNumber(f[k]);
      if (!n) return fail("\"" + std::string(f[k]) + "\" is not a finite number");
      v[k] = *n;
    }
    if (v[0] < 0) return fail("negative time");
    // Equal times are allowed; At then returns the later of those rows.
    if (!trace.rows_.empty() && v[0] < trace.rows_.back().t) return fail("time goes backwards");
    trace.rows_.push_back({v[0], {v[1], v[2], v[3]}});
  }
  // bad() signals a read failure, not the normal end of input.
  if (in.bad()) return common::Error{std::string(name) + ": cannot be read"};
  if (trace.rows_.empty()) return common::Error{std::string(name) + ": no samples"};
  return trace;
}

common::Result<Trace> Trace::Load(const std::string& path) {
  // A directory opens like a file and then reads as empty.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return common::Error{path + ": is a directory"};
  std::ifstream in(path);
  if (!in) return common::Error{path + ": cannot be opened: " + std::strerror(errno)};
  return Parse(in, path);
}

Acceleration Trace::At(double t) const {
  // rows_ is never empty because Parse refuses that. With rows at 0 and 0.5, t = 0.4999 finds the
  // 0.5 row, and prev gives row 0.
  const auto after = std::upper_bound(rows_.begin(), rows_.end(), t, [](double v, const Row& r) { return v < r.t; });
  return after == rows_.begin() ? rows_.front().a : std::prev(after)->a;
}

}  // namespace tumbixsim

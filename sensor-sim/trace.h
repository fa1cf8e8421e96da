#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sensor-sim/acceleration.h"

namespace tumbixsim {

// Recorded accelerometer samples, replayed by time: each row holds until the next,
// the first also before it, the last for ever after.
//
// Text, one row a line: "t x y z", t in seconds from the start (not negative, never
// decreasing), accelerations in g, separated by spaces or tabs. Blank lines and
// lines whose first visible character is '#' are skipped.
class Trace {
 public:
  struct Row {
    double t;
    Acceleration a;
  };

  // Errors name the file and the line: "<name>:<line>: <what is wrong>".
  static common::Result<Trace> Parse(std::istream& in, std::string_view name);
  static common::Result<Trace> Load(const std::string& path);

  Acceleration At(double t) const;
  const std::vector<Row>& rows() const { return rows_; }

 private:
  std::vector<Row> rows_;  // at least one
};

}  // namespace tumbixsim

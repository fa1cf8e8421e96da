#pragma once

// Fixed-capacity histories for the detector: once full, each push overwrites
// the oldest value. Readers only ever see the contents oldest first.

#include <cstdint>
#include <vector>

namespace detector {

struct Vec3 {
  double X = 0;
  double Y = 0;
  double Z = 0;

  bool operator==(const Vec3&) const = default;
};

class RingFloat {
 public:
  void Push(double v);
  // Number of values held: the capacity once the ring has wrapped.
  int64_t Len() const;
  // A fresh copy of the contents, oldest first.
  std::vector<double> Slice() const;
  // The same values as Slice, written into `out` so that a caller on a hot
  // path can keep one buffer and never allocate after the first call.
  void SliceInto(std::vector<double>& out) const;

 private:
  friend RingFloat NewRingFloat(int64_t cap);
  explicit RingFloat(int64_t capacity);

  std::vector<double> data;
  int64_t pos = 0;  // slot of the next push, always below cap
  bool full = false;
  int64_t cap = 0;
};

class RingVec3 {
 public:
  void Push3(double x, double y, double z);
  int64_t Len() const;
  std::vector<Vec3> Slice() const;

 private:
  friend RingVec3 NewRingVec3(int64_t cap);
  explicit RingVec3(int64_t capacity);

  std::vector<Vec3> data;
  int64_t pos = 0;
  bool full = false;
  int64_t cap = 0;
};

// Both take a capacity of at least 1; every slot starts at zero.
RingFloat NewRingFloat(int64_t cap);
RingVec3 NewRingVec3(int64_t cap);

}  // namespace detector

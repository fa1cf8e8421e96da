#include "detector/ring.h"

#include <cassert>
#include <cstddef>

namespace detector {

namespace {

// Appends the ring's slots oldest first: after a wrap the oldest value sits at
// the write position.
template <typename T>
void appendOldestFirst(const std::vector<T>& data, int64_t pos, bool full, std::vector<T>& out) {
  const auto split = data.begin() + pos;
  if (full) {
    out.insert(out.end(), split, data.end());
  }
  out.insert(out.end(), data.begin(), split);
}

}  // namespace

RingFloat::RingFloat(int64_t capacity) : data(static_cast<std::size_t>(capacity), 0.0), cap(capacity) {
  assert(capacity > 0);
}

RingFloat NewRingFloat(int64_t cap) { return RingFloat(cap); }

void RingFloat::Push(double v) {
  data[static_cast<std::size_t>(pos)] = v;
  if (++pos >= cap) {
    pos = 0;
    full = true;
  }
}

int64_t RingFloat::Len() const { return full ? cap : pos; }

std::vector<double> RingFloat::Slice() const {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(Len()));
  appendOldestFirst(data, pos, full, out);
  return out;
}

void RingFloat::SliceInto(std::vector<double>& out) const {
  out.clear();
  appendOldestFirst(data, pos, full, out);
}

RingVec3::RingVec3(int64_t capacity) : data(static_cast<std::size_t>(capacity)), cap(capacity) {
  assert(capacity > 0);
}

RingVec3 NewRingVec3(int64_t cap) { return RingVec3(cap); }

void RingVec3::Push3(double x, double y, double z) {
  data[static_cast<std::size_t>(pos)] = Vec3{x, y, z};
  if (++pos >= cap) {
    pos = 0;
    full = true;
  }
}

int64_t RingVec3::Len() const { return full ? cap : pos; }

std::vector<Vec3> RingVec3::Slice() const {
  std::vector<Vec3> out;
  out.reserve(static_cast<std::size_t>(Len()));
  appendOldestFirst(data, pos, full, out);
  return out;
}

}  // namespace detector

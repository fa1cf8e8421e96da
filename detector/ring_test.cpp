#include "detector/ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace detector {
namespace {

// After pushing 1, 2, ..., n into a ring of capacity 4 it holds the newest
// min(n, 4) values, oldest first, whether or not it has wrapped.
TEST(DetectorRing, LenAndSliceHoldNewestValuesOldestFirstAcrossWrap) {
  constexpr int64_t kCap = 4;
  for (int pushes : {0, 1, 3, 4, 5, 7, 8, 9, 13}) {
    SCOPED_TRACE(pushes);
    RingFloat r = NewRingFloat(kCap);
    RingVec3 r3 = NewRingVec3(kCap);
    for (int v = 1; v <= pushes; ++v) {
      r.Push(v);
      r3.Push3(v, -v, 10 * v);
    }
    std::vector<double> want;
    std::vector<Vec3> want3;
    for (int v = std::max(1, pushes - static_cast<int>(kCap) + 1); v <= pushes; ++v) {
      want.push_back(v);
      want3.push_back({static_cast<double>(v), static_cast<double>(-v), 10.0 * v});
    }
    EXPECT_EQ(r.Len(), static_cast<int64_t>(want.size()));
    EXPECT_EQ(r.Slice(), want);
    std::vector<double> into{42, 43, 44, 45, 46, 47};  // stale contents are replaced
    r.SliceInto(into);
    EXPECT_EQ(into, want);
    EXPECT_EQ(r3.Len(), static_cast<int64_t>(want3.size()));
    EXPECT_EQ(r3.Slice(), want3);
  }
}

TEST(DetectorRing, CapacityOneKeepsOnlyTheNewest) {
  RingFloat r = NewRingFloat(1);
  r.Push(1);
  r.Push(2);
  EXPECT_EQ(r.Len(), 1);
  EXPECT_EQ(r.Slice(), std::vector<double>{2});
}

}  // namespace
}  // namespace detector

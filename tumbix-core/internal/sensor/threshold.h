#pragma once

#include <shared_mutex>

namespace internal::sensor {

// The hit threshold in g. Written by the command reader, read once per pass by
// the detection loop; every start begins at 0.02.
extern double threshold;
extern std::shared_mutex threshMu;

// Takes the writer side of threshMu; no range check (the reader passes only t > 0).
void SetThreshold(double t);

// Takes the reader side of threshMu and copies the value.
double readThreshold();

}  // namespace internal::sensor

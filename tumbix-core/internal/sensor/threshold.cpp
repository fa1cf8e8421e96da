/*
 * Guards the process-wide hit threshold with a reader-writer lock: setting takes it exclusively,
 * reading shares it.
 */
#include "tumbix-core/internal/sensor/threshold.h"

#include <mutex>

namespace internal::sensor {

double threshold = 0.02;
std::shared_mutex threshMu;

void SetThreshold(double t) {
  std::unique_lock lock(threshMu);
  threshold = t;
}

double readThreshold() {
  std::shared_lock lock(threshMu);
  return threshold;
}

}  // namespace internal::sensor

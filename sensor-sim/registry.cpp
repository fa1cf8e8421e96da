/*
 * Answers registry queries from a fixed table of services, one driver entry and several device
 * entries, and holds the state that can change: iterators made by newIterator, stepped by next and
 * dropped by release, and one driver state that property reads and setProperty changes. Lookups in
 * the table take no lock because it is constant. Iterators, driver state and watchers share mu_. A
 * driver change that matters stamps the time, bumps the generation and wakes each run loop
 * registered with watchDriver once the lock is dropped.
 */
#include "sensor-sim/registry.h"

#include <array>

#include "sensor-sim/core_foundation.h"

namespace tumbixsim {

namespace {

constexpr std::string_view kReportingState = "SensorPropertyReportingState";
constexpr std::string_view kPowerState = "SensorPropertyPowerState";
constexpr std::string_view kReportInterval = "ReportInterval";

// find and matching scan this table in order, so matching returns ids in table order. Entries with
// no usage page or usage answer neither property.
const std::array<Service, 6> kServices{{
    {0x1001, kDriverClass, Sensor::None, std::nullopt, std::nullopt},
    {0x1011, kDeviceClass, Sensor::Accelerometer, 0xFF00, 3},
    {0x1012, kDeviceClass, Sensor::Gyroscope, 0xFF00, 9},
    {0x1013, kDeviceClass, Sensor::AmbientLight, 0xFF00, 4},
    {0x1014, kDeviceClass, Sensor::LidAngle, 0x20, 0x8A},
    // Something else on the same bus, which says nothing about what it is.
    {0x1015, kDeviceClass, Sensor::None, std::nullopt, std::nullopt},
}};

// Bool fields pass through here as 0 or 1.
abi::CFTypeRef number(std::int64_t v) { return CFNumberCreate(nullptr, cf::kNumberSInt64, &v); }

}  // namespace

Registry& Registry::instance() {
  // Never destroyed: run loops on other threads may still consult it while the
  // process exits.
  static auto* registry = new Registry;
  return *registry;
}

// Returns null for any id not in the table, iterator ids included; release relies on this to tell
// the two apart.
const Service* Registry::find(abi::io_object_t id) const {
  for (const Service& s : kServices) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// Exact comparison of class names; an unknown class gives an empty vector.
std::vector<abi::io_object_t> Registry::matching(std::string_view className) const {
  std::vector<abi::io_object_t> out;
  for (const Service& s : kServices) {
    if (s.className == className) out.push_back(s.id);
  }
  return out;
}

abi::io_object_t Registry::newIterator(std::vector<abi::io_object_t> entries) {
  std::lock_guard lock(mu_);
  // Iterator ids count up from nextIterator_'s start, above every id in the service table, and are
  // never reused.
  const abi::io_object_t id = nextIterator_++;
  iterators_[id] = Iterator{std::move(entries)};
  return id;
}

abi::io_object_t Registry::next(abi::io_object_t iterator) {
  std::lock_guard lock(mu_);
  const auto it = iterators_.find(iterator);
  // An unknown iterator and an exhausted one both give 0, and further calls keep giving 0.
  if (it == iterators_.end() || it->second.at == it->second.entries.size()) return 0;
  return it->second.entries[it->second.at++];
}

bool Registry::release(abi::io_object_t object) {
  if (find(object)) return true;
  std::lock_guard lock(mu_);
  // Releasing the same iterator twice gives true, then false.
  return iterators_.erase(object) == 1;
}

abi::CFTypeRef Registry::property(const Service& service, std::string_view key) const {
  if (service.className == kDriverClass) {
    // One snapshot from driver(), so the three keys agree with each other. driver() takes mu_, so
    // this method must not run while mu_ is held.
    const DriverState d = driver();
    if (key == kReportingState) return number(d.reporting);
    if (key == kPowerState) return number(d.powered);
    if (key == kReportInterval) return number(d.intervalUS);
    return nullptr;
  }
  if (key == "PrimaryUsagePage" && service.usagePage) return number(*service.usagePage);
  if (key == "PrimaryUsage" && service.usage) return number(*service.usage);
  return nullptr;
}

abi::IOReturn Registry::setProperty(const Service& service, std::string_view key, abi::CFTypeRef value) {
  if (service.className != kDriverClass) return kIOReturnUnsupported;
  std::int64_t v = 0;
  // Any value that does not convert to a signed 64-bit integer is refused before any state is
  // touched.
  if (!CFNumberGetValue(value, cf::kNumberSInt64, &v)) return kIOReturnBadArgument;

  std::set<const void*> toWake;
  {
    std::lock_guard lock(mu_);
    // The change is made on a copy, so a refused value leaves driver_ as it was.
    DriverState next = driver_;
    if (key == kReportingState || key == kPowerState) {
      // Only 0 and 1 are accepted: writing 2 gives kIOReturnBadArgument.
      if (v != 0 && v != 1) return kIOReturnBadArgument;
      (key == kReportingState ? next.reporting : next.powered) = v == 1;
    } else if (key == kReportInterval) {
      // Both bounds are inclusive: 100 and 1000000 are accepted, 99 is not.
      if (v < kMinReportIntervalUS || v > kMaxReportIntervalUS) return kIOReturnBadArgument;
      next.intervalUS = v;
    } else {
      return kIOReturnUnsupported;
    }
    // Writing what is already set changes nothing, and must not restart the reports.
    if (next.reporting == driver_.reporting && next.powered == driver_.powered &&
        next.intervalUS == driver_.intervalUS) {
      return kIOReturnSuccess;
    }
    next.changedAt = tumbixsim_MonotonicNanos();
    ++next.generation;
    driver_ = next;
    // The wake-ups run after mu_ is released, because RunLoop::WakeUp takes that loop's own lock.
    toWake = watchers_;
  }
  for (const void* loop : toWake) tumbixsim_RunLoopWakeUp(loop);
  return kIOReturnSuccess;
}

DriverState Registry::driver() const {
  std::lock_guard lock(mu_);
  return driver_;
}

// A loop registered twice is kept once and woken once; none is ever removed.
void Registry::watchDriver(const void* runLoop) {
  std::lock_guard lock(mu_);
  watchers_.insert(runLoop);
}

}  // namespace tumbixsim

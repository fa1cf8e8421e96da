#include "sensor-sim/hid_device.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sensor/decimation.h"
#include "sensor-sim/core_foundation.h"
#include "sensor-sim/laptop.h"
#include "sensor-sim/signal_model.h"

namespace tumbixsim {

namespace {

constexpr std::uint32_t kTag = 0x48494444;  // "HIDD"

constexpr std::size_t kIMUReportLength = 22;
constexpr std::size_t kIMUDataOffset = 6;
constexpr std::size_t kAmbientLightReportLength = 122;
constexpr std::size_t kLidReportLength = 3;
constexpr double kCountsPerG = 65536;

// The gyroscope lies still: its counts are noise around zero.
constexpr std::uint64_t kGyroSeed = 0x6A09E667F3BCC908ull;
constexpr double kGyroNoiseCounts = 20;
constexpr float kAmbientLux = 300;
constexpr unsigned kLidDegrees = 110;

std::int32_t counts(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::nearbyint(v);
  return static_cast<std::int32_t>(std::clamp(r, -2147483648.0, 2147483647.0));
}

void putLE32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (std::size_t k = 0; k < 4 && at + k < out.size(); ++k) out[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// x, y, z as far as the report reaches: a short report simply loses the tail.
void putIMU(std::vector<std::uint8_t>& out, std::int32_t x, std::int32_t y, std::int32_t z) {
  putLE32(out, kIMUDataOffset, static_cast<std::uint32_t>(x));
  putLE32(out, kIMUDataOffset + 4, static_cast<std::uint32_t>(y));
  putLE32(out, kIMUDataOffset + 8, static_cast<std::uint32_t>(z));
}

std::size_t naturalLength(Sensor s) {
  switch (s) {
    case Sensor::Accelerometer:
    case Sensor::Gyroscope:
      return kIMUReportLength;
    case Sensor::AmbientLight:
      return kAmbientLightReportLength;
    case Sensor::LidAngle:
      return kLidReportLength;
    case Sensor::None:
      break;
  }
  return 0;
}

// The daemon keeps every n-th report of this sensor handed over.
std::uint64_t keptEvery(Sensor s) {
  const bool imu = s == Sensor::Accelerometer || s == Sensor::Gyroscope;
  return imu ? static_cast<std::uint64_t>(sensor::IMUDecimation) : 1;
}

// Every report the daemon keeps ends a batch when the batch divides its stride.
std::uint64_t batchLength(std::uint64_t keptEvery, std::int64_t interval) {
  std::uint64_t n = keptEvery;
  while (n > 1 && (keptEvery % n != 0 || static_cast<std::int64_t>(n) * interval > HIDDevice::kLongestBatchNanos)) --n;
  return n;
}

}  // namespace

HIDDevice::HIDDevice(const Service& service, std::size_t reportLength)
    : tag_(kTag),
      service_(service),
      report_(service.sensor == Sensor::Accelerometer && reportLength ? reportLength : naturalLength(service.sensor)) {}

HIDDevice* HIDDevice::from(void* ref) {
  auto* d = static_cast<HIDDevice*>(ref);
  return d && d->tag_ == kTag ? d : nullptr;
}

void HIDDevice::changedLocked() {
  changedAt_ = tumbixsim_MonotonicNanos();
  ++generation_;
}

abi::IOReturn HIDDevice::Open() {
  const void* wake;
  {
    std::lock_guard lock(mu_);
    if (!open_) {
      open_ = true;
      changedLocked();
    }
    wake = runLoop_;
  }
  if (wake) tumbixsim_RunLoopWakeUp(wake);
  return kIOReturnSuccess;
}

void HIDDevice::RegisterInputReportCallback(std::uint8_t* report, abi::CFIndex length,
                                            abi::IOHIDReportCallback callback, void* context) {
  const void* wake;
  {
    std::lock_guard lock(mu_);
    buffer_ = report;
    bufferLength_ = length > 0 ? static_cast<std::size_t>(length) : 0;
    callback_ = callback;
    context_ = context;
    changedLocked();
    wake = runLoop_;
  }
  if (wake) tumbixsim_RunLoopWakeUp(wake);
}

void HIDDevice::Schedule(abi::CFTypeRef runLoop, abi::CFTypeRef mode) {
  if (!runLoop || !mode) return;
  // The machine's clock starts before the first report can fall due.
  if (service_.sensor == Sensor::Accelerometer) Laptop::instance();
  {
    std::lock_guard lock(mu_);
    // One run loop per device: a second schedule would deliver every report twice.
    if (runLoop_) return;
    runLoop_ = runLoop;
    changedLocked();
  }
  // Watched before the source is added, so that no change of the driver can fall
  // between the loop's first look at it and the first wake-up.
  Registry::instance().watchDriver(runLoop);
  const tumbixsim_Source source{
      this,
      [](void* info) { return static_cast<HIDDevice*>(info)->nextDue(); },
      [](void* info, std::int64_t now) { return static_cast<HIDDevice*>(info)->perform(now); },
  };
  if (!tumbixsim_RunLoopAddSource(runLoop, &source, mode)) {
    std::lock_guard lock(mu_);
    runLoop_ = nullptr;
  }
}

void HIDDevice::refreshLocked() {
  const DriverState d = Registry::instance().driver();
  const bool ready = open_ && callback_ && buffer_ && bufferLength_ > 0 && runLoop_ && !report_.empty() && d.on();
  if (!ready) {
    running_ = false;
    return;
  }
  if (running_ && seenDriver_ == d.generation && seenDevice_ == generation_) return;
  running_ = true;
  seenDriver_ = d.generation;
  seenDevice_ = generation_;
  anchor_ = std::max(d.changedAt, changedAt_);
  interval_ = d.intervalUS * 1000;
  batch_ = batchLength(keptEvery(service_.sensor), interval_);
  delivered_ = 0;
  handedOver_ = 0;
}

std::int64_t HIDDevice::nextDue() {
  std::lock_guard lock(mu_);
  refreshLocked();
  if (!running_) return kNever;
  const std::uint64_t last = delivered_ + batch_ - handedOver_ % batch_;
  return anchor_ + static_cast<std::int64_t>(last) * interval_;
}

long HIDDevice::perform(std::int64_t now) {
  long handled = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    refreshLocked();
    if (!running_ || now < anchor_) break;
    const auto due = static_cast<std::uint64_t>((now - anchor_) / interval_);
    if (due <= delivered_) break;
    if (due - delivered_ > kMaxCatchUp) delivered_ = due - kMaxCatchUp;
    const std::uint64_t k = ++delivered_;
    ++handedOver_;
    fill(anchor_ + static_cast<std::int64_t>(k) * interval_);

    const auto callback = callback_;
    void* const context = context_;
    std::uint8_t* const buffer = buffer_;
    const std::size_t length = std::min(report_.size(), bufferLength_);
    std::memcpy(buffer, report_.data(), length);
    // The callback may call back into the device, or run the loop again.
    lock.unlock();
    callback(context, kIOReturnSuccess, this, kReportTypeInput, 0, buffer, static_cast<abi::CFIndex>(length));
    ++handled;
    lock.lock();
  }
  return handled;
}

void HIDDevice::fill(std::int64_t due) {
  std::fill(report_.begin(), report_.end(), 0);
  switch (service_.sensor) {
    case Sensor::Accelerometer: {
      const Acceleration a = Laptop::instance().AccelerationAt(due);
      putIMU(report_, counts(a.x * kCountsPerG), counts(a.y * kCountsPerG), counts(a.z * kCountsPerG));
      break;
    }
    case Sensor::Gyroscope:
      putIMU(report_, counts(kGyroNoiseCounts * Gaussian(kGyroSeed, due, 0)),
             counts(kGyroNoiseCounts * Gaussian(kGyroSeed, due, 1)),
             counts(kGyroNoiseCounts * Gaussian(kGyroSeed, due, 2)));
      break;
    case Sensor::AmbientLight: {
      // Our own layout: a report kind byte, then the illuminance as a float in lux.
      report_[0] = 1;
      std::uint32_t bits;
      std::memcpy(&bits, &kAmbientLux, sizeof bits);
      putLE32(report_, 4, bits);
      break;
    }
    case Sensor::LidAngle:
      report_[0] = 1;
      report_[1] = static_cast<std::uint8_t>(kLidDegrees & 0xFF);
      report_[2] = static_cast<std::uint8_t>((kLidDegrees >> 8) & 0x01);
      break;
    case Sensor::None:
      break;
  }
}

}  // namespace tumbixsim

#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "sensor-sim/registry.h"

namespace tumbixsim {

// One opened view of a sensor device. It reports only when everything a real one
// needs is in place: opened, given a callback and a buffer, scheduled on a run
// loop, and its driver reporting and powered. Reports then fall due every report
// interval, counted from the moment the last of those came about, and are handed
// over by the run loop they were scheduled on, on that loop's thread.
//
// Like a sensor hub's FIFO, a fast device hands its reports over in batches: the
// loop wakes once per batch and delivers every report that fell due, each still
// holding the reading of its own instant. A wake-up costs far more than a report
// (at 1 kHz one per report kept an idle daemon at over 2 % of a core). Batches end
// on the reports the daemon keeps, also after a late wake-up, and hold no more
// than one of them, so each report it keeps still arrives at its own due time: a
// batch is the largest divisor of the daemon's stride that fits in
// kLongestBatchNanos. The daemon keeps every IMUDecimation-th report of the
// accelerometer and the gyroscope, and each report of the other sensors.
class HIDDevice {
 public:
  // A run loop that slept through more than this many reports delivers only the newest.
  static constexpr std::uint64_t kMaxCatchUp = 100;
  static constexpr std::int64_t kLongestBatchNanos = 8'000'000;
  static constexpr std::int32_t kReportTypeInput = 1;

  HIDDevice(const Service& service, std::size_t reportLength);
  HIDDevice(const HIDDevice&) = delete;
  HIDDevice& operator=(const HIDDevice&) = delete;

  // The device behind a reference we handed out, or null.
  static HIDDevice* from(void* ref);

  abi::IOReturn Open();
  void RegisterInputReportCallback(std::uint8_t* report, abi::CFIndex length, abi::IOHIDReportCallback callback,
                                   void* context);
  void Schedule(abi::CFTypeRef runLoop, abi::CFTypeRef mode);

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  std::int64_t nextDue();
  long perform(std::int64_t now);
  // Re-reads what the schedule depends on; restarts it after any change.
  void refreshLocked();
  void changedLocked();
  void fill(std::int64_t due);

  std::uint32_t tag_;
  const Service& service_;
  std::vector<std::uint8_t> report_;

  std::mutex mu_;
  bool open_ = false;
  abi::IOHIDReportCallback callback_ = nullptr;
  void* context_ = nullptr;
  std::uint8_t* buffer_ = nullptr;
  std::size_t bufferLength_ = 0;
  const void* runLoop_ = nullptr;
  std::int64_t changedAt_ = 0;
  std::uint64_t generation_ = 0;

  // The schedule: report k (from 1) falls due at anchor_ + k * interval_.
  bool running_ = false;
  std::uint64_t seenDriver_ = 0, seenDevice_ = 0;
  std::int64_t anchor_ = 0, interval_ = 0;
  std::uint64_t batch_ = 1;  // reports; batches end on every batch_-th handed over
  std::uint64_t delivered_ = 0;  // by report number, also those skipped in a catch-up
  std::uint64_t handedOver_ = 0;
};

}  // namespace tumbixsim

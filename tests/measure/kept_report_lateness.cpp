// Measures how late the accelerometer reports the daemon keeps reach it from the
// sensor stand-in, at a report interval of our choosing:
//   kept_report_lateness INTERVAL_US [SECONDS]
// It binds the platform as the daemon does, powers the drivers up with INTERVAL_US,
// and counts reports as the daemon's handler does, keeping one in IMUDecimation.
// A kept report's lateness is its arrival minus its due time, the schedule's start
// plus its number times the interval. The start lies between the moments before and
// after the callback, the last thing the device waits for, is registered; no report
// arrives before it is due, so the earliest arrivals narrow it down further. Not a
// test: it reports numbers and asserts nothing.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "sensor/binding.h"
#include "sensor/sensor.h"
#include "sensor-sim/hid_device.h"

namespace {

namespace fs = std::filesystem;

std::int64_t nowNanos() {
  // The clock the stand-in's run loop sleeps on.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct Arrivals {
  std::int64_t counted = 0;  // reports of the right length, as the daemon counts them
  std::int64_t lastArrival = 0;
  std::int64_t gapNanos = 0;  // a longer quiet spell than this starts a new batch
  std::int64_t longestGap = 0;
  long batches = 0;
  std::int64_t intervalNanos = 0;
  std::int64_t latestStart = std::numeric_limits<std::int64_t>::max();  // no report arrives before it falls due
  std::vector<std::pair<std::int64_t, std::int64_t>> kept;  // (report number, arrival)
};
Arrivals arrivals;

void keepLikeTheDaemon(void*, sensor::abi::IOReturn, void*, std::int32_t, std::uint32_t, std::uint8_t*,
                       sensor::abi::CFIndex length) {
  const std::int64_t at = nowNanos();
  if (at - arrivals.lastArrival > arrivals.gapNanos) ++arrivals.batches;
  if (arrivals.lastArrival) arrivals.longestGap = std::max(arrivals.longestGap, at - arrivals.lastArrival);
  arrivals.lastArrival = at;
  if (length != sensor::IMUReportLen) return;
  ++arrivals.counted;
  arrivals.latestStart = std::min(arrivals.latestStart, at - arrivals.counted * arrivals.intervalNanos);
  if (arrivals.counted % sensor::IMUDecimation == 0) arrivals.kept.emplace_back(arrivals.counted, at);
}

void* openAccelerometer() {
  using namespace sensor;
  abi::io_object_t iter = 0;
  IOServiceGetMatchingServices(0, IOServiceMatching("AppleSPUHIDDevice"), &iter);
  for (abi::io_object_t svc; (svc = IOIteratorNext(iter)) != 0;) {
    if (propInt(svc, "PrimaryUsagePage").value == PageVendor && propInt(svc, "PrimaryUsage").value == UsageAccel) {
      void* device = IOHIDDeviceCreate(kCFAllocatorDefault, svc);
      if (device && IOHIDDeviceOpen(device, 0) == 0) return device;
    }
  }
  return nullptr;
}

double ms(std::int64_t nanos) { return static_cast<double>(nanos) * 1e-6; }

}  // namespace

int main(int argc, char** argv) {
  const int intervalUS = argc > 1 ? std::atoi(argv[1]) : 0;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  if (intervalUS <= 0 || !(seconds > 0)) {
    std::fprintf(stderr, "usage: kept_report_lateness INTERVAL_US [SECONDS]\n");
    return 2;
  }
  // A control socket of our own, away from any daemon running for real.
  char tmpl[] = "/tmp/tumbix-lateness-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("TUMBIX_SIM_SOCKET", (fs::path(tmpl) / "sim.sock").c_str(), 1);
  sensor::bindPlatform();

  sensor::wakeSPUDrivers(intervalUS);
  void* accel = openAccelerometer();
  if (!accel) {
    std::fprintf(stderr, "no accelerometer\n");
    return 1;
  }
  arrivals.intervalNanos = std::int64_t{intervalUS} * 1000;
  arrivals.gapNanos = arrivals.intervalNanos / 2;
  arrivals.kept.reserve(static_cast<std::size_t>(seconds * 1e6 / intervalUS));
  // Scheduling also starts the simulated laptop, which takes a while, so the
  // callback comes last and the schedule's start is known closely.
  sensor::IOHIDDeviceScheduleWithRunLoop(accel, sensor::CFRunLoopGetCurrent(), sensor::kCFRunLoopDefaultMode);
  static std::uint8_t buffer[sensor::ReportBufSize];
  const std::int64_t before = nowNanos();
  sensor::IOHIDDeviceRegisterInputReportCallback(accel, buffer, sizeof buffer, keepLikeTheDaemon, nullptr);
  const std::int64_t after = nowNanos();

  const double cpu0 = cpuSeconds();
  const std::int64_t end = after + static_cast<std::int64_t>(seconds * 1e9);
  while (nowNanos() < end) {
    sensor::CFRunLoopRunInMode(sensor::kCFRunLoopDefaultMode, static_cast<double>(end - nowNanos()) * 1e-9, false);
  }
  const double cpu = cpuSeconds() - cpu0;

  if (arrivals.kept.empty()) {
    std::fprintf(stderr, "no report arrived\n");
    return 1;
  }
  // A run loop that slept through too many reports is handed only the newest, and
  // the numbers counted here would no longer be the stand-in's own.
  const auto mayHaveSkipped = static_cast<std::int64_t>(tumbixsim::HIDDevice::kMaxCatchUp / 2);
  if (arrivals.longestGap > mayHaveSkipped * arrivals.intervalNanos) {
    std::fprintf(stderr, "interval %d us: no report for %.1f ms, so some may have been skipped; run again\n",
                 intervalUS, ms(arrivals.longestGap));
    return 1;
  }
  const std::int64_t start = std::min(after, arrivals.latestStart);
  std::vector<std::int64_t> late;
  double sum = 0;
  for (const auto& [number, at] : arrivals.kept) {
    late.push_back(at - (start + number * arrivals.intervalNanos));
    sum += static_cast<double>(late.back());
  }
  std::sort(late.begin(), late.end());
  const auto at = [&](double q) { return late[std::min(late.size() - 1, static_cast<std::size_t>(q * late.size()))]; };
  std::printf("interval %d us: %zu kept reports over %.1f s; lateness median %.3f ms, "
              "p90 %.3f ms, mean %.3f ms, max %.3f ms; %.0f wake-ups/s; %.1f%% of one core "
              "(due times known to within %.3f ms)\n",
              intervalUS, late.size(), seconds, ms(at(0.5)), ms(at(0.9)), sum * 1e-6 / static_cast<double>(late.size()),
              ms(late.back()), static_cast<double>(arrivals.batches) / seconds, 100 * cpu / seconds,
              ms(start - before));
  fs::remove_all(tmpl);
  std::fflush(stdout);
  std::_Exit(0);  // the stand-in's threads and run loop outlive main
}

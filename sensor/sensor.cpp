#include "sensor/sensor.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "sensor/binding.h"

namespace sensor {

callbackState* globalState = nullptr;
std::vector<std::unique_ptr<std::uint8_t[]>> gcRoots;

namespace {

std::int32_t le32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 |
                                   static_cast<std::uint32_t>(p[3]) << 24);
}

std::string lookupFailed(abi::IOReturn status) {
  return "IOServiceGetMatchingServices returned " + std::to_string(status);
}

// One IMU handler body for both rings: drop misfits, then keep every 8th report.
void imuReport(shm::RingBuffer* ring, std::int64_t& dec, const std::uint8_t* report, abi::CFIndex length) {
  if (!ring || length != IMUReportLen) return;
  if (++dec < IMUDecimation) return;
  dec = 0;
  const auto s = ParseIMUReport({report, static_cast<std::size_t>(length)});
  ring->WriteSample(s.x, s.y, s.z);
}

}  // namespace

std::string cStr(std::string_view s) {
  std::string z(s);
  z.push_back('\0');
  return z;
}

abi::CFTypeRef cfStr(std::string_view s) {
  return CFStringCreateWithCString(nullptr, cStr(s).data(), CFStringEncodingUTF8);
}

abi::CFTypeRef cfNum32(std::int32_t v) { return CFNumberCreate(nullptr, CFNumberSInt32Type, &v); }

PropInt propInt(abi::io_object_t service, std::string_view key) {
  abi::CFTypeRef prop = IORegistryEntryCreateCFProperty(service, cfStr(key), nullptr, 0);
  if (!prop) return {0, false};
  std::int64_t v = 0;
  if (!CFNumberGetValue(prop, CFNumberSInt64Type, &v)) return {0, false};
  return {v, true};
}

IMUSample ParseIMUReport(std::span<const std::uint8_t> report) {
  const std::uint8_t* p = report.data() + IMUDataOffset;
  return {le32(p), le32(p + 4), le32(p + 8)};
}

LidAngle ParseLidAngle(std::span<const std::uint8_t> report) {
  if (report[0] != 1) return {0, false};
  const unsigned raw = report[1] | static_cast<unsigned>(report[2]) << 8;
  return {static_cast<float>(raw & 0x1FF), true};
}

void accelCallback(void*, abi::IOReturn, void*, std::int32_t, std::uint32_t, std::uint8_t* report,
                   abi::CFIndex reportLength) {
  if (!globalState) return;
  imuReport(globalState->accelRing, globalState->accelDec, report, reportLength);
}

void gyroCallback(void*, abi::IOReturn, void*, std::int32_t, std::uint32_t, std::uint8_t* report,
                  abi::CFIndex reportLength) {
  if (!globalState) return;
  imuReport(globalState->gyroRing, globalState->gyroDec, report, reportLength);
}

void alsCallback(void*, abi::IOReturn, void*, std::int32_t, std::uint32_t, std::uint8_t* report,
                 abi::CFIndex reportLength) {
  if (!globalState || !globalState->alsSnap || reportLength != ALSReportLen) return;
  globalState->alsSnap->Write({report, static_cast<std::size_t>(reportLength)});
}

void lidCallback(void*, abi::IOReturn, void*, std::int32_t, std::uint32_t, std::uint8_t* report,
                 abi::CFIndex reportLength) {
  if (!globalState || !globalState->lidSnap || reportLength < LidReportLen) return;
  const auto lid = ParseLidAngle({report, static_cast<std::size_t>(reportLength)});
  if (!lid.ok) return;
  globalState->lidSnap->WriteFloat32(lid.angle);
}

std::optional<common::Error> wakeSPUDrivers(std::int32_t intervalUS) {
  abi::io_object_t iter = 0;
  const abi::IOReturn status = IOServiceGetMatchingServices(0, IOServiceMatching("AppleSPUHIDDriver"), &iter);
  if (status != 0) return common::Error{lookupFailed(status)};
  for (abi::io_object_t svc; (svc = IOIteratorNext(iter)) != 0;) {
    IORegistryEntrySetCFProperty(svc, cfStr("SensorPropertyReportingState"), cfNum32(1));
    IORegistryEntrySetCFProperty(svc, cfStr("SensorPropertyPowerState"), cfNum32(1));
    IORegistryEntrySetCFProperty(svc, cfStr("ReportInterval"), cfNum32(intervalUS));
    IOObjectRelease(svc);
  }
  return std::nullopt;
}

std::optional<common::Error> registerHIDDevices() {
  abi::io_object_t iter = 0;
  const abi::IOReturn status = IOServiceGetMatchingServices(0, IOServiceMatching("AppleSPUHIDDevice"), &iter);
  if (status != 0) return common::Error{lookupFailed(status)};
  for (abi::io_object_t svc; (svc = IOIteratorNext(iter)) != 0;) {
    const std::int64_t page = propInt(svc, "PrimaryUsagePage").value;
    const std::int64_t usage = propInt(svc, "PrimaryUsage").value;

    abi::IOHIDReportCallback handler = nullptr;
    if (page == PageVendor && usage == UsageAccel) {
      handler = accelCallback;
    } else if (page == PageVendor && usage == UsageGyro) {
      if (globalState->gyroRing) handler = gyroCallback;
    } else if (page == PageVendor && usage == UsageALS) {
      if (globalState->alsSnap) handler = alsCallback;
    } else if (page == PageSensor && usage == UsageLid) {
      if (globalState->lidSnap) handler = lidCallback;
    }
    if (!handler) {
      IOObjectRelease(svc);
      continue;
    }

    void* device = IOHIDDeviceCreate(kCFAllocatorDefault, svc);
    if (!device || IOHIDDeviceOpen(device, 0) != 0) {
      IOObjectRelease(svc);
      continue;
    }
    // The device writes into this buffer for as long as it reports, so it is never freed.
    auto& buf = gcRoots.emplace_back(std::make_unique<std::uint8_t[]>(ReportBufSize));
    IOHIDDeviceRegisterInputReportCallback(device, buf.get(), static_cast<abi::CFIndex>(ReportBufSize),
                                           handler, nullptr);
    IOHIDDeviceScheduleWithRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    IOObjectRelease(svc);
  }
  return std::nullopt;
}

void runLoopForever() {
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, false);
    // With nothing scheduled the call comes back at once; wait out the second
    // rather than spin.
    std::this_thread::sleep_until(start + std::chrono::seconds(1));
  }
}

common::Error Run(const Config& config) {
  static std::unique_ptr<callbackState> state;
  state = std::make_unique<callbackState>(
      callbackState{config.AccelRing, config.GyroRing, config.ALSSnap, config.LidSnap, 0, 0});
  globalState = state.get();
  if (config.AccelRing) config.AccelRing->SetRestarts(config.Restarts);

  if (auto err = wakeSPUDrivers()) return err->wrap("waking SPU drivers");
  if (auto err = registerHIDDevices()) return err->wrap("registering HID devices");
  runLoopForever();
}

}  // namespace sensor

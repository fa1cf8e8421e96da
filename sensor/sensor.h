#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sensor/decimation.h"
#include "sensor/platform_abi.h"
#include "shm/ring.h"
#include "shm/snapshot.h"

// Motion-sensor acquisition: powers up the sensor processor's HID drivers, opens its
// devices and writes their reports into shared memory from the run loop.
namespace sensor {

inline constexpr std::int64_t PageVendor = 0xFF00;
inline constexpr std::int64_t PageSensor = 0x20;
inline constexpr std::int64_t UsageAccel = 3;
inline constexpr std::int64_t UsageGyro = 9;
inline constexpr std::int64_t UsageALS = 4;
inline constexpr std::int64_t UsageLid = 0x8A;
inline constexpr abi::CFIndex IMUReportLen = 22;
inline constexpr std::size_t IMUDataOffset = 6;
// IMUDecimation: in sensor/decimation.h, which the sensor stand-in shares.
inline constexpr abi::CFIndex ALSReportLen = 122;
inline constexpr abi::CFIndex LidReportLen = 3;
inline constexpr std::size_t ReportBufSize = 4096;
inline constexpr std::int32_t ReportIntervalUS = 1000;
inline constexpr std::uint32_t CFStringEncodingUTF8 = 0x08000100;
inline constexpr abi::CFIndex CFNumberSInt32Type = 3;
inline constexpr abi::CFIndex CFNumberSInt64Type = 4;

// Where reports go; a missing destination leaves its device alone (the accelerometer
// is opened regardless, and its reports are then dropped).
struct Config {
  shm::RingBuffer* AccelRing = nullptr;
  shm::RingBuffer* GyroRing = nullptr;
  shm::Snapshot* ALSSnap = nullptr;
  shm::Snapshot* LidSnap = nullptr;
  std::uint32_t Restarts = 0;
};

// What the report handlers share; touched only on the run loop's thread.
struct callbackState {
  shm::RingBuffer* accelRing = nullptr;
  shm::RingBuffer* gyroRing = nullptr;
  shm::Snapshot* alsSnap = nullptr;
  shm::Snapshot* lidSnap = nullptr;
  std::int64_t accelDec = 0;
  std::int64_t gyroDec = 0;
};

extern callbackState* globalState;

// Report buffers the devices write into, kept for the life of the process.
extern std::vector<std::unique_ptr<std::uint8_t[]>> gcRoots;

// Installs the handlers' state, powers up the drivers, registers the devices and runs
// the run loop for good. Returns only when a service lookup fails.
common::Error Run(const Config& config);

// Powers up the motion drivers and asks them for a report every `intervalUS`.
std::optional<common::Error> wakeSPUDrivers(std::int32_t intervalUS = ReportIntervalUS);
std::optional<common::Error> registerHIDDevices();

// Runs the current thread's run loop in calls of at most 1 s, forever.
[[noreturn]] void runLoopForever();

struct IMUSample {
  std::int32_t x, y, z;
};
IMUSample ParseIMUReport(std::span<const std::uint8_t> report);

struct LidAngle {
  float angle;
  bool ok;
};
LidAngle ParseLidAngle(std::span<const std::uint8_t> report);

struct PropInt {
  std::int64_t value;
  bool found;
};
PropInt propInt(abi::io_object_t service, std::string_view key);

std::string cStr(std::string_view s);
abi::CFTypeRef cfStr(std::string_view s);
abi::CFTypeRef cfNum32(std::int32_t v);

void accelCallback(void* context, abi::IOReturn result, void* sender, std::int32_t type,
                   std::uint32_t reportID, std::uint8_t* report, abi::CFIndex reportLength);
void gyroCallback(void* context, abi::IOReturn result, void* sender, std::int32_t type,
                  std::uint32_t reportID, std::uint8_t* report, abi::CFIndex reportLength);
void alsCallback(void* context, abi::IOReturn result, void* sender, std::int32_t type,
                 std::uint32_t reportID, std::uint8_t* report, abi::CFIndex reportLength);
void lidCallback(void* context, abi::IOReturn result, void* sender, std::int32_t type,
                 std::uint32_t reportID, std::uint8_t* report, abi::CFIndex reportLength);

}  // namespace sensor

#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "sensor/platform_abi.h"

// The sensor processor as the registry shows it: one driver, whose power and
// report interval its devices share, and the devices themselves.
namespace tumbixsim {

namespace abi = sensor::abi;

inline constexpr abi::IOReturn kIOReturnSuccess = 0;
inline constexpr abi::IOReturn kIOReturnBadArgument = static_cast<abi::IOReturn>(0xE00002C2);
inline constexpr abi::IOReturn kIOReturnUnsupported = static_cast<abi::IOReturn>(0xE00002C7);
inline constexpr abi::IOReturn kIOReturnNotPermitted = static_cast<abi::IOReturn>(0xE00002E2);

inline constexpr std::string_view kDriverClass = "AppleSPUHIDDriver";
inline constexpr std::string_view kDeviceClass = "AppleSPUHIDDevice";

// Until told otherwise the driver reports at 100 Hz, a rate any consumer copes with.
inline constexpr std::int64_t kDefaultReportIntervalUS = 10000;
inline constexpr std::int64_t kMinReportIntervalUS = 100;
inline constexpr std::int64_t kMaxReportIntervalUS = 1000000;

enum class Sensor { None, Accelerometer, Gyroscope, AmbientLight, LidAngle };

struct Service {
  abi::io_object_t id;
  std::string_view className;
  Sensor sensor;
  std::optional<std::int64_t> usagePage, usage;
};

struct DriverState {
  bool reporting = false;
  bool powered = false;
  std::int64_t intervalUS = kDefaultReportIntervalUS;
  std::int64_t changedAt = 0;  // monotonic ns of the last change that mattered
  std::uint64_t generation = 0;

  bool on() const { return reporting && powered; }
};

class Registry {
 public:
  static Registry& instance();

  const Service* find(abi::io_object_t id) const;
  std::vector<abi::io_object_t> matching(std::string_view className) const;

  abi::io_object_t newIterator(std::vector<abi::io_object_t> entries);
  abi::io_object_t next(abi::io_object_t iterator);
  // Services live for ever; releasing one is accepted. An iterator goes away.
  bool release(abi::io_object_t object);

  // A new number object, or null when the service has no such property.
  abi::CFTypeRef property(const Service& service, std::string_view key) const;
  abi::IOReturn setProperty(const Service& service, std::string_view key, abi::CFTypeRef value);

  DriverState driver() const;
  // Run loops to wake when the driver changes, so that they see reports start or stop.
  void watchDriver(const void* runLoop);

 private:
  struct Iterator {
    std::vector<abi::io_object_t> entries;
    std::size_t at = 0;
  };

  mutable std::mutex mu_;
  std::map<abi::io_object_t, Iterator> iterators_;
  abi::io_object_t nextIterator_ = 0x10000;
  DriverState driver_;
  std::set<const void*> watchers_;
};

}  // namespace tumbixsim

// libsim-IOKit: the registry and HID calls the acquisition makes, answered by a
// model of a laptop's sensor processor.

#include <string_view>
#include <type_traits>

#include "sensor-sim/core_foundation.h"
#include "sensor-sim/faults.h"
#include "sensor-sim/hid_device.h"
#include "sensor-sim/no_throw.h"
#include "sensor-sim/registry.h"

namespace abi = sensor::abi;
using namespace tumbixsim;

namespace {
// IOServiceMatching stores the class name under this key and IOServiceGetMatchingServices reads it
// back, so both must use this same string.
constexpr const char* kProviderClass = "IOProviderClass";
}  // namespace

extern "C" {

// Returns a dictionary that holds only the class name. A null name, a name that does not convert
// to a string, or a failed dictionary create or insert all give null.
TUMBIXSIM_EXPORT void* IOServiceMatching(const char* name) {
  if (!name) return nullptr;
  abi::CFTypeRef className = CFStringCreateWithCString(nullptr, name, cf::kEncodingUTF8);
  void* matching = tumbixsim_DictionaryCreate();
  if (!className || !matching || !tumbixsim_DictionarySetValue(matching, kProviderClass, className)) return nullptr;
  return matching;
}

TUMBIXSIM_EXPORT abi::IOReturn IOServiceGetMatchingServices(std::uint32_t mainPort, void* matching,
                                                            abi::io_object_t* iterator) {
  // Only the default main port exists here.
  if (mainPort != 0 || !iterator) return kIOReturnBadArgument;
  // A matching dictionary with no string under kProviderClass is rejected as a bad argument.
  const char* className = tumbixsim_StringGetUTF8(tumbixsim_DictionaryGetValue(matching, kProviderClass));
  if (!className) return kIOReturnBadArgument;

  // Faults are read once per call, so one lookup sees a single fault set. An injected lookup
  // status returns before the registry is consulted, and *iterator is then left unwritten.
  const Faults faults = CurrentFaults();
  const std::string_view cls(className);
  if (cls == kDriverClass && faults.driversLookup) return *faults.driversLookup;
  if (cls == kDeviceClass && faults.devicesLookup) return *faults.devicesLookup;
  // noThrow turns any std::exception from the lookup or from iterator creation into
  // kIOReturnBadArgument.
  return noThrow(
      [&] {
        auto found = Registry::instance().matching(cls);
        // The no-devices fault keeps the status at success but hands back an iterator over
        // nothing.
        if (cls == kDeviceClass && faults.noDevices) found.clear();
        *iterator = Registry::instance().newIterator(std::move(found));
        return kIOReturnSuccess;
      },
      kIOReturnBadArgument);
}

TUMBIXSIM_EXPORT abi::io_object_t IOIteratorNext(abi::io_object_t iterator) {
  return Registry::instance().next(iterator);
}

TUMBIXSIM_EXPORT abi::IOReturn IOObjectRelease(abi::io_object_t object) {
  // Releasing a handle the registry does not know gives kIOReturnBadArgument, not success.
  return Registry::instance().release(object) ? kIOReturnSuccess : kIOReturnBadArgument;
}

// The allocator and options arguments are ignored. The result is null when the entry is unknown,
// when the key is not a string, or when building the property throws.
TUMBIXSIM_EXPORT abi::CFTypeRef IORegistryEntryCreateCFProperty(abi::io_object_t entry, abi::CFTypeRef key,
                                                                abi::CFTypeRef, std::uint32_t) {
  const Service* service = Registry::instance().find(entry);
  const char* name = tumbixsim_StringGetUTF8(key);
  if (!service || !name) return nullptr;
  return noThrow([&] { return Registry::instance().property(*service, name); }, nullptr);
}

TUMBIXSIM_EXPORT abi::IOReturn IORegistryEntrySetCFProperty(abi::io_object_t entry, abi::CFTypeRef key,
                                                            abi::CFTypeRef value) {
  const Service* service = Registry::instance().find(entry);
  const char* name = tumbixsim_StringGetUTF8(key);
  if (!service || !name) return kIOReturnBadArgument;
  // The status comes from the registry's setProperty; a std::exception becomes
  // kIOReturnBadArgument.
  return noThrow([&] { return Registry::instance().setProperty(*service, name, value); }, kIOReturnBadArgument);
}

TUMBIXSIM_EXPORT void* IOHIDDeviceCreate(abi::CFTypeRef, abi::io_object_t service) {
  const Service* s = Registry::instance().find(service);
  // Only entries of the device class become HID devices, so a driver handle gives null.
  if (!s || s->className != kDeviceClass) return nullptr;
  // 0 when no report-length fault is set; the value goes to HIDDevice unchanged.
  const std::size_t length = CurrentFaults().reportLength.value_or(0);
  // Devices stay for the life of the process: nothing here closes or releases them.
  return noThrow([&]() -> void* { return new HIDDevice(*s, length); }, nullptr);
}

TUMBIXSIM_EXPORT abi::IOReturn IOHIDDeviceOpen(void* device, std::uint32_t) {
  HIDDevice* d = HIDDevice::from(device);
  if (!d) return kIOReturnBadArgument;
  // The handle is checked first, so an unknown handle gets kIOReturnBadArgument even while
  // open-fails is set.
  if (CurrentFaults().openFails) return kIOReturnNotPermitted;
  return d->Open();
}

TUMBIXSIM_EXPORT void IOHIDDeviceRegisterInputReportCallback(void* device, std::uint8_t* report,
                                                             abi::CFIndex reportLength,
                                                             abi::IOHIDReportCallback callback, void* context) {
  // The call returns void, so an unrecognised handle is silently ignored.
  if (HIDDevice* d = HIDDevice::from(device)) d->RegisterInputReportCallback(report, reportLength, callback, context);
}

TUMBIXSIM_EXPORT void IOHIDDeviceScheduleWithRunLoop(void* device, abi::CFTypeRef runLoop, abi::CFTypeRef mode) {
  // The comma expression gives the lambda an int result so that noThrow has a value type. Any
  // std::exception thrown by Schedule is swallowed, and the device stays unscheduled.
  if (HIDDevice* d = HIDDevice::from(device)) noThrow([&] { return (d->Schedule(runLoop, mode), 0); }, 0);
}

}  // extern "C"

// The daemon binds these by name with exactly these types.
static_assert(std::is_same_v<decltype(&IOServiceMatching), abi::IOServiceMatchingFn>);
static_assert(std::is_same_v<decltype(&IOServiceGetMatchingServices), abi::IOServiceGetMatchingServicesFn>);
static_assert(std::is_same_v<decltype(&IOIteratorNext), abi::IOIteratorNextFn>);
static_assert(std::is_same_v<decltype(&IOObjectRelease), abi::IOObjectReleaseFn>);
static_assert(std::is_same_v<decltype(&IORegistryEntryCreateCFProperty), abi::IORegistryEntryCreateCFPropertyFn>);
static_assert(std::is_same_v<decltype(&IORegistryEntrySetCFProperty), abi::IORegistryEntrySetCFPropertyFn>);
static_assert(std::is_same_v<decltype(&IOHIDDeviceCreate), abi::IOHIDDeviceCreateFn>);
static_assert(std::is_same_v<decltype(&IOHIDDeviceOpen), abi::IOHIDDeviceOpenFn>);
static_assert(
    std::is_same_v<decltype(&IOHIDDeviceRegisterInputReportCallback), abi::IOHIDDeviceRegisterInputReportCallbackFn>);
static_assert(std::is_same_v<decltype(&IOHIDDeviceScheduleWithRunLoop), abi::IOHIDDeviceScheduleWithRunLoopFn>);

#include "sensor/binding.h"

#include <dlfcn.h>

#include <filesystem>

#include "common/loader.h"

namespace sensor {

void* iokit = nullptr;
void* cf = nullptr;

abi::IOServiceMatchingFn IOServiceMatching = nullptr;
abi::IOServiceGetMatchingServicesFn IOServiceGetMatchingServices = nullptr;
abi::IOIteratorNextFn IOIteratorNext = nullptr;
abi::IOObjectReleaseFn IOObjectRelease = nullptr;
abi::IORegistryEntryCreateCFPropertyFn IORegistryEntryCreateCFProperty = nullptr;
abi::IORegistryEntrySetCFPropertyFn IORegistryEntrySetCFProperty = nullptr;
abi::IOHIDDeviceCreateFn IOHIDDeviceCreate = nullptr;
abi::IOHIDDeviceOpenFn IOHIDDeviceOpen = nullptr;
abi::IOHIDDeviceRegisterInputReportCallbackFn IOHIDDeviceRegisterInputReportCallback = nullptr;
abi::IOHIDDeviceScheduleWithRunLoopFn IOHIDDeviceScheduleWithRunLoop = nullptr;

abi::CFStringCreateWithCStringFn CFStringCreateWithCString = nullptr;
abi::CFNumberCreateFn CFNumberCreate = nullptr;
abi::CFNumberGetValueFn CFNumberGetValue = nullptr;
abi::CFRunLoopGetCurrentFn CFRunLoopGetCurrent = nullptr;
abi::CFRunLoopRunInModeFn CFRunLoopRunInMode = nullptr;

abi::CFTypeRef kCFAllocatorDefault = nullptr;
abi::CFTypeRef kCFRunLoopDefaultMode = nullptr;

namespace {

void* load(const std::string& path, const char* what) {
  void* lib = ::dlopen(path.c_str(), RTLD_LAZY);
  if (!lib) common::exitUnbindable(std::string("dlopen ") + what + ": " + common::loaderError());
  return lib;
}

template <class Fn>
void bind(Fn& fn, void* lib, const char* name) {
  void* sym = ::dlsym(lib, name);
  if (!sym) common::exitUnbindable(common::loaderError());
  fn = reinterpret_cast<Fn>(sym);
}

#ifndef __APPLE__
// The stand-ins ship beside the daemon; looking only there keeps PATH, the library
// search path and the working directory out of what gets loaded.
std::string besideExecutable(const char* file) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A path with a slash is never searched for, so an unknown directory still
  // cannot pull a library in from elsewhere.
  if (ec) return std::string("/(executable directory unknown)/") + file;
  return (exe.parent_path() / file).string();
}
#endif

}  // namespace

#ifdef __APPLE__
std::string iokitPath() { return "/System/Library/Frameworks/IOKit.framework/IOKit"; }
std::string coreFoundationPath() {
  return "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
}
#else
std::string iokitPath() { return besideExecutable("libsim-IOKit.so"); }
std::string coreFoundationPath() { return besideExecutable("libsim-CoreFoundation.so"); }
#endif

abi::CFTypeRef derefSymbol(void* lib, const char* name) {
  void* addr = ::dlsym(lib, name);
  if (!addr) return nullptr;
  return *static_cast<abi::CFTypeRef*>(addr);
}

void bindPlatform() {
  iokit = load(iokitPath(), "IOKit");
  cf = load(coreFoundationPath(), "CoreFoundation");

  bind(IOServiceMatching, iokit, "IOServiceMatching");
  bind(IOServiceGetMatchingServices, iokit, "IOServiceGetMatchingServices");
  bind(IOIteratorNext, iokit, "IOIteratorNext");
  bind(IOObjectRelease, iokit, "IOObjectRelease");
  bind(IORegistryEntryCreateCFProperty, iokit, "IORegistryEntryCreateCFProperty");
  bind(IORegistryEntrySetCFProperty, iokit, "IORegistryEntrySetCFProperty");
  bind(IOHIDDeviceCreate, iokit, "IOHIDDeviceCreate");
  bind(IOHIDDeviceOpen, iokit, "IOHIDDeviceOpen");
  bind(IOHIDDeviceRegisterInputReportCallback, iokit, "IOHIDDeviceRegisterInputReportCallback");
  bind(IOHIDDeviceScheduleWithRunLoop, iokit, "IOHIDDeviceScheduleWithRunLoop");

  bind(CFStringCreateWithCString, cf, "CFStringCreateWithCString");
  bind(CFNumberCreate, cf, "CFNumberCreate");
  bind(CFNumberGetValue, cf, "CFNumberGetValue");
  bind(CFRunLoopGetCurrent, cf, "CFRunLoopGetCurrent");
  bind(CFRunLoopRunInMode, cf, "CFRunLoopRunInMode");

  kCFAllocatorDefault = derefSymbol(cf, "kCFAllocatorDefault");
  kCFRunLoopDefaultMode = derefSymbol(cf, "kCFRunLoopDefaultMode");
}

}  // namespace sensor

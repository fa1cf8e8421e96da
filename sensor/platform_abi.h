#pragma once

// The calling conventions of the sensor platform's C functions, as the acquisition
// binds them by name at run time. The Linux stand-in libraries in sensor-sim/
// implement exactly these, so both sides include this one file.

#include <cstdint>

namespace sensor::abi {

// Opaque platform objects: dictionaries, strings, numbers, devices, run loops.
using CFTypeRef = const void*;
using io_object_t = std::uint32_t;  // registry entries and iterators
using IOReturn = std::int32_t;
using CFIndex = long;
using Boolean = unsigned char;

using IOHIDReportCallback = void (*)(void* context, IOReturn result, void* sender, std::int32_t type,
                                     std::uint32_t reportID, std::uint8_t* report, CFIndex reportLength);

extern "C" {
using IOServiceMatchingFn = void* (*)(const char* name);
using IOServiceGetMatchingServicesFn = IOReturn (*)(std::uint32_t mainPort, void* matching,
                                                    io_object_t* iterator);
using IOIteratorNextFn = io_object_t (*)(io_object_t iterator);
using IOObjectReleaseFn = IOReturn (*)(io_object_t object);
using IORegistryEntryCreateCFPropertyFn = CFTypeRef (*)(io_object_t entry, CFTypeRef key,
                                                        CFTypeRef allocator, std::uint32_t options);
using IORegistryEntrySetCFPropertyFn = IOReturn (*)(io_object_t entry, CFTypeRef key, CFTypeRef value);
using IOHIDDeviceCreateFn = void* (*)(CFTypeRef allocator, io_object_t service);
using IOHIDDeviceOpenFn = IOReturn (*)(void* device, std::uint32_t options);
using IOHIDDeviceRegisterInputReportCallbackFn = void (*)(void* device, std::uint8_t* report,
                                                          CFIndex reportLength,
                                                          IOHIDReportCallback callback, void* context);
using IOHIDDeviceScheduleWithRunLoopFn = void (*)(void* device, CFTypeRef runLoop, CFTypeRef mode);

using CFStringCreateWithCStringFn = CFTypeRef (*)(CFTypeRef allocator, const char* cStr,
                                                  std::uint32_t encoding);
using CFNumberCreateFn = CFTypeRef (*)(CFTypeRef allocator, CFIndex type, const void* valuePtr);
using CFNumberGetValueFn = Boolean (*)(CFTypeRef number, CFIndex type, void* valuePtr);
using CFRunLoopGetCurrentFn = CFTypeRef (*)();
using CFRunLoopRunInModeFn = std::int32_t (*)(CFTypeRef mode, double seconds,
                                              Boolean returnAfterSourceHandled);
}

}  // namespace sensor::abi

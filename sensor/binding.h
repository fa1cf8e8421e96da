#pragma once

#include <string>

#include "sensor/platform_abi.h"

// The platform functions and constants the acquisition uses, bound by name from
// IOKit and CoreFoundation when the program starts.
namespace sensor {

extern void* iokit;
extern void* cf;

extern abi::IOServiceMatchingFn IOServiceMatching;
extern abi::IOServiceGetMatchingServicesFn IOServiceGetMatchingServices;
extern abi::IOIteratorNextFn IOIteratorNext;
extern abi::IOObjectReleaseFn IOObjectRelease;
extern abi::IORegistryEntryCreateCFPropertyFn IORegistryEntryCreateCFProperty;
extern abi::IORegistryEntrySetCFPropertyFn IORegistryEntrySetCFProperty;
extern abi::IOHIDDeviceCreateFn IOHIDDeviceCreate;
extern abi::IOHIDDeviceOpenFn IOHIDDeviceOpen;
extern abi::IOHIDDeviceRegisterInputReportCallbackFn IOHIDDeviceRegisterInputReportCallback;
extern abi::IOHIDDeviceScheduleWithRunLoopFn IOHIDDeviceScheduleWithRunLoop;

extern abi::CFStringCreateWithCStringFn CFStringCreateWithCString;
extern abi::CFNumberCreateFn CFNumberCreate;
extern abi::CFNumberGetValueFn CFNumberGetValue;
extern abi::CFRunLoopGetCurrentFn CFRunLoopGetCurrent;
extern abi::CFRunLoopRunInModeFn CFRunLoopRunInMode;

extern abi::CFTypeRef kCFAllocatorDefault;
extern abi::CFTypeRef kCFRunLoopDefaultMode;

// Where the two libraries are loaded from: the system frameworks on the laptop,
// the stand-in libraries beside the running executable elsewhere.
std::string iokitPath();
std::string coreFoundationPath();

// Loads both libraries and binds every function and constant. A library or function
// that cannot be had ends the process with status 2 and the loader's text on
// standard error. Runs once, at program initialisation.
void bindPlatform();

// The pointer-sized value stored at a data symbol's address; null when not found.
abi::CFTypeRef derefSymbol(void* lib, const char* name);

}  // namespace sensor

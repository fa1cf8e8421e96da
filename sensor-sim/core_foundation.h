#pragma once

// What libsim-CoreFoundation exports. The daemon binds the platform's names at run
// time; libsim-IOKit links this library and also uses the tumbixsim_ calls, which
// give it the strings, matching dictionaries and run loops behind those names.

#include <cstdint>

#include "sensor/platform_abi.h"

#define TUMBIXSIM_EXPORT __attribute__((visibility("default")))

extern "C" {

TUMBIXSIM_EXPORT extern const void* const kCFAllocatorDefault;
TUMBIXSIM_EXPORT extern const void* const kCFRunLoopDefaultMode;

TUMBIXSIM_EXPORT sensor::abi::CFTypeRef CFStringCreateWithCString(sensor::abi::CFTypeRef allocator, const char* cStr,
                                                                  std::uint32_t encoding);
TUMBIXSIM_EXPORT sensor::abi::CFTypeRef CFNumberCreate(sensor::abi::CFTypeRef allocator, sensor::abi::CFIndex type,
                                                       const void* valuePtr);
TUMBIXSIM_EXPORT sensor::abi::Boolean CFNumberGetValue(sensor::abi::CFTypeRef number, sensor::abi::CFIndex type,
                                                       void* valuePtr);
TUMBIXSIM_EXPORT sensor::abi::CFTypeRef CFRunLoopGetCurrent();
TUMBIXSIM_EXPORT std::int32_t CFRunLoopRunInMode(sensor::abi::CFTypeRef mode, double seconds,
                                                 sensor::abi::Boolean returnAfterSourceHandled);

// Work a run loop does on behalf of someone else, such as a device's reports.
typedef struct tumbixsim_Source {
  void* info;
  // When the source next has work: nanoseconds on tumbixsim_MonotonicNanos's clock,
  // or INT64_MAX for "not until something changes" (see tumbixsim_RunLoopWakeUp).
  std::int64_t (*nextDue)(void* info);
  // Does the work that fell due by `now` and says how many events it handled.
  long (*perform)(void* info, std::int64_t now);
} tumbixsim_Source;

// The clock run loops sleep on (CLOCK_MONOTONIC), in nanoseconds.
TUMBIXSIM_EXPORT std::int64_t tumbixsim_MonotonicNanos(void);

// The text of one of our strings, or null for anything else.
TUMBIXSIM_EXPORT const char* tumbixsim_StringGetUTF8(const void* string);

// Dictionaries keyed by text, as matching dictionaries are. Values are not copied.
TUMBIXSIM_EXPORT void* tumbixsim_DictionaryCreate(void);
TUMBIXSIM_EXPORT int tumbixsim_DictionarySetValue(void* dictionary, const char* key, const void* value);
TUMBIXSIM_EXPORT const void* tumbixsim_DictionaryGetValue(const void* dictionary, const char* key);

// Adds a source to a run loop in a mode; returns 0 when either is not one of ours.
// The source is copied; it stays for the life of the process.
TUMBIXSIM_EXPORT int tumbixsim_RunLoopAddSource(const void* runLoop, const tumbixsim_Source* source, const void* mode);
// Makes a sleeping run loop ask its sources again: their next due time changed.
TUMBIXSIM_EXPORT void tumbixsim_RunLoopWakeUp(const void* runLoop);

}  // extern "C"

namespace tumbixsim::cf {
inline constexpr std::uint32_t kEncodingUTF8 = 0x08000100;
inline constexpr std::uint32_t kEncodingASCII = 0x0600;
inline constexpr sensor::abi::CFIndex kNumberSInt32 = 3;
inline constexpr sensor::abi::CFIndex kNumberSInt64 = 4;
}  // namespace tumbixsim::cf

// libsim-CoreFoundation: the few CoreFoundation calls the acquisition makes, over
// objects of our own.

#include "sensor-sim/core_foundation.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#include "common/utf8.h"
#include "sensor-sim/cf_objects.h"
#include "sensor-sim/no_throw.h"
#include "sensor-sim/run_loop.h"

namespace abi = sensor::abi;
using namespace tumbixsim::cf;
using tumbixsim::noThrow;

namespace {

const Allocator defaultAllocator;
const String defaultMode("kCFRunLoopDefaultMode");

bool validText(const char* s, std::uint32_t encoding) {
  const std::string_view text(s);
  if (encoding == kEncodingASCII) {
    for (unsigned char c : text) {
      if (c >= 0x80) return false;
    }
    return true;
  }
  for (std::size_t i = 0; i < text.size();) {
    const auto r = common::utf8::decode(text, i);
    if (r.value == common::utf8::kReplacement && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

}  // namespace

extern "C" {

const void* const kCFAllocatorDefault = &defaultAllocator;
const void* const kCFRunLoopDefaultMode = &defaultMode;

// The allocator is accepted and ignored: every object comes from the C++ heap.
abi::CFTypeRef CFStringCreateWithCString(abi::CFTypeRef, const char* cStr, std::uint32_t encoding) {
  if (!cStr || (encoding != kEncodingUTF8 && encoding != kEncodingASCII)) return nullptr;
  if (!validText(cStr, encoding)) return nullptr;
  return noThrow([&]() -> abi::CFTypeRef { return new String(cStr); }, nullptr);
}

abi::CFTypeRef CFNumberCreate(abi::CFTypeRef, abi::CFIndex type, const void* valuePtr) {
  NumberType t;
  if (!valuePtr || !numberType(type, t)) return nullptr;
  return noThrow([&]() -> abi::CFTypeRef { return numberFrom(t, valuePtr); }, nullptr);
}

abi::Boolean CFNumberGetValue(abi::CFTypeRef number, abi::CFIndex type, void* valuePtr) {
  const Number* n = as<Number>(number);
  NumberType t;
  if (!n || !valuePtr || !numberType(type, t)) return 0;
  return numberTo(*n, t, valuePtr) ? 1 : 0;
}

abi::CFTypeRef CFRunLoopGetCurrent() {
  return noThrow([]() -> abi::CFTypeRef { return RunLoop::current(); }, nullptr);
}

std::int32_t CFRunLoopRunInMode(abi::CFTypeRef mode, double seconds, abi::Boolean returnAfterSourceHandled) {
  const String* m = as<String>(mode);
  if (!m) return kRunFinished;
  return noThrow([&] { return RunLoop::current()->RunInMode(m->text, seconds, returnAfterSourceHandled != 0); },
                 kRunFinished);
}

std::int64_t tumbixsim_MonotonicNanos(void) { return monotonicNanos(); }

const char* tumbixsim_StringGetUTF8(const void* string) {
  const String* s = as<String>(string);
  return s ? s->text.c_str() : nullptr;
}

void* tumbixsim_DictionaryCreate(void) {
  return noThrow([]() -> void* { return new Dictionary; }, nullptr);
}

int tumbixsim_DictionarySetValue(void* dictionary, const char* key, const void* value) {
  Dictionary* d = asMutable<Dictionary>(dictionary);
  if (!d || !key) return 0;
  return noThrow([&] { return (d->values[key] = value, 1); }, 0);
}

const void* tumbixsim_DictionaryGetValue(const void* dictionary, const char* key) {
  const Dictionary* d = as<Dictionary>(dictionary);
  if (!d || !key) return nullptr;
  const auto it = d->values.find(std::string_view(key));
  return it == d->values.end() ? nullptr : it->second;
}

int tumbixsim_RunLoopAddSource(const void* runLoop, const tumbixsim_Source* source, const void* mode) {
  RunLoop* loop = asMutable<RunLoop>(const_cast<void*>(runLoop));
  const String* m = as<String>(mode);
  if (!loop || !m || !source || !source->nextDue || !source->perform) return 0;
  return noThrow([&] { return (loop->AddSource(*source, m->text), 1); }, 0);
}

void tumbixsim_RunLoopWakeUp(const void* runLoop) {
  if (RunLoop* loop = asMutable<RunLoop>(const_cast<void*>(runLoop))) loop->WakeUp();
}

}  // extern "C"

// The daemon binds these by name with exactly these types.
static_assert(std::is_same_v<decltype(&CFStringCreateWithCString), abi::CFStringCreateWithCStringFn>);
static_assert(std::is_same_v<decltype(&CFNumberCreate), abi::CFNumberCreateFn>);
static_assert(std::is_same_v<decltype(&CFNumberGetValue), abi::CFNumberGetValueFn>);
static_assert(std::is_same_v<decltype(&CFRunLoopGetCurrent), abi::CFRunLoopGetCurrentFn>);
static_assert(std::is_same_v<decltype(&CFRunLoopRunInMode), abi::CFRunLoopRunInModeFn>);

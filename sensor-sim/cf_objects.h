#pragma once

#include <cstdint>
#include <map>
#include <string>

// The objects behind the opaque references libsim-CoreFoundation hands out. Each
// starts with a tag, so that a call given the wrong kind of object can say no
// instead of misreading it. The daemon binds no release function, so nothing
// handed out is ever freed: objects live as long as the process.
namespace tumbixsim::cf {

enum class Kind : std::uint32_t { Allocator = 0x7A110C, String, Number, Dictionary, RunLoop };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  Kind kind;
};

// The object of that kind behind a reference, or null.
template <class T>
const T* as(const void* ref) {
  const auto* o = static_cast<const Object*>(ref);
  return o && o->kind == T::kKind ? static_cast<const T*>(o) : nullptr;
}
template <class T>
T* asMutable(void* ref) {
  auto* o = static_cast<Object*>(ref);
  return o && o->kind == T::kKind ? static_cast<T*>(o) : nullptr;
}

struct Allocator : Object {
  static constexpr Kind kKind = Kind::Allocator;
  Allocator() : Object(kKind) {}
};

struct String : Object {
  static constexpr Kind kKind = Kind::String;
  explicit String(std::string t) : Object(kKind), text(std::move(t)) {}
  std::string text;  // UTF-8
};

// A number keeps what it was made from: an integer or a floating-point value.
struct Number : Object {
  static constexpr Kind kKind = Kind::Number;
  Number(bool f, std::int64_t i, double d) : Object(kKind), isFloat(f), integer(i), real(d) {}
  bool isFloat;
  std::int64_t integer;
  double real;
};

struct Dictionary : Object {
  static constexpr Kind kKind = Kind::Dictionary;
  Dictionary() : Object(kKind) {}
  std::map<std::string, const void*, std::less<>> values;
};

// The platform's number types that we model, by their numeric codes.
struct NumberType {
  bool isFloat;
  std::size_t size;  // bytes
};
// False for a code we do not model.
bool numberType(long code, NumberType& out);

// Reads the value of `type` at `from`; converts `n` into `type` at `to` and says
// whether the conversion was exact.
Number* numberFrom(NumberType type, const void* from);
bool numberTo(const Number& n, NumberType type, void* to);

}  // namespace tumbixsim::cf

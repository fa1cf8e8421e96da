#pragma once

#include <optional>
#include <string>
#include <string_view>

// The daemon's event writer: one JSON object per line on standard output.
namespace internal::ipc {

struct hitEvent {
  std::string Type;
  std::string Action;
  double Amplitude;
};

struct errorEvent {
  std::string Type;
  std::string Message;
};

// The descriptor event lines go to: standard output, set at program start.
extern int Writer;

void EmitHit(double amplitude);
void EmitError(std::string_view msg);

// Encodes the record and writes it with its line feed in one write. A record that
// cannot be encoded (a non-finite number) is dropped; a failed write is ignored.
void writeJSON(const hitEvent& event);
void writeJSON(const errorEvent& event);

// The encoder itself, without the line feed; nullopt when a number is not finite.
std::optional<std::string> encode(const hitEvent& event);
std::optional<std::string> encode(const errorEvent& event);

// Building blocks of the encoding, shared with the tests.
void appendString(std::string& out, std::string_view text);
bool appendNumber(std::string& out, double x);

}  // namespace internal::ipc

#pragma once

#include <optional>
#include <string>
#include <string_view>

// The daemon's own package. It cannot be a namespace called `main` beside ::main,
// so it is `core`.
namespace core {

// One decoded command line; a fresh record per line.
struct stdinCmd {
  std::string Cmd;
  double Value = 0;
};

// Decodes one line (without its line feed). nullopt when the line is not exactly one
// JSON value, is not an object or null, or gives "cmd" or "value" the wrong kind.
std::optional<stdinCmd> decodeCommand(std::string_view line);

// Decodes a line and applies it when it is setThreshold with a value above 0.
void handleLine(std::string_view line);

// Reads command lines from fd until the input ends, a read fails or a line of
// 65,536 bytes or more arrives; then returns.
void readCommands(int fd);

// Called, when set, after the input has ended and just before the process ends; a
// seam for test builds of the daemon. Never set in the shipped program.
extern void (*onInputEnd)();

// The command reader of the daemon: reads standard input, then ends the process
// with status 0 without waiting for anything.
[[noreturn]] void watchStdin();

}  // namespace core

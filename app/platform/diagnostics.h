#pragma once

#include <functional>
#include <string_view>

namespace tumbix {

// The app's diagnostic lines: one line each on standard output, flushed at once so a
// parent reading through a pipe sees them as they happen.
void printLine(std::string_view line);

// Where printLine writes; tests capture the lines. An empty function restores
// standard output. Set it before any thread prints.
void setDiagnosticSink(std::function<void(std::string_view)> sink);

}  // namespace tumbix

#include "app/platform/diagnostics.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tumbix {
namespace {

std::mutex sinkMu;
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

}  // namespace

void printLine(std::string_view line) {
  std::lock_guard lock(sinkMu);
  if (sink()) {
    sink()(line);
    return;
  }
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void setDiagnosticSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(sinkMu);
  sink() = std::move(s);
}

}  // namespace tumbix

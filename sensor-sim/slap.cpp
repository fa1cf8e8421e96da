// tumbix-slap [PEAK_G]: slaps the simulated laptop once, with an impact of PEAK_G g
// (0 < PEAK_G <= 16, default 0.5), through the running stand-in's control socket.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sensor-sim/control.h"

namespace {

int fail(const std::string& text) {
  const std::string line = "tumbix-slap: " + text + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  return EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) return fail("usage: tumbix-slap [PEAK_G]");
  double peak = tumbixsim::kDefaultPeakG;
  if (argc == 2) {
    const auto g = tumbixsim::ParsePeakG(argv[1]);
    if (!g) return fail("PEAK_G must be a number greater than 0 and at most 16, not \"" + std::string(argv[1]) + "\"");
    peak = *g;
  }
  auto path = tumbixsim::ResolveControlPath(tumbixsim::ControlEnv::FromProcess());
  if (!path) return fail(path.error().message);
  if (auto err = tumbixsim::SendImpact(path->socket, peak)) return fail(err->message);
  return EXIT_SUCCESS;
}

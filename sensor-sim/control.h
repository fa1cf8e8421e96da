#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

// The stand-in's control channel, shared by the libraries (which listen) and
// tumbix-slap (which sends): where the socket lives and what is said on it.
namespace tumbixsim {

inline constexpr double kMaxPeakG = 16;
inline constexpr double kDefaultPeakG = 0.5;

// The environment the socket's place is taken from; empty means unset.
struct ControlEnv {
  std::string socket;      // TUMBIX_SIM_SOCKET
  std::string runtimeDir;  // XDG_RUNTIME_DIR
  std::string tmpDir;      // TMPDIR
  uid_t uid = 0;

  static ControlEnv FromProcess();
};

struct ControlPath {
  std::string socket;
  // The temp-directory fallback's own directory, made before use; else empty.
  std::string privateDir;
};

// $TUMBIX_SIM_SOCKET, else $XDG_RUNTIME_DIR/tumbix-sim.sock, else
// <$TMPDIR or /tmp>/tumbix-sim-<uid>/sim.sock. Only absolute directories count.
common::Result<ControlPath> ResolveControlPath(const ControlEnv& env);

// A real directory (no link) owned by `uid`, which nobody else may enter or list.
std::optional<common::Error> CheckOwnerOnlyDirectory(const std::string& dir, uid_t uid);
// Makes `dir` with mode 0700 unless it exists, then checks it as above.
std::optional<common::Error> MakePrivateDirectory(const std::string& dir, uid_t uid);

// An impact's peak as text: a finite number, 0 < g <= kMaxPeakG.
std::optional<double> ParsePeakG(std::string_view text);
// The one message: "impact <PEAK_G>", optionally ending in one newline.
std::optional<double> ParseImpactMessage(std::string_view message);
std::string ImpactMessage(double peakG);

// Sends one impact datagram; the error says why it could not.
std::optional<common::Error> SendImpact(const std::string& socketPath, double peakG);

}  // namespace tumbixsim

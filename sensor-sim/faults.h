#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tumbixsim {

// Ways the modelled platform can be told to fail, from TUMBIX_SIM_FAULT: switches
// separated by commas, spaces around them ignored.
//   drivers-lookup=STATUS  the driver lookup fails with STATUS
//   devices-lookup=STATUS  the device lookup fails with STATUS
//   no-devices             the device lookup finds nothing
//   open-fails             opening a device fails
//   report-length=N        accelerometer reports are N bytes (1..65536), zero-padded or cut
// STATUS is decimal (a leading minus allowed) or 0x-hex, and must fit in 32 bits;
// it is taken as the bit pattern of a signed 32-bit status.
struct Faults {
  std::optional<std::int32_t> driversLookup;
  std::optional<std::int32_t> devicesLookup;
  bool noDevices = false;
  bool openFails = false;
  std::optional<std::size_t> reportLength;
};

struct ParsedFaults {
  Faults faults;
  // One line per switch that was not understood and is ignored.
  std::vector<std::string> problems;
};

ParsedFaults ParseFaults(std::string_view text);

// The faults of the current environment. A setting's problems are written to
// standard error once, when that setting is first seen.
Faults CurrentFaults();

}  // namespace tumbixsim

#pragma once

namespace core {

// The daemon's entry: creates the sample ring, starts the command reader and the
// detection loop, and gives the main thread to the sensor. Never returns; the
// process ends in here or in the command reader.
[[noreturn]] void main();

}  // namespace core

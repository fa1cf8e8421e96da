// Part of the daemon executable only: binds the sensor platform while the program
// initialises, before its entry creates anything or writes a line.
#include "sensor/binding.h"

namespace {
const bool bound = (sensor::bindPlatform(), true);
}

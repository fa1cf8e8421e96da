// Part of the daemon executable only: while the program initialises, before its entry
// creates anything or writes a line, fills its standard descriptors and binds the
// sensor platform.
#include "common/standard_descriptors.h"
#include "sensor/binding.h"

namespace {
// Descriptors first, so that nothing is loaded or opened before them. Initialisers of
// different object files run in no order the program can rely on, hence one for both.
const bool bound = (common::openClosedStandardDescriptors(), sensor::bindPlatform(), true);
}

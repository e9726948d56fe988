// What the engine could not requantize, told the same way on the
// elementary path and the container path.
#pragma once

class RequantEngine;

// One warning per kind of input whose slices passed through unchanged, and
// one for the damaged slices.
void reportPassedThrough(const RequantEngine& engine);

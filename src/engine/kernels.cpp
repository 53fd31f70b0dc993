/*
 * The engine build's one compiled copy of the turn kernels. The probe-only
 * build compiles the same header inside its one unit instead; in the engine
 * build spindrel.cpp carries no kernels, so the library holds each loop
 * once, with the dispatch given external (hidden) linkage here for the
 * video stage.
 */
#include "kernels.h"

#define TURN_KERNEL
#include "../turn_kernels.h"

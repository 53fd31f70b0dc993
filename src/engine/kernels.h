/*
 * The NV12 turns the engine's video stage calls: spindrel.cpp's own kernels,
 * so that the library holds one compiled copy of them. Nothing here is
 * exported.
 */
#ifndef SPINDREL_ENGINE_KERNELS_H
#define SPINDREL_ENGINE_KERNELS_H

#include <stdint.h>

/* Entry k-1 turns a picture k quarter turns clockwise. */
typedef void (*nv12_kernel)(const uint8_t *, uint8_t *, int, int);
extern const nv12_kernel engine_nv12_kernels[3];

#endif /* SPINDREL_ENGINE_KERNELS_H */

// The avx2 variant of the row kernel in DWTARowKernels.h; CMakeLists.txt sets
// its instruction set.
#define VELMORA_DWTA_NS avx2
#define VELMORA_DWTA_LANES 8
#include "DWTARowKernels.inc"

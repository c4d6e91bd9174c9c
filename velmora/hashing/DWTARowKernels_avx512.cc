// The avx512 variant of the row kernel in DWTARowKernels.h; CMakeLists.txt sets
// its instruction set.
#define VELMORA_DWTA_NS avx512
#define VELMORA_DWTA_LANES 16
#include "DWTARowKernels.inc"

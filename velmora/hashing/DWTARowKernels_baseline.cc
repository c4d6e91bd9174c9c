// The baseline variant of the row kernel in DWTARowKernels.h; CMakeLists.txt sets
// its instruction set.
#define VELMORA_DWTA_NS baseline
#define VELMORA_DWTA_LANES 4
#include "DWTARowKernels.inc"

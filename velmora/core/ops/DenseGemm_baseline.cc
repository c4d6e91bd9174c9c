// The baseline variant of the products in DenseGemm.h; CMakeLists.txt sets its
// instruction set.
#include <cstdint>

#define VELMORA_GEMM_NS baseline
#include "DenseGemmKernels.inc"

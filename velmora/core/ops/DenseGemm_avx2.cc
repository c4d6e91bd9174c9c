// The avx2 variant of the products in DenseGemm.h; CMakeLists.txt sets its
// instruction set.
#include <cstdint>

#define VELMORA_GEMM_NS avx2
#include "DenseGemmKernels.inc"

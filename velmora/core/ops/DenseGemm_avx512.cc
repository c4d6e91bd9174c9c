// The avx512 variant of the products in DenseGemm.h; CMakeLists.txt sets its
// instruction set.
#include <cstdint>

#define VELMORA_GEMM_NS avx512
#include "DenseGemmKernels.inc"

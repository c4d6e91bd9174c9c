#pragma once

#include <cstdint>

namespace velmora::tovel::gemm {

// Single-threaded float32 matrix products over row-major arrays (ld* is the
// distance between rows), for the fully connected layer's whole-batch path.
// Each runs the fastest kernel the processor supports, picked once; the
// caller splits the work between threads.

// C (m x n) += A (m x k) * B^T, with B stored n x k.
void addABt(const float* a, const float* b, float* c, int64_t m, int64_t n,
            int64_t k, int64_t lda, int64_t ldb, int64_t ldc);

// C (m x n) += A (m x k) * B, with B stored k x n.
void addAB(const float* a, const float* b, float* c, int64_t m, int64_t n,
           int64_t k, int64_t lda, int64_t ldb, int64_t ldc);

// C (m x n) += A^T * B, with A stored k x m and B stored k x n.
void addAtB(const float* a, const float* b, float* c, int64_t m, int64_t n,
            int64_t k, int64_t lda, int64_t ldb, int64_t ldc);

// The instruction set the products run with: "avx512", "avx2" or "baseline".
const char* kernelName();

}  // namespace velmora::tovel::gemm

#pragma once

#include <velmora/utils/InstructionSet.h>

#include <cstdint>

namespace velmora::tovel::gemm {

// Single-threaded float32 matrix products over row-major arrays (ld* is the
// distance between rows), for the fully connected layer's whole-batch path.
// Each runs the fastest kernel the processor supports, picked once; the
// caller splits the work between threads.
//
// The three C += products are Eigen's, compiled once per instruction set:
// the order in which they sum over k follows the vector width and the
// shapes, so an element may differ between sets by up to 2 gamma (|c| +
// sum |a_j b_j|), gamma = (k + 1) u / (1 - (k + 1) u), u = 2^-24 (a few
// ulps in practice). A fixed order per element was a fifth slower on AVX2.

// C (m x n) += A (m x k) * B^T, with B stored n x k.
void addABt(const float* a, const float* b, float* c, int64_t m, int64_t n,
            int64_t k, int64_t lda, int64_t ldb, int64_t ldc);

// C (m x n) += A (m x k) * B, with B stored k x n.
void addAB(const float* a, const float* b, float* c, int64_t m, int64_t n,
           int64_t k, int64_t lda, int64_t ldb, int64_t ldc);

// C (m x n) += A^T * B, with A stored k x m and B stored k x n.
void addAtB(const float* a, const float* b, float* c, int64_t m, int64_t n,
            int64_t k, int64_t lda, int64_t ldb, int64_t ldc);

// Rows of A packed for biasPlusABt come in panels of this many rows.
int64_t panelRows();

// The values packRows writes for m rows of k: m rounded up to whole panels.
inline int64_t packedSize(int64_t m, int64_t k) {
  return (m + panelRows() - 1) / panelRows() * panelRows() * k;
}

// Packs m rows of A (m x k) for biasPlusABt; the last panel is padded with
// zeros. Rows from a multiple of panelRows() on go to packed + that row * k,
// so callers may pack the panels of one matrix in pieces.
void packRows(const float* a, int64_t m, int64_t k, int64_t lda, float* packed);

// C (m x n) = bias + A * B^T, with A packed by packRows (from a whole panel
// on) and B stored n x k. Each element is one chain of fused multiply-adds
// from its bias over k in order, so its bits depend on neither the shapes,
// the instruction set nor how callers split the work.
void biasPlusABt(const float* packed, const float* b, const float* bias,
                 float* c, int64_t m, int64_t n, int64_t k, int64_t ldb,
                 int64_t ldc);

// The instruction set the products run with: "avx512", "avx2" or "baseline".
const char* kernelName();

// One instruction set's versions of the products above (for a set this
// build has none for, the baseline's), so that tests and benchmarks can run
// each; the caller makes sure the processor has the set.
struct Kernels {
  void (*add_ab_t)(const float*, const float*, float*, int64_t, int64_t,
                   int64_t, int64_t, int64_t, int64_t);
  void (*add_ab)(const float*, const float*, float*, int64_t, int64_t, int64_t,
                 int64_t, int64_t, int64_t);
  void (*add_at_b)(const float*, const float*, float*, int64_t, int64_t,
                   int64_t, int64_t, int64_t, int64_t);
  int64_t panel_rows;
  void (*pack_rows)(const float*, int64_t, int64_t, int64_t, float*);
  void (*bias_plus_ab_t)(const float*, const float*, const float*, float*,
                         int64_t, int64_t, int64_t, int64_t, int64_t);
  const char* name;
};
Kernels kernelsFor(InstructionSet set);

}  // namespace velmora::tovel::gemm

#include <velmora/core/ops/DenseDotKernels.h>

#include <velmora/utils/FmaClones.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <cmath>

namespace velmora::tovel {

namespace {

// The dot products accumulate with fused multiply-adds (see FmaClones.h).
// Eight dot products at once, each one chain of fused multiply-adds in input
// order, z[k] = fma(x[j], rows[k][j], z[k]): the bits of a plain loop, while
// eight independent chains keep both FMA units busy instead of waiting on
// one chain's latency.
VELMORA_FMA_CLONES
void fusedDotDense8Plain(const float* x, const float* const* rows,
                         uint32_t len, float* z) {
  const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
  const float *r4 = rows[4], *r5 = rows[5], *r6 = rows[6], *r7 = rows[7];
  float z0 = z[0], z1 = z[1], z2 = z[2], z3 = z[3];
  float z4 = z[4], z5 = z[5], z6 = z[6], z7 = z[7];
  for (uint32_t j = 0; j < len; j++) {
    float xj = x[j];
    z0 = std::fma(xj, r0[j], z0);
    z1 = std::fma(xj, r1[j], z1);
    z2 = std::fma(xj, r2[j], z2);
    z3 = std::fma(xj, r3[j], z3);
    z4 = std::fma(xj, r4[j], z4);
    z5 = std::fma(xj, r5[j], z5);
    z6 = std::fma(xj, r6[j], z6);
    z7 = std::fma(xj, r7[j], z7);
  }
  z[0] = z0;
  z[1] = z1;
  z[2] = z2;
  z[3] = z3;
  z[4] = z4;
  z[5] = z5;
  z[6] = z6;
  z[7] = z7;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Four columns of eight rows as four vectors, lane k holding row k: rows
// 0-3 fill the low halves and rows 4-7 the high halves straight from memory,
// so only the 4x4 transposes inside each half take shuffles.
struct Columns4 {
  __m256 c0, c1, c2, c3;
};

__attribute__((target("avx2,fma"), always_inline)) inline Columns4
transposedColumns(const float* const* rows, uint32_t j) {
  __m256 t0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(rows[0] + j)),
                                   _mm_loadu_ps(rows[4] + j), 1);
  __m256 t1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(rows[1] + j)),
                                   _mm_loadu_ps(rows[5] + j), 1);
  __m256 t2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(rows[2] + j)),
                                   _mm_loadu_ps(rows[6] + j), 1);
  __m256 t3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(rows[3] + j)),
                                   _mm_loadu_ps(rows[7] + j), 1);
  __m256 a0 = _mm256_unpacklo_ps(t0, t1);
  __m256 a1 = _mm256_unpackhi_ps(t0, t1);
  __m256 a2 = _mm256_unpacklo_ps(t2, t3);
  __m256 a3 = _mm256_unpackhi_ps(t2, t3);
  return {_mm256_shuffle_ps(a0, a2, 0x44), _mm256_shuffle_ps(a0, a2, 0xEE),
          _mm256_shuffle_ps(a1, a3, 0x44), _mm256_shuffle_ps(a1, a3, 0xEE)};
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256 tailColumn(
    const float* const* rows, uint32_t j) {
  return _mm256_setr_ps(rows[0][j], rows[1][j], rows[2][j], rows[3][j],
                        rows[4][j], rows[5][j], rows[6][j], rows[7][j]);
}

// The same chains with the eight z in one vector (lane k is row k's chain,
// in input order, so the bits are the plain loop's).
__attribute__((target("avx2,fma"))) void fusedDotDense8Avx2(
    const float* x, const float* const* rows, uint32_t len, float* z) {
  __m256 acc = _mm256_loadu_ps(z);
  uint32_t j = 0;
  for (; j + 4 <= len; j += 4) {
    Columns4 b = transposedColumns(rows, j);
    acc = _mm256_fmadd_ps(_mm256_set1_ps(x[j]), b.c0, acc);
    acc = _mm256_fmadd_ps(_mm256_set1_ps(x[j + 1]), b.c1, acc);
    acc = _mm256_fmadd_ps(_mm256_set1_ps(x[j + 2]), b.c2, acc);
    acc = _mm256_fmadd_ps(_mm256_set1_ps(x[j + 3]), b.c3, acc);
  }
  for (; j < len; j++) {
    acc = _mm256_fmadd_ps(_mm256_set1_ps(x[j]), tailColumn(rows, j), acc);
  }
  _mm256_storeu_ps(z, acc);
}

// Two groups of eight rows against one input: the second group's chains
// run while the first's wait on their multiply-add latency.
__attribute__((target("avx2,fma"))) void fusedDotDense16Avx2(
    const float* x, const float* const* rows, uint32_t len, float* z) {
  __m256 acc0 = _mm256_loadu_ps(z);
  __m256 acc1 = _mm256_loadu_ps(z + 8);
  const float* const* rows1 = rows + 8;
  uint32_t j = 0;
  for (; j + 4 <= len; j += 4) {
    Columns4 b0 = transposedColumns(rows, j);
    Columns4 b1 = transposedColumns(rows1, j);
    __m256 xc = _mm256_set1_ps(x[j]);
    acc0 = _mm256_fmadd_ps(xc, b0.c0, acc0);
    acc1 = _mm256_fmadd_ps(xc, b1.c0, acc1);
    xc = _mm256_set1_ps(x[j + 1]);
    acc0 = _mm256_fmadd_ps(xc, b0.c1, acc0);
    acc1 = _mm256_fmadd_ps(xc, b1.c1, acc1);
    xc = _mm256_set1_ps(x[j + 2]);
    acc0 = _mm256_fmadd_ps(xc, b0.c2, acc0);
    acc1 = _mm256_fmadd_ps(xc, b1.c2, acc1);
    xc = _mm256_set1_ps(x[j + 3]);
    acc0 = _mm256_fmadd_ps(xc, b0.c3, acc0);
    acc1 = _mm256_fmadd_ps(xc, b1.c3, acc1);
  }
  for (; j < len; j++) {
    const __m256 xj = _mm256_set1_ps(x[j]);
    acc0 = _mm256_fmadd_ps(xj, tailColumn(rows, j), acc0);
    acc1 = _mm256_fmadd_ps(xj, tailColumn(rows1, j), acc1);
  }
  _mm256_storeu_ps(z, acc0);
  _mm256_storeu_ps(z + 8, acc1);
}

// Four columns of rows i, i + 4, i + 8 and i + 12, in that order.
__attribute__((target("avx512f"), always_inline)) inline __m512 blockedRows(
    const float* const* rows, int i, uint32_t j) {
  __m512 v = _mm512_zextps128_ps512(_mm_loadu_ps(rows[i] + j));
  v = _mm512_insertf32x4(v, _mm_loadu_ps(rows[i + 4] + j), 1);
  v = _mm512_insertf32x4(v, _mm_loadu_ps(rows[i + 8] + j), 2);
  return _mm512_insertf32x4(v, _mm_loadu_ps(rows[i + 12] + j), 3);
}

// Sixteen rows in one 512-bit vector: lane k is row k's chain, in input
// order. Four columns at a time: 128-bit block b of t_i holds row i + 4b, so
// the in-block 4x4 transposes leave row k in lane k.
__attribute__((target("avx512f"))) void fusedDotDense16Avx512(
    const float* x, const float* const* rows, uint32_t len, float* z) {
  __m512 acc = _mm512_loadu_ps(z);
  uint32_t j = 0;
  for (; j + 4 <= len; j += 4) {
    const __m512 t[4] = {blockedRows(rows, 0, j), blockedRows(rows, 1, j),
                         blockedRows(rows, 2, j), blockedRows(rows, 3, j)};
    // The masked forms with every lane set: the plain ones start from an
    // undefined vector, which GCC's headers warn of.
    const __mmask16 all = 0xFFFF;
    __m512 a0 = _mm512_mask_unpacklo_ps(t[0], all, t[0], t[1]);
    __m512 a1 = _mm512_mask_unpackhi_ps(t[0], all, t[0], t[1]);
    __m512 a2 = _mm512_mask_unpacklo_ps(t[2], all, t[2], t[3]);
    __m512 a3 = _mm512_mask_unpackhi_ps(t[2], all, t[2], t[3]);
    acc = _mm512_fmadd_ps(_mm512_set1_ps(x[j]), _mm512_shuffle_ps(a0, a2, 0x44), acc);
    acc = _mm512_fmadd_ps(_mm512_set1_ps(x[j + 1]), _mm512_shuffle_ps(a0, a2, 0xEE), acc);
    acc = _mm512_fmadd_ps(_mm512_set1_ps(x[j + 2]), _mm512_shuffle_ps(a1, a3, 0x44), acc);
    acc = _mm512_fmadd_ps(_mm512_set1_ps(x[j + 3]), _mm512_shuffle_ps(a1, a3, 0xEE), acc);
  }
  for (; j < len; j++) {
    const __m512 column = _mm512_setr_ps(
        rows[0][j], rows[1][j], rows[2][j], rows[3][j], rows[4][j], rows[5][j],
        rows[6][j], rows[7][j], rows[8][j], rows[9][j], rows[10][j],
        rows[11][j], rows[12][j], rows[13][j], rows[14][j], rows[15][j]);
    acc = _mm512_fmadd_ps(_mm512_set1_ps(x[j]), column, acc);
  }
  _mm512_storeu_ps(z, acc);
}
#endif

void fusedDotDense16Plain(const float* x, const float* const* rows,
                          uint32_t len, float* z) {
  fusedDotDense8Plain(x, rows, len, z);
  fusedDotDense8Plain(x, rows + 8, len, z + 8);
}

}  // namespace

DenseDotKernels denseDotKernelsFor(InstructionSet set) {
  DenseDotKernels kernels{fusedDotDense8Plain, fusedDotDense16Plain};
#if defined(__x86_64__) && defined(__GNUC__)
  if (set >= InstructionSet::Avx2) {
    kernels = {fusedDotDense8Avx2, fusedDotDense16Avx2};
  }
  // Eight rows stay one 256-bit vector.
  if (set >= InstructionSet::Avx512) {
    kernels.sixteen = fusedDotDense16Avx512;
  }
#else
  (void)set;
#endif
  return kernels;
}

const DenseDotKernels& denseDotKernels() {
  static const DenseDotKernels kernels =
      denseDotKernelsFor(widestInstructionSet());
  return kernels;
}

}  // namespace velmora::tovel

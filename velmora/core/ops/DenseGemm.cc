/*
 * Routes matrix products to one of up to three builds of the same kernels, one per instruction
 * set. kernelsFor turns a set into a table of function pointers, and kernels() keeps the table for
 * the widest set this machine offers. The public functions forward their arguments unchanged
 * through that table, so shapes and strides are the caller's responsibility.
 */
#include <velmora/core/ops/DenseGemm.h>

#include <velmora/utils/InstructionSet.h>

namespace velmora::tovel::gemm {

// The variants share function names and differ only in namespace, so these signatures must stay in
// step with the Kernels pointers that receive them.
#define VELMORA_GEMM_DECLARE(ns)                                              \
  namespace ns {                                                              \
  void addABt(const float*, const float*, float*, int64_t, int64_t, int64_t,  \
              int64_t, int64_t, int64_t);                                     \
  void addAB(const float*, const float*, float*, int64_t, int64_t, int64_t,   \
             int64_t, int64_t, int64_t);                                      \
  void addAtB(const float*, const float*, float*, int64_t, int64_t, int64_t,  \
              int64_t, int64_t, int64_t);                                     \
  int64_t panelRows();                                                        \
  void packRows(const float*, int64_t, int64_t, int64_t, float*);             \
  void biasPlusABt(const float*, const float*, const float*, float*, int64_t, \
                   int64_t, int64_t, int64_t, int64_t);                       \
  }
// Other platforms declare the baseline alone, so kernelsFor may name avx2 and avx512 only under
// the same condition.
VELMORA_GEMM_DECLARE(baseline)
#if defined(__x86_64__) && defined(__GNUC__)
VELMORA_GEMM_DECLARE(avx2)
VELMORA_GEMM_DECLARE(avx512)
#endif
#undef VELMORA_GEMM_DECLARE

#define VELMORA_GEMM_KERNELS(ns, name)                                \
  Kernels {                                                           \
    ns::addABt, ns::addAB, ns::addAtB, ns::panelRows(), ns::packRows, \
        ns::biasPlusABt, name                                         \
  }

Kernels kernelsFor(InstructionSet set) {
#if defined(__x86_64__) && defined(__GNUC__)
  switch (set) {
    case InstructionSet::Avx512:
      return VELMORA_GEMM_KERNELS(avx512, "avx512");
    case InstructionSet::Avx2:
      return VELMORA_GEMM_KERNELS(avx2, "avx2");
    case InstructionSet::Baseline:
      break;
  }
#else
  (void)set;
#endif
  return VELMORA_GEMM_KERNELS(baseline, "baseline");
}

#undef VELMORA_GEMM_KERNELS

namespace {

// The table is built on the first call, and C++ makes that initialisation safe when several
// threads arrive at once. Because packRows, panelRows and biasPlusABt all read this one table,
// packed data always has the layout its consumer expects; tables from different kernelsFor calls
// must not be mixed that way.
const Kernels& kernels() {
  static const Kernels chosen = kernelsFor(widestInstructionSet());
  return chosen;
}

}  // namespace

void addABt(const float* a, const float* b, float* c, int64_t m, int64_t n,
            int64_t k, int64_t lda, int64_t ldb, int64_t ldc) {
  kernels().add_ab_t(a, b, c, m, n, k, lda, ldb, ldc);
}

void addAB(const float* a, const float* b, float* c, int64_t m, int64_t n,
           int64_t k, int64_t lda, int64_t ldb, int64_t ldc) {
  kernels().add_ab(a, b, c, m, n, k, lda, ldb, ldc);
}

// A is stored k x m here, so lda spans at least m values, whereas in the other two sums it spans
// at least k.
void addAtB(const float* a, const float* b, float* c, int64_t m, int64_t n,
            int64_t k, int64_t lda, int64_t ldb, int64_t ldc) {
  kernels().add_at_b(a, b, c, m, n, k, lda, ldb, ldc);
}

// With panels of 8 rows, for example, 10 rows of 3 values take packedSize 16 * 3 = 48 floats.
int64_t panelRows() { return kernels().panel_rows; }

void packRows(const float* a, int64_t m, int64_t k, int64_t lda,
              float* packed) {
  kernels().pack_rows(a, m, k, lda, packed);
}

// There is no lda because the packed copy has its own spacing. Unlike the three add functions,
// this one sets C instead of adding to it.
void biasPlusABt(const float* packed, const float* b, const float* bias,
                 float* c, int64_t m, int64_t n, int64_t k, int64_t ldb,
                 int64_t ldc) {
  kernels().bias_plus_ab_t(packed, b, bias, c, m, n, k, ldb, ldc);
}

const char* kernelName() { return kernels().name; }

}  // namespace velmora::tovel::gemm

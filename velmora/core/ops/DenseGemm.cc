#include <velmora/core/ops/DenseGemm.h>

namespace velmora::tovel::gemm {

#define VELMORA_GEMM_DECLARE(ns)                                             \
  namespace ns {                                                             \
  void addABt(const float*, const float*, float*, int64_t, int64_t, int64_t, \
              int64_t, int64_t, int64_t);                                    \
  void addAB(const float*, const float*, float*, int64_t, int64_t, int64_t,  \
             int64_t, int64_t, int64_t);                                     \
  void addAtB(const float*, const float*, float*, int64_t, int64_t, int64_t, \
              int64_t, int64_t, int64_t);                                    \
  }
VELMORA_GEMM_DECLARE(baseline)
#if defined(__x86_64__) && defined(__GNUC__)
VELMORA_GEMM_DECLARE(avx2)
VELMORA_GEMM_DECLARE(avx512)
#endif
#undef VELMORA_GEMM_DECLARE

namespace {

using Product = void (*)(const float*, const float*, float*, int64_t, int64_t,
                         int64_t, int64_t, int64_t, int64_t);

struct Kernels {
  Product ab_t, ab, at_b;
  const char* name;
};

Kernels pick() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("fma")) {
    return {avx512::addABt, avx512::addAB, avx512::addAtB, "avx512"};
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return {avx2::addABt, avx2::addAB, avx2::addAtB, "avx2"};
  }
#endif
  return {baseline::addABt, baseline::addAB, baseline::addAtB, "baseline"};
}

const Kernels& kernels() {
  static const Kernels chosen = pick();
  return chosen;
}

}  // namespace

void addABt(const float* a, const float* b, float* c, int64_t m, int64_t n,
            int64_t k, int64_t lda, int64_t ldb, int64_t ldc) {
  kernels().ab_t(a, b, c, m, n, k, lda, ldb, ldc);
}

void addAB(const float* a, const float* b, float* c, int64_t m, int64_t n,
           int64_t k, int64_t lda, int64_t ldb, int64_t ldc) {
  kernels().ab(a, b, c, m, n, k, lda, ldb, ldc);
}

void addAtB(const float* a, const float* b, float* c, int64_t m, int64_t n,
            int64_t k, int64_t lda, int64_t ldb, int64_t ldc) {
  kernels().at_b(a, b, c, m, n, k, lda, ldb, ldc);
}

const char* kernelName() { return kernels().name; }

}  // namespace velmora::tovel::gemm

#include <velmora/core/ops/DenseGemm.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace velmora::tovel::gemm {
namespace {

// Values of mixed sign and magnitude, so that another summation order
// would show in the low bits.
std::vector<float> values(size_t count, float step) {
  std::vector<float> out(count);
  for (size_t i = 0; i < count; i++) {
    out[i] = std::sin(step * static_cast<float>(i + 1)) *
             (1.0f + static_cast<float>(i % 7));
  }
  return out;
}

// bias + A B^T, each element one fused multiply-add chain in k order.
float chain(const float* a, const float* b, float bias, int64_t k) {
  float z = bias;
  for (int64_t j = 0; j < k; j++) {
    z = std::fma(a[j], b[j], z);
  }
  return z;
}

bool sameBits(float x, float y) { return std::memcmp(&x, &y, 4) == 0; }

// Shapes around the panel and group widths of every instruction set; the
// last one's k leaves a few rows per cache block.
TEST(DenseGemm, PackedProductIsOneChainPerElement) {
  struct Shape {
    int64_t m, n, k;
  };
  for (Shape s :
       {Shape{1, 1, 1}, Shape{2, 13, 5}, Shape{17, 25, 3}, Shape{33, 12, 64},
        Shape{70, 300, 150}, Shape{3, 4, 0}, Shape{70, 30, 4100}}) {
    SCOPED_TRACE(::testing::Message() << s.m << "x" << s.n << "x" << s.k);
    const int64_t ldc = s.n + 3;
    auto a = values(s.m * s.k, 0.37f);
    auto b = values(s.n * s.k, 0.11f);
    auto bias = values(s.n, 0.53f);
    std::vector<float> packed(packedSize(s.m, s.k));
    packRows(a.data(), s.m, s.k, s.k, packed.data());
    // Sentinels between the rows must stay.
    std::vector<float> c(s.m * ldc, -7.0f);
    biasPlusABt(packed.data(), b.data(), bias.data(), c.data(), s.m, s.n, s.k,
                s.k, ldc);
    for (int64_t r = 0; r < s.m; r++) {
      for (int64_t j = 0; j < ldc; j++) {
        // Through data(): with k = 0 the inputs are empty.
        float want = j < s.n ? chain(a.data() + r * s.k, b.data() + j * s.k,
                                     bias[j], s.k)
                             : -7.0f;
        ASSERT_TRUE(sameBits(c[r * ldc + j], want)) << r << ", " << j;
      }
    }

    // Rows from the second panel on and the neurons from 5 on, packed and
    // multiplied apart, give the same bits.
    const int64_t r0 = panelRows();
    if (s.m <= r0 || s.n <= 5) {
      continue;
    }
    std::vector<float> part(packedSize(s.m - r0, s.k));
    packRows(a.data() + r0 * s.k, s.m - r0, s.k, s.k, part.data());
    std::vector<float> split(s.m * ldc, -7.0f);
    biasPlusABt(part.data(), b.data() + 5 * s.k, bias.data() + 5,
                split.data() + r0 * ldc + 5, s.m - r0, s.n - 5, s.k, s.k, ldc);
    for (int64_t r = r0; r < s.m; r++) {
      for (int64_t j = 5; j < s.n; j++) {
        ASSERT_TRUE(sameBits(split[r * ldc + j], c[r * ldc + j]))
            << r << ", " << j;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::tovel::gemm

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

// Every instruction set the processor (capped by VELMORA_INSTRUCTION_SET)
// runs, narrowest first.
std::vector<InstructionSet> setsHere() {
  std::vector<InstructionSet> sets = {InstructionSet::Baseline};
  for (InstructionSet s : {InstructionSet::Avx2, InstructionSet::Avx512}) {
    if (widestInstructionSet() >= s) {
      sets.push_back(s);
    }
  }
  return sets;
}

// The C += products on every set against a double-precision sum, within
// the bound of a float sum of k + 1 terms in any order: gamma (|c| + sum
// |a b|), gamma = (k + 1) u / (1 - (k + 1) u), u = 2^-24. Two sets may then
// differ by twice that, the bound the README gives. Shapes around every
// set's vector widths, past Eigen's cache blocks and degenerate; C's rows
// are wider than n, so a write past the edge shows.
TEST(DenseGemm, AddedProductsStayWithinTheBoundOfAFloatSumOnEverySet) {
  struct Shape {
    int64_t m, n, k;
  };
  std::vector<Shape> shapes;
  for (int64_t m : {1, 5, 7, 17}) {
    for (int64_t n : {1, 7, 17, 33, 67}) {
      for (int64_t k : {1, 7, 64}) {
        shapes.push_back({m, n, k});
      }
    }
  }
  for (Shape s : {Shape{64, 128, 67}, Shape{67, 130, 300}, Shape{13, 40, 700},
                  Shape{0, 5, 3}, Shape{4, 0, 3}, Shape{4, 5, 0}}) {
    shapes.push_back(s);
  }
  enum Kind { kABt, kAB, kAtB };
  const std::vector<InstructionSet> sets = setsHere();
  for (Shape s : shapes) {
    for (Kind kind : {kABt, kAB, kAtB}) {
      SCOPED_TRACE(::testing::Message()
                   << (kind == kABt  ? "addABt "
                       : kind == kAB ? "addAB "
                                     : "addAtB ")
                   << s.m << "x" << s.n << "x" << s.k);
      // A is m x k (k x m for addAtB), B is n x k (k x n for the others).
      const int64_t a_rows = kind == kAtB ? s.k : s.m;
      const int64_t a_cols = kind == kAtB ? s.m : s.k;
      const int64_t b_rows = kind == kABt ? s.n : s.k;
      const int64_t b_cols = kind == kABt ? s.k : s.n;
      const int64_t lda = a_cols + 3, ldb = b_cols + 5, ldc = s.n + 2;
      auto a = values(a_rows * lda + 1, 0.37f);
      auto b = values(b_rows * ldb + 1, 0.11f);
      const auto start = values(s.m * ldc + 1, 0.53f);
      auto at = [&](int64_t i, int64_t j) {
        return kind == kAtB ? a[j * lda + i] : a[i * lda + j];
      };
      auto bt = [&](int64_t j, int64_t col) {
        return kind == kABt ? b[col * ldb + j] : b[j * ldb + col];
      };
      const double u = std::ldexp(1.0, -24);
      const double gamma = (s.k + 1) * u / (1 - (s.k + 1) * u);
      std::vector<double> exact(start.begin(), start.end());
      std::vector<double> bound(start.size(), 0.0);
      for (int64_t i = 0; i < s.m; i++) {
        for (int64_t col = 0; col < s.n; col++) {
          double& z = exact[i * ldc + col];
          double magnitude = std::fabs(z);
          for (int64_t j = 0; j < s.k; j++) {
            const double term = double{at(i, j)} * double{bt(j, col)};
            z += term;
            magnitude += std::fabs(term);
          }
          bound[i * ldc + col] = gamma * magnitude;
        }
      }
      for (InstructionSet set : sets) {
        SCOPED_TRACE(instructionSetName(set));
        const Kernels kernels = kernelsFor(set);
        ASSERT_STREQ(kernels.name, instructionSetName(set));
        auto product = kind == kABt  ? kernels.add_ab_t
                       : kind == kAB ? kernels.add_ab
                                     : kernels.add_at_b;
        std::vector<float> c = start;
        product(a.data(), b.data(), c.data(), s.m, s.n, s.k, lda, ldb, ldc);
        for (size_t e = 0; e < c.size(); e++) {
          // Outside C's n columns nothing changes.
          if (bound[e] == 0.0) {
            ASSERT_TRUE(sameBits(c[e], start[e])) << "element " << e;
            continue;
          }
          ASSERT_LE(std::fabs(c[e] - exact[e]), bound[e])
              << "element " << e << ": " << c[e] << " vs " << exact[e];
        }
      }
    }
  }
}

// The packed product of every set gives the baseline's bits, panel widths
// apart.
TEST(DenseGemm, PackedProductIsTheSameOnEverySet) {
  const int64_t m = 37, n = 29, k = 301, ldc = n + 1;
  auto a = values(m * k, 0.37f);
  auto b = values(n * k, 0.11f);
  auto bias = values(n, 0.53f);
  std::vector<float> want;
  for (InstructionSet set : setsHere()) {
    SCOPED_TRACE(instructionSetName(set));
    const Kernels kernels = kernelsFor(set);
    const int64_t panels = (m + kernels.panel_rows - 1) / kernels.panel_rows;
    std::vector<float> packed(panels * kernels.panel_rows * k);
    kernels.pack_rows(a.data(), m, k, k, packed.data());
    std::vector<float> c(m * ldc, -7.0f);
    kernels.bias_plus_ab_t(packed.data(), b.data(), bias.data(), c.data(), m,
                           n, k, k, ldc);
    if (want.empty()) {
      want = c;
    }
    for (size_t e = 0; e < c.size(); e++) {
      ASSERT_TRUE(sameBits(c[e], want[e])) << "element " << e;
    }
  }
}

}  // namespace
}  // namespace velmora::tovel::gemm

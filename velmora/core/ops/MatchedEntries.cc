/*
 * Multiplies and sums stored values: two dense vectors, or one vector with itself, go through a
 * four-chain fused kernel, while a pair with a sparse side adds its matched products one at a
 * time.
 */
#include <velmora/utils/FmaClones.h>
#include <velmora/core/ops/MatchedEntries.h>

#include <cmath>

namespace velmora::tovel {

namespace {

VELMORA_FMA_CLONES
float denseDot(const float* x, const float* y, uint32_t len) {
  float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
  uint32_t p = 0;
  for (; p + 4 <= len; p += 4) {
    s0 = std::fma(x[p], y[p], s0);
    s1 = std::fma(x[p + 1], y[p + 1], s1);
    s2 = std::fma(x[p + 2], y[p + 2], s2);
    s3 = std::fma(x[p + 3], y[p + 3], s3);
  }
  // The last len % 4 products join s0: with len 6, positions 4 and 5.
  for (; p < len; p++) {
    s0 = std::fma(x[p], y[p], s0);
  }
  return (s0 + s1) + (s2 + s3);
}

}  // namespace

float matchedDot(const TovelVector& a, const TovelVector& b) {
  if (a.isDense() && b.isDense()) {
    // The length is a's alone, so b must hold at least a.len values.
    return denseDot(a.activations, b.activations, a.len);
  }
  float h = 0.0f;
  forEachMatchedEntry(a, b, [&](uint32_t i, uint32_t k) {
    h += a.activations[i] * b.activations[k];
  });
  return h;
}

float storedSquareSum(const TovelVector& v) {
  return denseDot(v.activations, v.activations, v.len);
}

}  // namespace velmora::tovel

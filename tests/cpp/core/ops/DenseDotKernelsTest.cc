#include <velmora/core/ops/DenseDotKernels.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace velmora::tovel {
namespace {

// Every version the processor (capped by VELMORA_INSTRUCTION_SET) runs, from
// each row's own fused multiply-add chain in input order: the same bits.
// Rows sit apart in one buffer at odd offsets, so no load is aligned, and a
// sentinel after each row's end shows a read past len.
TEST(DenseDotKernels, EveryVersionIsOneChainPerRow) {
  std::vector<InstructionSet> sets = {InstructionSet::Baseline};
  for (InstructionSet s : {InstructionSet::Avx2, InstructionSet::Avx512}) {
    if (widestInstructionSet() >= s) {
      sets.push_back(s);
    }
  }
  for (uint32_t len : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 64u, 1000u, 1003u}) {
    SCOPED_TRACE(::testing::Message() << "len " << len);
    const uint32_t stride = len + 5;
    std::vector<float> buffer(16 * stride + 1);
    for (size_t i = 0; i < buffer.size(); i++) {
      // Mixed signs and magnitudes: another order shows in the low bits.
      buffer[i] = std::sin(0.37f * static_cast<float>(i + 1)) *
                  (1.0f + static_cast<float>(i % 7));
    }
    std::vector<float> x(len);
    for (uint32_t j = 0; j < len; j++) {
      x[j] = std::cos(0.11f * static_cast<float>(j + 1)) * 3.0f;
    }
    const float* rows[16];
    float want[16];
    for (int k = 0; k < 16; k++) {
      float* row = buffer.data() + 1 + k * stride;
      row[len] = std::nanf("");
      rows[k] = row;
      want[k] = 0.25f * static_cast<float>(k) - 1.5f;
      for (uint32_t j = 0; j < len; j++) {
        want[k] = std::fma(x[j], row[j], want[k]);
      }
    }
    for (InstructionSet set : sets) {
      SCOPED_TRACE(instructionSetName(set));
      const DenseDotKernels kernels = denseDotKernelsFor(set);
      for (int lanes : {8, 16}) {
        float z[16];
        for (int k = 0; k < lanes; k++) {
          z[k] = 0.25f * static_cast<float>(k) - 1.5f;
        }
        (lanes == 8 ? kernels.eight : kernels.sixteen)(x.data(), rows, len, z);
        for (int k = 0; k < lanes; k++) {
          ASSERT_EQ(std::memcmp(&z[k], &want[k], 4), 0)
              << lanes << " lanes, row " << k << ": " << z[k] << " vs "
              << want[k];
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora::tovel

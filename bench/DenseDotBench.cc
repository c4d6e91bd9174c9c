// Times the fully connected layer's dense dot kernels (DenseDotKernels.h):
// groups of sixteen and of eight random rows of a weight matrix against one
// input, for every instruction set the processor has, one thread. Build with
// -DVELMORA_BUILD_BENCH=ON and run build/bench/bench_DenseDotBench
// [rows=100000] [len=128].

#include <velmora/core/ops/DenseDotKernels.h>
#include <velmora/utils/InstructionSet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace velmora;
using namespace velmora::tovel;

// Every instruction set and lane count runs over the same weights, input and picks, all built from
// fixed formulas before any clock starts, so the printed times differ by kernel and not by data.
// The program keeps to one thread because nothing here opens a parallel region.
int main(int argc, char** argv) {
  const uint64_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const uint32_t len = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  std::vector<float> weights(n_rows * len);
  for (size_t i = 0; i < weights.size(); i++) {
    weights[i] = std::sin(0.001f * static_cast<float>(i));
  }
  std::vector<float> x(len);
  for (uint32_t j = 0; j < len; j++) {
    x[j] = std::cos(0.01f * static_cast<float>(j));
  }
  constexpr uint64_t kGroups = 20000;
  // Sixteen picks are stored per group. The eight-lane run uses the first eight of each sixteen,
  // so group g starts at picks[16 * g] in both cases.
  std::vector<uint64_t> picks(16 * kGroups);
  uint64_t state = 12345;
  for (auto& p : picks) {
    // A linear congruential step that relies on unsigned 64-bit wraparound. The low bits of such a
    // generator repeat quickly, so the shift by 33 keeps the upper 31 bits before the remainder is
    // taken.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    p = (state >> 33) % n_rows;
  }
  std::printf("%llu rows of %u, %llu groups, one thread\n",
              static_cast<unsigned long long>(n_rows), len,
              static_cast<unsigned long long>(kGroups));
  for (InstructionSet set : {InstructionSet::Baseline, InstructionSet::Avx2,
                             InstructionSet::Avx512}) {
    // The comparison needs the enumerators ordered from narrowest to widest. Running a kernel for
    // a set the processor lacks would stop the program with an illegal instruction.
    if (widestInstructionSet() < set) {
      continue;
    }
    const DenseDotKernels kernels = denseDotKernelsFor(set);
    for (int lanes : {16, 8}) {
      double best = 1e30;
      float sink = 0.0f;
      for (int rep = 0; rep < 5; rep++) {
        auto start = std::chrono::steady_clock::now();
        for (uint64_t g = 0; g < kGroups; g++) {
          // Only the first `lanes` pointers are filled; with eight lanes the rest stay
          // uninitialised and must not be read.
          const float* rows[16];
          float z[16] = {};
          for (int k = 0; k < lanes; k++) {
            rows[k] = weights.data() + picks[16 * g + k] * len;
          }
          (lanes == 8 ? kernels.eight : kernels.sixteen)(x.data(), rows, len, z);
          // Summing one result per group and printing the sum keeps the kernel's output in use.
          sink += z[0];
        }
        std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
      }
      // For example, a best run of 2,000,000 ns over 20000 groups is 100 ns a group; with 16 rows
      // of 128 that is 2048 multiply-adds, about 0.049 ns each.
      std::printf("  %-8s %2d rows: %8.1f ns a group, %6.3f ns a multiply-add (%g)\n",
                  instructionSetName(set), lanes, best / kGroups,
                  best / kGroups / (lanes * static_cast<double>(len)), sink);
    }
  }
  return 0;
}

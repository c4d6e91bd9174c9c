/*
 * Checks that threads setting neighbouring bits of one packed vector<bool> lose none and set no
 * others.
 */
#include <velmora/utils/AtomicBits.h>

#include <gtest/gtest.h>
#include <omp.h>

namespace velmora {
namespace {

TEST(AtomicBits, NoMarkIsLostUnderThreads) {
  const size_t n = 1000;
  for (int round = 0; round < 20; round++) {
    std::vector<bool> bits(n);
#pragma omp parallel for schedule(static, 1) num_threads(8)
    // The static schedule of 1 gives adjacent indices to different threads, so they contend for
    // the same word.
    for (size_t i = 0; i < n; i++) {
      if (i % 3 != 0) {
        atomicSetBit(bits, i);
      }
    }
    for (size_t i = 0; i < n; i++) {
      ASSERT_EQ(bits[i], i % 3 != 0) << i;
    }
  }
}

}  // namespace
}  // namespace velmora

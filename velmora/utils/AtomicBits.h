#pragma once

// Marks bits of a std::vector<bool> from many threads at once. The optimizers
// take their touched-row and touched-column sets as std::vector<bool>, whose
// 64 bits per word make a plain `bits[i] = true` from two threads a lost
// update; ops that mark rows inside the per-sample passes use this instead.

#include <cstddef>
#include <vector>

namespace velmora {

inline void atomicSetBit(std::vector<bool>& bits, size_t i) {
#if defined(__GLIBCXX__)
  // libstdc++ exposes the word and offset of a bit through its iterator.
  // A bit already set is only read: the word's cache line then stays shared
  // between the threads instead of moving to each writer in turn.
  auto it = bits.begin() + static_cast<std::ptrdiff_t>(i);
  std::_Bit_type mask = std::_Bit_type(1) << it._M_offset;
  if ((__atomic_load_n(it._M_p, __ATOMIC_RELAXED) & mask) == 0) {
    __atomic_fetch_or(it._M_p, mask, __ATOMIC_RELAXED);
  }
#else
#pragma omp critical(velmora_atomic_bits)
  bits[i] = true;
#endif
}

}  // namespace velmora

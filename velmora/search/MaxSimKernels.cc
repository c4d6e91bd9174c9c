/*
 * Finds, for each query row, the most bytes it has equal, place by place, with any one document
 * row. AVX2, SSE2 and plain C++ kernels give the same counts; the fastest one the machine can run
 * is picked on first use and kept for the process. Callers pad rows to the stride from rowStride,
 * because the vector kernels read whole blocks and have no loop for a tail. The padding must
 * differ between query and document rows, or it would be counted too.
 */
#include <velmora/search/MaxSimKernels.h>

#include <velmora/utils/InstructionSet.h>

#include <algorithm>
#include <stdexcept>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELMORA_MAXSIM_X86 1
#endif

namespace velmora::search::maxsim {

namespace {

// The bytes in one AVX2 register. Strides are multiples of it, which the 16-byte steps of SSE2
// also divide evenly.
constexpr uint64_t kWidth = 32;

using Kernel = void (*)(const uint8_t*, uint64_t, const uint8_t*, uint64_t,
                        uint64_t, uint32_t*);

// For each query row, the most equal bytes it shares with any document row,
// `equal` counting the equal bytes of one pair of rows.
template <typename Equal>
__attribute__((always_inline)) inline void bestOfRows(
    const uint8_t* queries, uint64_t num_queries, const uint8_t* rows,
    uint64_t num_rows, uint64_t stride, uint32_t* best, const Equal& equal) {
  for (uint64_t q = 0; q < num_queries; q++) {
    const uint8_t* query = queries + q * stride;
    // Without document rows this stays 0, so best is still written for each query row.
    uint32_t top = 0;
    for (uint64_t p = 0; p < num_rows; p++) {
      top = std::max(top, equal(query, rows + p * stride));
    }
    best[q] = top;
  }
}

#ifdef VELMORA_MAXSIM_X86

// Equal bytes of 32-byte blocks, counted through the compare's bit mask.
__attribute__((target("avx2,popcnt"), always_inline)) inline uint32_t
equalBytesAvx2(__m256i query, const uint8_t* row) {
  const __m256i same = _mm256_cmpeq_epi8(
      query, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)));
  // When all 32 bytes are equal, movemask returns -1; as uint32_t that is 32 one bits.
  return static_cast<uint32_t>(
      __builtin_popcount(static_cast<uint32_t>(_mm256_movemask_epi8(same))));
}

// One or two blocks per row cover the usual 32 or 64 tables: the query's
// blocks stay in registers across the document's rows.
template <uint64_t kBlocks>
__attribute__((target("avx2,popcnt"))) void bestMatchesFixedAvx2(
    const uint8_t* queries, uint64_t num_queries, const uint8_t* rows,
    uint64_t num_rows, uint32_t* best) {
  // A constant here, so the compiler can unroll the block loops below.
  constexpr uint64_t stride = kBlocks * kWidth;
  for (uint64_t q = 0; q < num_queries; q++) {
    const uint8_t* query = queries + q * stride;
    __m256i blocks[kBlocks];
    for (uint64_t b = 0; b < kBlocks; b++) {
      blocks[b] = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(query + b * kWidth));
    }
    uint32_t top = 0;
    for (uint64_t p = 0; p < num_rows; p++) {
      const uint8_t* row = rows + p * stride;
      uint32_t count = 0;
      for (uint64_t b = 0; b < kBlocks; b++) {
        count += equalBytesAvx2(blocks[b], row + b * kWidth);
      }
      top = std::max(top, count);
    }
    best[q] = top;
  }
}

// The operator carries the AVX2 target itself, as a function using these intrinsics must. The
// stride has to be a multiple of 32, since the last step still reads a full block.
struct EqualAvx2 {
  __attribute__((target("avx2,popcnt"))) uint32_t operator()(
      const uint8_t* query, const uint8_t* row) const {
    uint32_t count = 0;
    for (uint64_t i = 0; i < stride; i += kWidth) {
      count += equalBytesAvx2(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + i)),
          row + i);
    }
    return count;
  }
  uint64_t stride;
};

__attribute__((target("avx2,popcnt"))) void bestMatchesAvx2(
    const uint8_t* queries, uint64_t num_queries, const uint8_t* rows,
    uint64_t num_rows, uint64_t stride, uint32_t* best) {
  // 20 tables pad to 32 bytes and 40 to 64, the two fixed cases; 100 pad to 128 and take the
  // general loop.
  if (stride == kWidth) {
    bestMatchesFixedAvx2<1>(queries, num_queries, rows, num_rows, best);
  } else if (stride == 2 * kWidth) {
    bestMatchesFixedAvx2<2>(queries, num_queries, rows, num_rows, best);
  } else {
    bestOfRows(queries, num_queries, rows, num_rows, stride, best,
               EqualAvx2{stride});
  }
}

// SSE2 is part of every x86-64 machine.
void bestMatchesSse2(const uint8_t* queries, uint64_t num_queries,
                     const uint8_t* rows, uint64_t num_rows, uint64_t stride,
                     uint32_t* best) {
  bestOfRows(queries, num_queries, rows, num_rows, stride, best,
             [stride](const uint8_t* query, const uint8_t* row) {
               uint32_t count = 0;
               // The loads are unaligned ones, so rows may start at any address. The mask has 16
               // bits, one per byte.
               for (uint64_t i = 0; i < stride; i += 16) {
                 const __m128i same = _mm_cmpeq_epi8(
                     _mm_loadu_si128(
                         reinterpret_cast<const __m128i*>(query + i)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
                 count += static_cast<uint32_t>(__builtin_popcount(
                     static_cast<uint32_t>(_mm_movemask_epi8(same))));
               }
               return count;
             });
}

#endif

void bestMatchesPlain(const uint8_t* queries, uint64_t num_queries,
                      const uint8_t* rows, uint64_t num_rows, uint64_t stride,
                      uint32_t* best) {
  bestOfRows(queries, num_queries, rows, num_rows, stride, best,
             [stride](const uint8_t* query, const uint8_t* row) {
               uint32_t count = 0;
               for (uint64_t i = 0; i < stride; i++) {
                 // The comparison adds 1 or 0. Going byte by byte, this kernel would take any
                 // stride.
                 count += query[i] == row[i];
               }
               return count;
             });
}

struct Named {
  Kernel kernel;
  const char* name;
};

// Fastest first.
std::vector<Named> supported() {
  std::vector<Named> kernels;
#ifdef VELMORA_MAXSIM_X86
  // Fills in the CPU data that __builtin_cpu_supports reads, in case this runs before the
  // runtime's own constructors have done so.
  __builtin_cpu_init();
  // The kernel is compiled for both AVX2 and popcnt, so a machine lacking either could stop on an
  // illegal instruction.
  if (widestInstructionSet() >= InstructionSet::Avx2 &&
      __builtin_cpu_supports("popcnt")) {
    kernels.push_back({bestMatchesAvx2, "avx2"});
  }
  kernels.push_back({bestMatchesSse2, "sse2"});
#endif
  // Added on every machine, so the list is never empty and chosen can take its front.
  kernels.push_back({bestMatchesPlain, "plain"});
  return kernels;
}

const Named& chosen() {
  // Initialised once, even when several threads get here first. It is a copy, because the vector
  // it comes from is gone after this statement.
  static const Named kernel = supported().front();
  return kernel;
}

}  // namespace

// Rounds up to whole blocks, with one block as the least: 0, 20 and 32 codes give 32, and 33 give
// 64.
uint64_t rowStride(uint64_t num_codes) {
  return std::max<uint64_t>(kWidth, (num_codes + kWidth - 1) / kWidth * kWidth);
}

void bestMatches(const uint8_t* queries, uint64_t num_queries,
                 const uint8_t* rows, uint64_t num_rows, uint64_t stride,
                 uint32_t* best) {
  chosen().kernel(queries, num_queries, rows, num_rows, stride, best);
}

const char* kernelName() { return chosen().name; }

std::vector<std::string> supportedKernels() {
  std::vector<std::string> names;
  for (const Named& kernel : supported()) {
    names.emplace_back(kernel.name);
  }
  return names;
}

// Looks the kernel up afresh on each call, past the cached choice. A kernel that this machine
// cannot run is not in the list, so its name throws just as an unknown one does.
void bestMatchesWith(const std::string& kernel, const uint8_t* queries,
                     uint64_t num_queries, const uint8_t* rows,
                     uint64_t num_rows, uint64_t stride, uint32_t* best) {
  for (const Named& candidate : supported()) {
    if (kernel == candidate.name) {
      candidate.kernel(queries, num_queries, rows, num_rows, stride, best);
      return;
    }
  }
  throw std::invalid_argument("No maxsim kernel named " + kernel +
                              " on this machine.");
}

}  // namespace velmora::search::maxsim

#include <velmora/utils/HugePages.h>

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velmora {

void adviseHugePages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = uintptr_t{1} << 21;
  auto begin = reinterpret_cast<uintptr_t>(data);
  uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (bytes < kHugePage || last <= first) {
    return;
  }
  // A refusal (THP disabled, a range malloc did not map on its own) only
  // leaves the default pages.
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

std::unique_ptr<void, FreeMemory> allocateZeroed(size_t bytes) {
  // calloc skips the zeroing of memory that comes fresh from the kernel.
  std::unique_ptr<void, FreeMemory> memory(std::calloc(bytes ? bytes : 1, 1));
  if (!memory) {
    throw std::bad_alloc();
  }
  adviseHugePages(memory.get(), bytes);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // Faults the pages in now rather than one by one where they are first
  // used; only a hint as well.
  constexpr uintptr_t kPage = 4096;
  auto begin = reinterpret_cast<uintptr_t>(memory.get());
  uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  uintptr_t last = (begin + bytes) & ~(kPage - 1);
  if (last > first) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  }
#endif
  return memory;
}

void assignZerosOnHugePages(std::vector<float>& values, size_t count) {
  std::vector<float> fresh;
  // Reserved first, so that the hint comes before any page is touched.
  fresh.reserve(count);
  const size_t bytes = count * sizeof(float);
  adviseHugePages(fresh.data(), bytes);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // The kernel zeroes every new page on the thread that faults it in: a
  // large array is faulted in by the whole team, a piece each. Only a hint.
  constexpr uintptr_t kPiece = uintptr_t{1} << 23;
  auto begin = (reinterpret_cast<uintptr_t>(fresh.data()) + kPiece - 1) &
               ~(kPiece - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(fresh.data()) + bytes) &
                  ~(kPiece - 1);
  if (end > begin + 4 * kPiece) {
    const auto pieces = static_cast<int64_t>((end - begin) / kPiece);
#pragma omp parallel for schedule(dynamic)
    for (int64_t p = 0; p < pieces; p++) {
      madvise(reinterpret_cast<void*>(begin + p * kPiece), kPiece,
              MADV_POPULATE_WRITE);
    }
  }
#endif
  fresh.resize(count);
  values.swap(fresh);
}

}  // namespace velmora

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
  populatePages(memory.get(), bytes);
  return memory;
}

void populatePages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  constexpr uintptr_t kPage = 4096;
  // One huge page a piece: memory the hypervisor has not backed yet faults
  // slowly, so the team shares even mid-sized ranges (a hidden layer's
  // moments) in small steps.
  constexpr uintptr_t kPiece = uintptr_t{1} << 21;
  auto begin = reinterpret_cast<uintptr_t>(data);
  uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  uintptr_t last = (begin + bytes) & ~(kPage - 1);
  if (last <= first) {
    return;
  }
  const auto pieces =
      static_cast<int64_t>((last - first + kPiece - 1) / kPiece);
  if (pieces <= 1) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    return;
  }
#pragma omp parallel for schedule(dynamic)
  for (int64_t p = 0; p < pieces; p++) {
    uintptr_t from = first + static_cast<uintptr_t>(p) * kPiece;
    uintptr_t to = from + kPiece < last ? from + kPiece : last;
    madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  }
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace velmora

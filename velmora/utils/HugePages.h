#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

namespace velmora {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages when they are first touched. Large buffers filled once
// (column tables, line batches) otherwise pay one page fault per 4 KiB, which
// costs more than filling them on virtual machines. Only a hint: does nothing
// where the kernel or the range does not allow it.
void adviseHugePages(void* data, size_t bytes);

struct FreeMemory {
  void operator()(void* data) const { std::free(data); }
};

// `bytes` of zeros, on huge pages where the kernel allows, with the pages
// mapped at once. Fresh pages from the kernel are zero already, so no byte
// is written twice. Throws std::bad_alloc.
std::unique_ptr<void, FreeMemory> allocateZeroed(size_t bytes);

// Faults in the pages of [data, data + bytes) now, a large range by the
// whole team a piece each (the kernel zeroes each new page on the thread
// that faults it in). Only a hint.
void populatePages(void* data, size_t bytes);

// Makes `values` hold `count` zeros in fresh storage that the kernel may back
// with huge pages: for large arrays reached at random rows (weights, their
// gradients, optimizer moments, hash-table slots), where 4 KiB pages cost a
// page fault per page when first filled and a TLB miss on nearly every row
// afterwards. Also for arrays about to be read from a file, which would
// otherwise land on 4 KiB pages like any other vector.
template <typename T, typename A>
void assignZerosOnHugePages(std::vector<T, A>& values, size_t count) {
  std::vector<T, A> fresh;
  // Reserved first, so that the hint comes before any page is touched.
  fresh.reserve(count);
  adviseHugePages(fresh.data(), count * sizeof(T));
  populatePages(fresh.data(), count * sizeof(T));
  fresh.resize(count);
  values.swap(fresh);
}

// Grows `values` to `count` (zeros after the kept values) in fresh storage
// as above: scratch arrays sized by the largest batch, whose first growth
// would otherwise fault its pages in one at a time on one thread.
template <typename T>
void growOnHugePages(std::vector<T>& values, size_t count) {
  if (values.size() >= count) {
    return;
  }
  std::vector<T> kept;
  kept.swap(values);
  assignZerosOnHugePages(values, count);
  std::copy(kept.begin(), kept.end(), values.begin());
}

}  // namespace velmora

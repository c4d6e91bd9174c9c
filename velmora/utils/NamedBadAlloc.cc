/*
 * Compares a requested size with the machine's physical memory and words the refusal. The limit is
 * the total memory, not what is free at the moment, so a request that passes here can still fail
 * when it is allocated.
 */
#include <velmora/utils/NamedBadAlloc.h>

#include <unistd.h>

namespace velmora {

namespace {

uint64_t memoryBytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGE_SIZE);
  // sysconf answers -1 for a value it cannot tell; 0 then means unknown.
  if (pages <= 0 || page_size <= 0) {
    return 0;
  }
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace

bool fitsInMemory(uint64_t count, uint64_t bytes_each) {
  uint64_t memory = memoryBytes();
  // Dividing avoids a product that could wrap past 64 bits: with 100 bytes of memory and 8 each,
  // 12 items fit and 13 do not.
  return memory == 0 || bytes_each == 0 || count <= memory / bytes_each;
}

void checkFitsInMemory(uint64_t count, uint64_t bytes_each,
                       const std::function<std::string()>& what) {
  if (!fitsInMemory(count, bytes_each)) {
    throw NamedBadAlloc("Not enough memory for " + what() + ": " +
                        std::to_string(count) + " items of at least " +
                        std::to_string(bytes_each) +
                        " bytes each are more than this machine's " +
                        std::to_string(memoryBytes()) + " bytes.");
  }
}

std::string sizesText(
    const std::string& what,
    const std::vector<std::pair<std::string, uint64_t>>& sizes) {
  std::string text = what;
  for (size_t i = 0; i < sizes.size(); i++) {
    text += (i == 0 ? " of " : ", ") + sizes[i].first + "=" +
            std::to_string(sizes[i].second);
  }
  return text;
}

}  // namespace velmora

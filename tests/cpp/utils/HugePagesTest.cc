#include <velmora/utils/HugePages.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace velmora {
namespace {

// The advice must never touch what the buffer holds, whatever the range.
TEST(HugePages, AdviceKeepsTheBufferAsItIs) {
  std::vector<uint32_t> buffer(3 << 20);
  std::iota(buffer.begin(), buffer.end(), 0u);
  for (size_t offset : {size_t{0}, size_t{1}, size_t{4093}}) {
    for (size_t bytes : {size_t{0}, size_t{100}, size_t{1} << 21,
                         buffer.size() * sizeof(uint32_t) - offset}) {
      adviseHugePages(reinterpret_cast<char*>(buffer.data()) + offset, bytes);
    }
  }
  for (size_t i = 0; i < buffer.size(); i++) {
    ASSERT_EQ(buffer[i], i);
  }
  adviseHugePages(nullptr, 0);
}

}  // namespace
}  // namespace velmora

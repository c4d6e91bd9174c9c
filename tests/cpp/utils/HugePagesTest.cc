#include <velmora/utils/HugePages.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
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

// Small and large arrays (the large ones faulted in by the team) come back
// as zeros only, replacing what the vector held.
TEST(HugePages, ZerosReplaceTheValues) {
  for (size_t count :
       {size_t{0}, size_t{5}, size_t{3} << 20, size_t{25} << 20}) {
    SCOPED_TRACE(count);
    std::vector<float> values(7, 1.5f);
    assignZerosOnHugePages(values, count);
    ASSERT_EQ(values.size(), count);
    for (float v : values) {
      ASSERT_EQ(v, 0.0f);
    }
  }
}

// Growing keeps every value held, in order, and adds zeros after them; a
// smaller count leaves the vector as it was.
TEST(HugePages, GrowingKeepsTheValuesHeld) {
  struct Case {
    size_t held;
    size_t count;
  };
  for (Case c : {Case{0, 5}, Case{5, 5}, Case{9, 4}, Case{7, size_t{3} << 20},
                 Case{(size_t{1} << 20) + 3, size_t{5} << 20}}) {
    SCOPED_TRACE(std::to_string(c.held) + " to " + std::to_string(c.count));
    std::vector<uint32_t> values(c.held);
    std::iota(values.begin(), values.end(), 1u);
    growOnHugePages(values, c.count);
    ASSERT_EQ(values.size(), std::max(c.held, c.count));
    for (size_t i = 0; i < values.size(); i++) {
      ASSERT_EQ(values[i], i < c.held ? i + 1 : 0u) << i;
    }
  }
}

}  // namespace
}  // namespace velmora

/*
 * Checks how an iterator that wraps another applies a transformation to the chunks it pulls, and
 * which State it passes along. Chunks hands out numbered one-row tables, while CountInState keeps
 * its count in the State, so the "seen" value tells how many chunks went through that State
 * before.
 */
#include <velmora/data/loader/TransformedIterator.h>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora::data {
namespace {

class Chunks final : public ColumnMapIterator {
 public:
  explicit Chunks(size_t count) {
    for (size_t i = 0; i < count; i++) {
      _chunks.push_back(ColumnMap({{"x", ValueColumn<uint32_t>::make(
                                             {static_cast<uint32_t>(i)})}}));
    }
  }
  std::optional<ColumnMap> next() final {
    if (_chunks.empty()) {
      return std::nullopt;
    }
    // The chunk is moved out before pop_front destroys the front element.
    ColumnMap chunk = std::move(_chunks.front());
    _chunks.pop_front();
    return chunk;
  }
  // Counts the call and leaves the queue as it is, so chunks already taken don't come back.
  void restart() final { restarts++; }
  std::string resourceName() const final { return "chunks"; }

  size_t restarts = 0;

 private:
  std::deque<ColumnMap> _chunks;
};

// Writes how many chunks its state has seen so far into column "seen".
class CountInState final : public Transformation {
 public:
  ColumnMap apply(ColumnMap columns, State& state) const final {
    // The list lives in the State, not in this object, so iterators sharing the transformation
    // still count apart unless they share a State. One entry is added per call: the first chunk
    // reads 1, the second 2.
    auto& seen = state.getItemHistoryTracker("seen")["chunks"];
    seen.push_back({});
    columns.setColumn("seen", ValueColumn<uint32_t>::make(
                                  {static_cast<uint32_t>(seen.size())},
                                  std::nullopt));
    calls++;
    return columns;
  }
  void traceColumns(ColumnTrace& /*trace*/) const final {}
  ar::ConstArchivePtr toArchive() const final { return ar::Map::make(); }

  // Mutable because apply is const; it counts calls across all States.
  mutable size_t calls = 0;
};

uint32_t seen(const ColumnMap& chunk) {
  return chunk.getValueColumn<uint32_t>("seen")->value(0);
}

TEST(TransformedIterator, OneStateAcrossChunksUnlessShared) {
  auto count = std::make_shared<CountInState>();
  // With a null state the iterator supplies its own and keeps it between chunks.
  TransformedIterator own(std::make_shared<Chunks>(2), count, nullptr);
  EXPECT_EQ(seen(*own.next()), 1);
  EXPECT_EQ(seen(*own.next()), 2);
  EXPECT_FALSE(own.next());
  EXPECT_EQ(own.resourceName(), "chunks");

  // Two iterators given one state add to it in turn.
  auto state = std::make_shared<State>();
  TransformedIterator first(std::make_shared<Chunks>(1), count, state);
  TransformedIterator second(std::make_shared<Chunks>(1), count, state);
  EXPECT_EQ(seen(*first.next()), 1);
  EXPECT_EQ(seen(*second.next()), 2);
}

TEST(TransformedIterator, SharesTheInnerIteratorAndStopsWithIt) {
  auto inner = std::make_shared<Chunks>(3);
  auto count = std::make_shared<CountInState>();
  TransformedIterator wrapped(inner, count, nullptr);
  EXPECT_EQ(wrapped.next()->getValueColumn<uint32_t>("x")->value(0), 0u);
  // Taking chunk 1 directly from the inner iterator makes the wrapper go on with 2, which shows
  // that it neither copies the inner iterator nor reads ahead.
  EXPECT_EQ(inner->next()->getValueColumn<uint32_t>("x")->value(0), 1u);
  EXPECT_EQ(wrapped.next()->getValueColumn<uint32_t>("x")->value(0), 2u);
  EXPECT_FALSE(wrapped.next());
  // The next() that found no chunk did not run the transformation.
  EXPECT_EQ(count->calls, 2u);
  wrapped.restart();
  EXPECT_EQ(inner->restarts, 1u);

  EXPECT_THROW(TransformedIterator(nullptr, count, nullptr),
               std::invalid_argument);
  EXPECT_THROW(TransformedIterator(inner, nullptr, nullptr),
               std::invalid_argument);
}

}  // namespace
}  // namespace velmora::data

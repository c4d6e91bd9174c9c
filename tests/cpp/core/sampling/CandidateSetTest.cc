#include <velmora/core/sampling/CandidateSet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velmora::tovel {
namespace {

using Ids = std::vector<uint32_t>;

Ids presentMembers(const CandidateSet& set) {
  Ids ids;
  for (uint32_t id : set.order()) {
    if (set.present(id)) {
      ids.push_back(id);
    }
  }
  return ids;
}

// One set through queries of a table's life: members keep their first
// insertion order, repeats and taken members still count once, ids past the
// dimension are kept too, and nothing of one query (including members that
// share a word with the next query's) leaks into the next.
TEST(CandidateSet, EachQueryStartsEmptyAndKeepsInsertionOrder) {
  CandidateSet set;
  set.reset(130);
  for (uint32_t id : {64u, 3u, 129u, 3u, 70u, 500u, 64u, 500u, 0u}) {
    set.insert(id);
  }
  EXPECT_EQ(set.order(), (Ids{64, 3, 129, 70, 500, 0}));
  set.erase(3);
  set.erase(500);
  set.erase(77);  // not a member: nothing changes
  set.insert(3);  // taken stays taken
  EXPECT_EQ(set.size(), 6u);
  EXPECT_EQ(presentMembers(set), (Ids{64, 129, 70, 0}));
  EXPECT_FALSE(set.present(77));

  set.reset(130);
  EXPECT_EQ(set.size(), 0u);
  for (uint32_t id : {0u, 3u, 65u, 129u, 500u}) {
    EXPECT_FALSE(set.present(id)) << id;
  }
  for (uint32_t id : {1u, 3u, 500u, 71u}) {
    set.insert(id);
  }
  EXPECT_EQ(presentMembers(set), (Ids{1, 3, 500, 71}));

  // A larger dimension takes ids it used to keep aside.
  set.reset(1000);
  set.insert(500);
  set.insert(999);
  set.insert(1000);
  EXPECT_EQ(presentMembers(set), (Ids{500, 999, 1000}));
  set.reset(10);
  EXPECT_FALSE(set.present(500));
  EXPECT_FALSE(set.present(1000));
}

}  // namespace
}  // namespace velmora::tovel

/*
 * Checks that a vocabulary numbers strings densely from 0, respects its optional maximum, stays
 * consistent under parallel additions and survives saving. Two saved forms are covered: an archive
 * tree and a binary stream. The helpers write and read the binary form, either as two shared
 * pointers in one archive or as a bare object. The damage tests edit bytes at fixed distances from
 * the end, so they depend on the order in which the fields are written.
 */
#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/ThreadSafeVocabulary.h>

#include <core/MessageCases.h>

#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>

#include <omp.h>

#include <sstream>
#include <string>
#include <vector>

namespace velmora::dataset {
namespace {

using tovel::testing::expectMessages;
using Map = std::unordered_map<std::string, uint32_t>;

// Both pointers go through one archive, which is what lets it notice that they share an object.
// The inner scope destroys the archive before the stream is read, so anything written on
// destruction is included.
std::string writeBytes(const std::shared_ptr<ThreadSafeVocabulary>& first,
                       const std::shared_ptr<ThreadSafeVocabulary>& second) {
  std::ostringstream out(std::ios::binary);
  {
    ar::BinaryOutputArchive archive(out);
    archive(first, second);
  }
  return out.str();
}

// Writes the object rather than a pointer to it, so the bytes end with the vocabulary's own last
// fields. The byte edits below count back from there.
std::string writeOne(const std::shared_ptr<ThreadSafeVocabulary>& vocab) {
  std::ostringstream out(std::ios::binary);
  {
    ar::BinaryOutputArchive archive(out);
    archive(*vocab);
  }
  return out.str();
}

// Loads into an empty vocabulary without a maximum, so whatever the result holds came from the
// bytes.
ThreadSafeVocabularyPtr readOne(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  ar::BinaryInputArchive archive(in);
  auto vocab = std::make_shared<ThreadSafeVocabulary>();
  archive(*vocab);
  return vocab;
}

std::pair<ThreadSafeVocabularyPtr, ThreadSafeVocabularyPtr> readBytes(
    const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  ar::BinaryInputArchive archive(in);
  std::pair<ThreadSafeVocabularyPtr, ThreadSafeVocabularyPtr> loaded;
  archive(loaded.first, loaded.second);
  return loaded;
}

TEST(ThreadSafeVocabularyTest, UidsStringsAndLimits) {
  ThreadSafeVocabulary open;
  std::vector<uint32_t> uids;
  for (const char* s : {"a", "b", "a", "c"}) uids.push_back(open.getUid(s));
  // A repeated string gets its first uid back and uses up no number, so c becomes 2.
  EXPECT_EQ(uids, (std::vector<uint32_t>{0, 1, 0, 2}));
  EXPECT_EQ(open.getString(1), "b");
  EXPECT_EQ(open.getString(7), "[UNSEEN CLASS]");
  EXPECT_EQ(open.size(), 3u);

  ThreadSafeVocabulary two(2);
  EXPECT_EQ(two.getUid("x"), 0u);
  EXPECT_EQ(two.getUid("y"), 1u);
  // A full vocabulary still resolves the strings it knows.
  EXPECT_EQ(two.getUid("x"), 0u);
  ThreadSafeVocabulary three(3);
  three.getUid("x");
  // Uid 2 is below the maximum but has no string yet, so it gives the placeholder. Uid 3 is
  // refused further down.
  EXPECT_EQ(three.getString(2), "[UNSEEN CLASS]");
  // A maximum of 0 means no strings at all, not an absent limit.
  ThreadSafeVocabulary none(0);

  expectMessages<std::invalid_argument>({
      {[&] { two.getUid("z"); },
       "[ThreadSafeVocabulary] Seeing a new string 'z' after seeing "
       "max_vocab_size strings."},
      {[&] { none.getUid("a"); },
       "[ThreadSafeVocabulary] Seeing a new string 'a' after seeing "
       "max_vocab_size strings."},
      {[&] { three.getString(3); },
       "[ThreadSafeVocabulary] getString() is called with an invalid uid '3'; "
       "uid >= max_vocab_size (3)."},
      {[] {
         ThreadSafeVocabulary(Map{{"a", 0}, {"b", 1}, {"c", 2}}, 2);
       },
       "[ThreadSafeVocabulary] Constructed with a vocabulary with more "
       "elements (3) than max_vocab_size (2)"},
      {[] {
         ThreadSafeVocabulary(Map{{"a", 0}, {"b", 1}, {"c", 3}}, std::nullopt);
       },
       "[ThreadSafeVocabulary] The provided string_to_uid_map contains a uid "
       "out of the valid range. Provided uid: 3 but expected a uid in the "
       "range 0 to 3 - 1"},
  });
  // Two strings on one uid leave another uid without a string.
  EXPECT_THROW(ThreadSafeVocabulary(Map{{"a", 0}, {"b", 0}}, std::nullopt),
               std::invalid_argument);
  // As many entries as the maximum is still allowed.
  EXPECT_NO_THROW(ThreadSafeVocabulary(Map{{"a", 0}, {"b", 1}, {"c", 2}}, 3));
}

TEST(ThreadSafeVocabularyTest, ParallelAdditionsGiveOneUidEach) {
  // The second maximum equals the number of distinct strings, so giving any string two uids would
  // also exceed it.
  for (std::optional<uint32_t> max :
       {std::optional<uint32_t>(), std::optional<uint32_t>(500)}) {
    ThreadSafeVocabulary vocab(max);
    // Sized before the parallel region, and each t writes to its own row, so the threads share
    // nothing but the vocabulary.
    std::vector<std::vector<uint32_t>> seen(8, std::vector<uint32_t>(500));
#pragma omp parallel for num_threads(8)
    for (int t = 0; t < 8; t++) {
      for (int i = 0; i < 500; i++) {
        // 7 and 500 have no common factor, so each t visits all 500 strings once. The offset makes
        // them start apart: t = 0 begins at s0, t = 1 at s13.
        int s = (i * 7 + t * 13) % 500;
        seen[t][s] = vocab.getUid("s" + std::to_string(s));
      }
    }
    EXPECT_EQ(vocab.size(), 500u);
    std::vector<bool> used(500, false);
    for (int s = 0; s < 500; s++) {
      for (int t = 1; t < 8; t++) EXPECT_EQ(seen[t][s], seen[0][s]);
      EXPECT_EQ(vocab.getString(seen[0][s]), "s" + std::to_string(s));
      used[seen[0][s]] = true;
    }
    // 500 strings that mark 500 different slots prove that no two share a uid and that none is
    // skipped.
    EXPECT_EQ(std::count(used.begin(), used.end(), true), 500);
  }
}

TEST(ThreadSafeVocabularyTest, SavedFormsRoundTrip) {
  auto vocab = std::make_shared<ThreadSafeVocabulary>(5);
  for (const char* s : {"x", "y", "z"}) vocab->getUid(s);
  auto open = std::make_shared<ThreadSafeVocabulary>();

  auto tree = vocab->toArchive();
  EXPECT_EQ(tree->getAs<uint64_t>("max_vocab_size"), 5u);
  // A missing maximum is saved by leaving the key out, not by a special number.
  EXPECT_FALSE(open->toArchive()->contains("max_vocab_size"));
  for (const auto& original : {vocab, open}) {
    auto loaded = ThreadSafeVocabulary::fromArchive(*original->toArchive());
    EXPECT_EQ(loaded->maxSize(), original->maxSize());
    EXPECT_EQ(loaded->size(), original->size());
    for (uint32_t uid = 0; uid < original->size(); uid++) {
      EXPECT_EQ(loaded->getString(uid), original->getString(uid));
    }
    // A new string continues the numbering after loading: uid 3 for the copy of vocab, 0 for the
    // copy of open. The originals are not touched.
    EXPECT_EQ(loaded->getUid("new"), original->size());
  }

  // Shared by two owners: written once, shared again after loading.
  const std::string bytes = writeBytes(vocab, vocab);
  auto [first, second] = readBytes(bytes);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->getExistingUid("z"), 2u);
  EXPECT_EQ(first->maxSize(), std::optional<uint32_t>(5));
  // Every proper prefix must fail, from no bytes at all to all but the last one.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    EXPECT_ANY_THROW(readBytes(bytes.substr(0, cut)));
  }
  for (size_t at = 0; at < bytes.size(); at++) {  // load or raise
    std::string damaged = bytes;
    damaged[at] = '\xFF';
    try {
      readBytes(damaged);
    } catch (const std::exception&) {
    }
  }
  // An absent maximum is the single byte 1 at the end.
  EXPECT_EQ(writeOne(open).back(), '\x01');

  // A count that is not the number of entries is refused.
  std::string bad = writeOne(vocab);
  // With three entries in vocab, this is the low byte of the 4-byte count, nine bytes before the
  // end.
  const size_t count_at = bad.size() - 4 - 1 - 4;  // count, flag, maximum
  // Stops the test if the layout differs, before the edit hits some other field.
  ASSERT_EQ(bad[count_at], 3);
  bad[count_at] = 4;
  EXPECT_THROW(readOne(bad), std::invalid_argument);
  // Any nonzero flag byte reads as set, as 1 does, never as an invalid bool.
  std::string flag_one = writeOne(vocab);
  // The flag sits just before the 4-byte maximum. Set to 1 it marks the maximum as absent.
  flag_one[flag_one.size() - 5] = 1;
  std::string flag_two = flag_one;
  flag_two[flag_two.size() - 5] = 2;
  // The inputs differ in their flag byte, so the loaded vocabularies are compared by writing them
  // out again.
  EXPECT_EQ(writeOne(readOne(flag_two)), writeOne(readOne(flag_one)));
}

}  // namespace
}  // namespace velmora::dataset

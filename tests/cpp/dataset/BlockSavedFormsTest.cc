/*
 * Pins the bytes that blocks and featurizers are saved as behind polymorphic pointers, and checks
 * that what is read back encodes rows like the original. The byte tests join the framing of a
 * class's first appearance with a payload written out in hex. The other tests save AllBlocks,
 * whose two lists share their parts, after featurizing some rows so that the learned state is
 * saved too. Featurizing changes that state, so a loaded featurizer and its original stay
 * comparable only while both get the same rows in the same order.
 */
#include <velmora/dataset/BlockList.h>
#include <velmora/dataset/TabularFeaturizer.h>
#include <velmora/dataset/blocks/CategoricalBlock.h>
#include <velmora/dataset/blocks/DateBlock.h>
#include <velmora/dataset/blocks/DenseArrayBlock.h>
#include <velmora/dataset/blocks/MachBlock.h>
#include <velmora/dataset/blocks/MetadataCategoricalBlock.h>
#include <velmora/dataset/blocks/RegressionCategoricalBlock.h>
#include <velmora/dataset/blocks/SequenceBlock.h>
#include <velmora/dataset/blocks/StringLookupCategoricalBlock.h>
#include <velmora/dataset/blocks/TabularHashFeatures.h>
#include <velmora/dataset/blocks/UserItemHistoryBlock.h>

#include <dataset/BlockRows.h>
#include <support/PointerStreams.h>
#include <support/VectorContents.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace velmora::dataset {
namespace {

using testing::bytes;
using testing::firstAppearance;
using velmora::testing::readPointer;
using velmora::testing::writePointer;

// The class name as it stands in the stream, namespace included; the expected bytes of several
// tests depend on it.
const std::string kNumerical = "velmora::dataset::NumericalCategoricalBlock";

TEST(BlockSavedFormTest, BlockPayloads) {
  // The block is the first class and the first object in its stream, hence id 1 for both in the
  // framing.
  EXPECT_EQ(writePointer<Block>(
                std::make_shared<NumericalCategoricalBlock>(2u, 5)),
            firstAppearance(1, kNumerical, 1) +
                bytes("05 00 00 00 00 02 00 00 00 01 01 00"));
  // Through either interface, the same bytes and the same block back.
  auto numerical = std::make_shared<NumericalCategoricalBlock>(2u, 5, ';');
  const std::string through_base = writePointer<CategoricalBlock>(numerical);
  EXPECT_EQ(through_base, writePointer<Block>(numerical));
  // The cast to the concrete class shows that reading through the interface restores the derived
  // type, and the delimiter that it kept its settings.
  auto read_back = std::dynamic_pointer_cast<NumericalCategoricalBlock>(
      readPointer<CategoricalBlock>(through_base));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->delimiter(), ';');
  EXPECT_EQ(writePointer<Block>(std::make_shared<DateBlock>(4u)),
            firstAppearance(1, "velmora::dataset::DateBlock", 1) +
                bytes("00 04 00 00 00 01"));
  EXPECT_EQ(
      writePointer<Block>(std::make_shared<SequenceBlock>(
          ColumnIdentifier(std::string("s")), ';', 7)),
      firstAppearance(1, "velmora::dataset::SequenceBlock", 1) +
          bytes("01 00 01 00 00 00 00 00 00 00 73 3B 07 00 00 00"));

  // Numeric spec a (column 1, range 0..10, 10 bins of 1), no pairgrams.
  auto hash = std::make_shared<TabularHashFeatures>(
      std::vector<TabularColumnSpec>{
          TabularColumnSpec::numeric(ColumnIdentifier(1u), 0, 10, 10)},
      100, false);
  std::string form = writePointer<Block>(hash);
  // Dropping the framing, whose length follows from the class name, leaves the payload alone to
  // compare.
  std::string payload =
      form.substr(firstAppearance(1, "velmora::dataset::TabularHashFeatures", 1)
                      .size());
  // The doubles are copied as they lie in memory: the two range ends as one piece of 16 bytes, the
  // bin width later as 8 bytes of its own.
  double range[3] = {0, 10, 1};
  std::string expected = bytes("01 00 00 00 00 00 00 00 00 01 00 00 00 01") +
                         bytes("00 00 00 00 00");
  expected += std::string(reinterpret_cast<char*>(range), 16);
  expected += bytes("00 0A 00 00 00 00");
  expected += std::string(reinterpret_cast<char*>(range + 2), 8);
  // The payload is compared in two parts, the expected start and the last 5 bytes. The 4 bytes
  // between them count towards the size, but their value isn't pinned.
  ASSERT_EQ(payload.size(), expected.size() + 4 + 5);
  EXPECT_EQ(payload.substr(0, expected.size()), expected);
  EXPECT_EQ(payload.substr(payload.size() - 5), bytes("64 00 00 00 00"));
}

TEST(BlockSavedFormTest, FeaturizerBytes) {
  auto block = std::make_shared<NumericalCategoricalBlock>(0u, 10);
  auto featurizer = std::make_shared<TabularFeaturizer>(
      std::vector<BlockList>{BlockList({block})}, true, ',', true);
  // Ids are handed out in order of first appearance: the featurizer takes 1, the block inside its
  // list 2 and the augmentation 3, for types and objects alike.
  const std::string list = bytes(
      "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00") +
      firstAppearance(2, kNumerical, 2) +
      bytes("0A 00 00 00 00 00 00 00 00 01 01 00 00 01 00 00 00 0A 00 00 00 "
            "01");
  const std::string augmentation =
      firstAppearance(3, "velmora::dataset::NoOpAugmentation", 3);
  EXPECT_EQ(writePointer<Featurizer>(featurizer),
            firstAppearance(1, "velmora::dataset::TabularFeaturizer", 1) +
                bytes("01 2C 01 01 01 00 00 00") + list + augmentation);

  // Behind a pointer of its own class: the type word 0x40000000, no name.
  std::string own = writePointer<TabularFeaturizer>(featurizer);
  EXPECT_EQ(own.substr(0, 8), bytes("00 00 00 40 01 00 00 80"));

  // Reading a header changes the saved form. The text has five columns, and the form written
  // afterwards must survive a load and a second save byte for byte.
  featurizer->processHeader("a,b,c,d,e");
  std::string after_header = writePointer<Featurizer>(featurizer);
  EXPECT_NE(after_header.find(bytes("01 2C 01 00 05 00 00 00 01 00 00 00")),
            std::string::npos);
  auto loaded = std::dynamic_pointer_cast<TabularFeaturizer>(
      readPointer<Featurizer>(after_header));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(writePointer<Featurizer>(loaded), after_header);

  // The block alone has dimension 10; the second argument of BlockList replaces that with 100000
  // as the dimension of the list.
  TabularFeaturizer hashed({BlockList({block}, 100000)});
  EXPECT_EQ(hashed.getDimensions(), (std::vector<uint32_t>{100000}));
  std::string hashed_form =
      writePointer<Featurizer>(std::make_shared<TabularFeaturizer>(hashed));
  EXPECT_NE(hashed_form.find(bytes("A0 86 01 00 00 A0 86 01 00") +
                             firstAppearance(3, "velmora::dataset::NoOpAugmentation", 3)),
            std::string::npos);
}

// Every block over one CSV row of 11 columns; shared vocabulary, metadata,
// MACH index and history collection across the two lists.
struct AllBlocks {
  AllBlocks() {
    // The cap of 100 leaves room for the names that the rows bring into column 1: cat, dog, dog2
    // and dog3.
    vocabulary = std::make_shared<ThreadSafeVocabulary>(100);
    std::unordered_map<std::string, TovelVector> vectors;
    // The table serves both the metadata block on column 2, where "k" occurs, and a history block
    // on column 10, where "i1" occurs. One vector is sparse and one dense, so both kinds pass
    // through the saved form; "x", "i2" and "i3" have no entry.
    vectors["k"] = TovelVector::makeSparseVector({1, 3}, {0.5f, 1.5f});
    vectors["i1"] = TovelVector::makeDenseVector({0.25f, 0.75f, 1.0f, 2.0f});
    metadata = std::make_shared<PreprocessedVectors>(std::move(vectors), 4);
    index = std::make_shared<mach::MachIndex>(64, 2, 10);
    collection = std::make_shared<ItemHistoryCollection>();
    std::vector<TabularColumnSpec> specs = {
        TabularColumnSpec::numeric(ColumnIdentifier(7u), 0, 10, 5),
        TabularColumnSpec::categorical(ColumnIdentifier(8u))};
    // The round-trip test picks blocks by their position in these two lists, so a block added or
    // moved here shifts the indexes used there.
    std::vector<BlockPtr> first = {
        std::make_shared<NumericalCategoricalBlock>(0u, 10),
        std::make_shared<StringLookupCategoricalBlock>(1u, vocabulary),
        std::make_shared<MetadataCategoricalBlock>(2u, metadata),
        std::make_shared<RegressionCategoricalBlock>(3u, 10, std::nullopt, 0,
                                                     100, 10, 10, 1.0f, 1),
        std::make_shared<mach::MachBlock>(4u, index),
        std::make_shared<DateBlock>(5u),
        std::make_shared<SequenceBlock>(6u, ';', 1000),
        std::make_shared<TabularHashFeatures>(specs, 5000, true),
        std::make_shared<DenseArrayBlock>(7u, 1),
        std::make_shared<UserItemHistoryBlock>(9u, 10u, 5u, collection, 3,
                                               777, true, false, ';', 0)};
    // The blocks here are new objects around the shared parts, except the last: first[5] puts the
    // very same DateBlock into both lists.
    std::vector<BlockPtr> second = {
        std::make_shared<StringLookupCategoricalBlock>(1u, vocabulary, ';',
                                                       true),
        std::make_shared<mach::MachBlock>(4u, index),
        std::make_shared<UserItemHistoryBlock>(9u, 10u, 5u, collection, 2, 1,
                                               false, true, ';', 0, metadata),
        first[5]};
    featurizer = std::make_shared<TabularFeaturizer>(
        std::vector<BlockList>{BlockList(first), BlockList(second, 1 << 20)},
        false, ',', false);
  }

  ThreadSafeVocabularyPtr vocabulary;
  PreprocessedVectorsPtr metadata;
  std::shared_ptr<mach::MachIndex> index;
  // Kept so that a test can tell the original collection from the one a loaded featurizer holds.
  ItemHistoryCollectionPtr collection;
  std::shared_ptr<TabularFeaturizer> featurizer;
};

// Three rows with edge cases among them: a date before 1970, an empty sequence, an empty category
// and a number at the low end of its range. The user chooses whose history grows, and a new suffix
// turns "dog" into a name the vocabulary has not met.
LineBatch rows(const std::string& user, const std::string& suffix) {
  return {"3,cat,k,35,1,2024-03-01,a;b,4.5,red," + user + ",i1;i2",
          "9,dog" + suffix + ",x,71.5,7,1969-12-31,b,11,blue," + user + ",i1",
          "0,cat,k,0,1,2023-12-31,,0.2,," + user + ",i3"};
}

// Featurizes the lines and copies the result into nested vectors that compare with ==: one entry
// per block list, in it one pair of ids and values per row. The call also adds to the history and
// the vocabulary, so running it twice on the same lines need not give the same result.
std::vector<std::vector<std::pair<std::vector<uint32_t>, std::vector<float>>>>
contents(TabularFeaturizer& featurizer, const LineBatch& lines) {
  std::vector<std::vector<std::pair<std::vector<uint32_t>, std::vector<float>>>>
      out;
  for (auto& batch : featurizer.featurize(lines)) {
    out.emplace_back();
    for (uint32_t i = 0; i < batch.batchSize(); i++) {
      out.back().emplace_back(velmora::testing::ids(batch[i]),
                              velmora::testing::values(batch[i]));
    }
  }
  return out;
}

// Gives null when the stream holds some other featurizer, and lets exceptions from reading pass
// through.
std::shared_ptr<TabularFeaturizer> load(const std::string& form) {
  return std::dynamic_pointer_cast<TabularFeaturizer>(
      readPointer<Featurizer>(form));
}

TEST(BlockSavedFormTest, EveryBlockRoundTripsAndSharesItsParts) {
  AllBlocks all;
  contents(*all.featurizer, rows("u1", ""));  // history and vocabulary grow
  const std::string form = writePointer<Featurizer>(all.featurizer);
  auto loaded = load(form);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->getDimensions(), all.featurizer->getDimensions());
  // Both featurizers start from the saved state and then see the same three batches. User u1
  // already has a history from before the save and u2 has none; "dog2" and "dog3" are new names
  // that both vocabularies must number alike.
  for (const auto& [user, suffix] :
       std::vector<std::pair<std::string, std::string>>{
           {"u1", "2"}, {"u2", ""}, {"u1", "3"}}) {
    EXPECT_EQ(contents(*loaded, rows(user, suffix)),
              contents(*all.featurizer, rows(user, suffix)));
  }

  const auto& lists = loaded->blockLists();
  auto first = [&](size_t i) { return lists[0].blocks[i]; };
  auto second = [&](size_t i) { return lists[1].blocks[i]; };
  using std::dynamic_pointer_cast;
  // These compare pointers, not contents: a part shared by two blocks before saving must come back
  // as one object. With two equal copies, what one block learned later would be missing from the
  // other.
  EXPECT_EQ(dynamic_pointer_cast<StringLookupCategoricalBlock>(first(1))
                ->vocabulary(),
            dynamic_pointer_cast<StringLookupCategoricalBlock>(second(0))
                ->vocabulary());
  EXPECT_EQ(dynamic_pointer_cast<mach::MachBlock>(first(4))->index(),
            dynamic_pointer_cast<mach::MachBlock>(second(1))->index());
  auto history_a = dynamic_pointer_cast<UserItemHistoryBlock>(first(9));
  auto history_b = dynamic_pointer_cast<UserItemHistoryBlock>(second(2));
  EXPECT_EQ(history_a->itemHistoryCollection(),
            history_b->itemHistoryCollection());
  EXPECT_EQ(dynamic_pointer_cast<MetadataCategoricalBlock>(first(2))
                ->metadata(),
            history_b->itemMetadata());
  // The DateBlock placed in both lists is again a single object.
  EXPECT_EQ(first(5), second(3));
  // Shared within the loaded featurizer, but not with the one it was saved from.
  EXPECT_NE(history_a->itemHistoryCollection(), all.collection);
}

TEST(BlockSavedFormTest, DamagedStreamsRaise) {
  AllBlocks all;
  contents(*all.featurizer, rows("u1", ""));
  const std::string form = writePointer<Featurizer>(all.featurizer);
  // Covers every proper prefix, from the empty stream to the one that lacks just its last byte.
  for (size_t cut = 0; cut < form.size(); cut++) {
    EXPECT_ANY_THROW(load(form.substr(0, cut))) << cut;
  }
  // Damaged bytes load or raise; they never crash or allocate unbounded.
  for (size_t at = 0; at < form.size(); at++) {
    // Each byte is overwritten in turn with four values. A value may equal the byte it replaces,
    // so a successful load is fine; an exception not derived from std::exception would still fail
    // the test.
    for (char value : {'\xFF', '\x7F', '\x01', '\0'}) {
      std::string damaged = form;
      damaged[at] = value;
      try {
        load(damaged);
      } catch (const std::exception&) {
      }
    }
  }

  // Stored fields no block may hold are refused.
  auto patched = [](const std::string& bytes_in, size_t from_end,
                    uint32_t value) {
    // Overwrites four bytes starting from_end bytes before the end, so from_end must be at least
    // 4. With 4 the last four bytes change; with 5 the final byte is left alone.
    std::string out = bytes_in;
    std::memcpy(&out[out.size() - from_end], &value, 4);
    return out;
  };
  auto index = std::make_shared<mach::MachIndex>(64, 2, 10);
  std::string mach_form =
      writePointer<Block>(std::make_shared<mach::MachBlock>(0u, index));
  // The form's length minus its framing is the payload's length, which is also the distance from
  // the end to the payload's first byte. The patch below thus replaces the first four payload
  // bytes.
  size_t dim_at = mach_form.size() -
                  firstAppearance(1, "velmora::dataset::mach::MachBlock", 1)
                      .size();
  // Each stream is valid until patched. The sequence and hash blocks get 0 in place of 9. The
  // dense array begins at the largest 32-bit column, so 2 values instead of 1 would run past it.
  // The MACH block gets 63 although its index was made with 64.
  std::vector<std::string> refused = {
      patched(writePointer<Block>(std::make_shared<SequenceBlock>(0u, ',', 9)),
              4, 0),
      patched(writePointer<Block>(std::make_shared<TabularHashFeatures>(
                  std::vector<TabularColumnSpec>{}, 9, false)),
              5, 0),
      patched(writePointer<Block>(std::make_shared<DenseArrayBlock>(
                  4294967295u, 1)),
              4, 2),
      patched(mach_form, dim_at, 63),
  };
  for (const auto& stream : refused) {
    // Stricter than the loop over damaged bytes: here the load must fail, and with
    // std::invalid_argument.
    EXPECT_THROW(readPointer<Block>(stream), std::invalid_argument);
  }
}

}  // namespace
}  // namespace velmora::dataset

/*
 * Checks how feature vectors are assembled from blocks, and how the rows that feed them are read.
 * The small NumbersBlock defined first turns a cell's text into known features, so expected
 * indices can be worked out by hand. The first tests drive the sparse, hashed and dense vectors
 * directly: a segment is opened, then features are added to it. Later ones go through BlockList,
 * which gives each block its own segment, and then cover saved forms, augmentation and column
 * lookup. Error cases compare the full message, so a change of wording in the library shows up
 * here.
 */
#include <velmora/dataset/Augmentation.h>
#include <velmora/dataset/Block.h>
#include <velmora/dataset/BlockList.h>
#include <velmora/dataset/ColumnarInput.h>
#include <velmora/dataset/SegmentedFeatureVector.h>
#include <velmora/hashing/HashUtils.h>

#include <core/MessageCases.h>
#include <support/PointerStreams.h>
#include <support/VectorContents.h>

#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>

#include <string>
#include <vector>

namespace velmora::dataset {
namespace {

using tovel::testing::expectMessages;

using velmora::testing::ids;
using velmora::testing::values;

// Writes the numbers of its column's text: sparse indices, or dense values.
class NumbersBlock final : public Block {
 public:
  NumbersBlock(std::vector<ColumnIdentifier> columns, uint32_t dim, bool dense)
      : _columns(std::move(columns)), _dim(dim), _dense(dense) {}

  uint32_t featureDim() const override { return _dim; }
  bool isDense() const override { return _dense; }
  // Ignores the index and reports the first column's whole cell, so the block must be built with
  // at least one column for this to be called.
  Explanation explainIndex(uint32_t, ColumnarInputSample& row) override {
    return Explanation(_columns[0], row.column(_columns[0]));
  }
  // Features go into the segment that is already open; this method opens none. All the columns
  // share that one segment, in the order they were given. An empty cell adds nothing, which leaves
  // a dense segment short.
  void buildSegment(ColumnarInputSample& row,
                    SegmentedFeatureVector& vector) override {
    for (const auto& column : _columns) {
      std::string text = row.column(column);
      size_t pos = 0;
      while (pos < text.size()) {
        size_t used;
        // std::stoul sets used to the characters it consumed, and the extra 1 added below steps
        // over a single separator. For "1 2", pos goes 0, 2, 4 and the loop ends with 1 and 2
        // read. Text that holds no number raises std::invalid_argument.
        unsigned long n = std::stoul(text.substr(pos), &used);
        if (_dense) {
          vector.addDenseFeatureToSegment(static_cast<float>(n));
        } else {
          vector.addSparseFeatureToSegment(static_cast<uint32_t>(n), 1.0f);
        }
        pos += used + 1;
      }
    }
  }
  // The pointers lead to the block's own identifiers, so a caller can change them in place. They
  // stay valid only while the block lives and _columns is not resized.
  std::vector<ColumnIdentifier*> columnIdentifiers() override {
    std::vector<ColumnIdentifier*> out;
    for (auto& c : _columns) out.push_back(&c);
    return out;
  }

 private:
  std::vector<ColumnIdentifier> _columns;
  uint32_t _dim;
  bool _dense;
};

// The identifier has a name but no number, so it can't be used on a plain row until a header
// supplies the number.
ColumnIdentifier named(const char* name) {
  return ColumnIdentifier(std::string(name));
}

BlockPtr sparse(ColumnIdentifier column, uint32_t dim) {
  return std::make_shared<NumbersBlock>(std::vector<ColumnIdentifier>{column},
                                        dim, false);
}
BlockPtr dense(ColumnIdentifier column, uint32_t dim) {
  return std::make_shared<NumbersBlock>(std::vector<ColumnIdentifier>{column},
                                        dim, true);
}

TEST(SegmentedFeatureVectorTest, SparseSegmentsAreLaidEndToEnd) {
  SegmentedSparseFeatureVector vector(/* store_segment_feature_map= */ true);
  EXPECT_TRUE(vector.empty());
  vector.addFeatureSegment(10);
  vector.addFeatureSegment(5);
  // Opened segments alone don't make a vector non-empty; no feature has been added yet.
  EXPECT_TRUE(vector.empty());
  SegmentedSparseFeatureVector laid(true);
  laid.addFeatureSegment(10);
  laid.addSparseFeatureToSegment(3, 1.0f);
  laid.addFeatureSegment(5);
  // The second segment starts at 10, the dim of the first, so its index 3 lands at 10 + 3 = 13.
  laid.addSparseFeatureToSegment(3, 2.0f);
  laid.addSparseFeatureToSegment(3, 0.5f);
  auto v = laid.toTovelVector();
  // Repeated indices stay as separate entries here, while the index-to-value map below adds them
  // up: 2.0 + 0.5 = 2.5 at 13.
  EXPECT_EQ(ids(v), (std::vector<uint32_t>{3, 13, 13}));
  EXPECT_EQ(laid.getIndexToValueMap().at(13), 2.5f);
  auto map = laid.getSegmentFeatureMap();
  EXPECT_EQ(map.at(3).segment_idx, 0u);
  EXPECT_EQ(map.at(13).segment_idx, 1u);
  // The map gives back the index within the segment, 3, and not the shifted 13.
  EXPECT_EQ(map.at(13).feature_idx, 3u);

  // One vector may hold both kinds as long as each segment keeps to one. The dense values take
  // positions 0 and 1, and the sparse index becomes 2 + 3 = 5.
  SegmentedSparseFeatureVector mixed(false);
  mixed.addFeatureSegment(2);
  mixed.addDenseFeatureToSegment(1.0f);
  mixed.addDenseFeatureToSegment(2.0f);
  mixed.addFeatureSegment(4);
  mixed.addSparseFeatureToSegment(3, 1.0f);
  EXPECT_EQ(ids(mixed.toTovelVector()), (std::vector<uint32_t>{0, 1, 5}));
}

TEST(SegmentedFeatureVectorTest, HashedFormCombinesIndexAndSegment) {
  const uint32_t range = 1000;
  HashedSegmentedFeatureVector vector(true, range);
  vector.addFeatureSegment(7);
  vector.addDenseFeatureToSegment(1.0f);
  vector.addFeatureSegment(7);
  vector.addDenseFeatureToSegment(2.0f);
  vector.addFeatureSegment(7);
  // The hashed form accepts 12345 in a segment of dim 7: the index is hashed with the segment's
  // number and reduced by the range, so dim does not bound it.
  vector.addSparseFeatureToSegment(12345, 3.0f);
  auto v = vector.toTovelVector();
  // Segments count from 1 in the hash. The two dense values are both at position 0 of their
  // segments, and only the segment number, 1 or 2, tells them apart.
  EXPECT_EQ(ids(v),
            (std::vector<uint32_t>{hashing::combineHashes(0, 1) % range,
                                   hashing::combineHashes(0, 2) % range,
                                   hashing::combineHashes(12345, 3) % range}));
  EXPECT_EQ(values(v), (std::vector<float>{1.0f, 2.0f, 3.0f}));
  // The key is the hashed index, and the stored feature_idx is the one passed in before hashing.
  EXPECT_EQ(vector.getSegmentFeatureMap().at(ids(v)[2]).feature_idx, 12345u);

  // A range of 0 means no reduction, so the index is the full combined hash.
  HashedSegmentedFeatureVector unreduced(false, 0);
  unreduced.addFeatureSegment(1);
  unreduced.addSparseFeatureToSegment(5, 1.0f);
  EXPECT_EQ(ids(unreduced.toTovelVector())[0], hashing::combineHashes(5, 1));
}

TEST(SegmentedFeatureVectorTest, DenseFormNeedsCompleteSegments) {
  SegmentedDenseFeatureVector vector(true);
  vector.addFeatureSegment(2);
  vector.addDenseFeatureToSegment(1.0f);
  vector.addDenseFeatureToSegment(2.0f);
  vector.addFeatureSegment(3);
  vector.addDenseFeatureToSegment(3.0f);
  // The first segment fills 0 and 1, so index 2 is the first feature of segment 1.
  EXPECT_EQ(vector.getSegmentFeatureMap().at(2).segment_idx, 1u);
  auto v = vector.toTovelVector();
  EXPECT_TRUE(v.isDense());
  // The last segment has one of its three values, and conversion returns just what was added. A
  // segment's completeness is checked when the next one is opened, as the first case in Messages
  // shows.
  EXPECT_EQ(values(v), (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

// Each vector is first brought to the edge of one rule, so that a single further call breaks it.
// The lambdas capture by reference and some share a vector, so a case must not alter the state a
// later one relies on.
TEST(SegmentedFeatureVectorTest, Messages) {
  SegmentedDenseFeatureVector dense_vector(false);
  dense_vector.addFeatureSegment(2);
  dense_vector.addDenseFeatureToSegment(1.0f);
  SegmentedDenseFeatureVector full(false);
  full.addFeatureSegment(1);
  full.addDenseFeatureToSegment(1.0f);
  SegmentedSparseFeatureVector sparse_vector(false);
  sparse_vector.addFeatureSegment(4);
  // Index 3 is the last one allowed in a segment of dim 4; the failing case uses 4.
  sparse_vector.addSparseFeatureToSegment(3, 1.0f);
  SegmentedSparseFeatureVector sparse_dense(false);
  sparse_dense.addFeatureSegment(1);
  sparse_dense.addDenseFeatureToSegment(1.0f);
  HashedSegmentedFeatureVector hashed_sparse(false, 10);
  hashed_sparse.addFeatureSegment(1);
  hashed_sparse.addSparseFeatureToSegment(1, 1.0f);
  HashedSegmentedFeatureVector hashed_dense(false, 10);
  hashed_dense.addFeatureSegment(1);
  hashed_dense.addDenseFeatureToSegment(1.0f);
  SegmentedSparseFeatureVector huge(false);
  // Leaves room for 15 more: 4294967280 + 16 is 4294967296, one past the largest uint32_t, so
  // adding 0x10 must raise and not wrap to 0.
  huge.addFeatureSegment(0xFFFFFFF0u);

  expectMessages<std::invalid_argument>({
      {[&] { dense_vector.addFeatureSegment(3); },
       "[SegmentedDenseFeatureVector::addFeatureSegment] Adding vector segment "
       "before completing previous segment. Previous segment expected to have "
       "dim = 2 but only 1 dense features were added."},
      {[&] { dense_vector.addSparseFeatureToSegment(0, 1.0f); },
       "[SegmentedDenseFeatureVector::addSparseFeatureToSegment] "
       "SegmentedDenseFeatureVector does not accept sparse features."},
      {[&] { full.addDenseFeatureToSegment(1.0f); },
       "[SegmentedDenseFeatureVector::addDenseFeatureToSegment] Adding 2-th "
       "dense feature to vector segment with dim = 1"},
      {[&] { sparse_vector.addSparseFeatureToSegment(4, 1.0f); },
       "[SegmentedSparseFeatureVector::addSparseFeatureToSegment] Setting "
       "value at index = 4 of vector segment with dim = 4"},
      {[&] { sparse_vector.addDenseFeatureToSegment(1.0f); },
       "[SegmentedSparseFeatureVector::addDenseFeatureToSegment] A block "
       "cannot add both dense and sparse features."},
      {[&] { sparse_dense.addSparseFeatureToSegment(0, 1.0f); },
       "[SegmentedSparseFeatureVector::addSparseFeatureToSegment] A block "
       "cannot add both dense and sparse features."},
      {[&] { sparse_dense.addDenseFeatureToSegment(1.0f); },
       "[SegmentedSparseFeatureVector::addDenseFeatureToSegment] Adding 2-th "
       "dense feature to vector segment with dim = 1"},
      {[&] { hashed_sparse.addDenseFeatureToSegment(1.0f); },
       "[HashedSegmentedFeatureVector::addDenseFeatureToSegment] A block "
       "cannot add both dense and sparse features."},
      {[&] { hashed_dense.addSparseFeatureToSegment(1, 1.0f); },
       "[HashedSegmentedFeatureVector::addSparseFeatureToSegment] A block "
       "cannot add both dense and sparse features."},
      {[&] { sparse_vector.getSegmentFeatureMap(); },
       "[SegmentedFeatureVector::getSegmentFeatureMap] Attempted to get "
       "segment feature map when store_segment_feature_map is false."},
      {[&] { huge.addFeatureSegment(0x10); },
       "[SegmentedSparseFeatureVector::addFeatureSegment] The segments' "
       "dimensions sum past 4294967295."},
  });
  // A failed call leaves the vector as it was.
  EXPECT_EQ(ids(sparse_vector.toTovelVector()), (std::vector<uint32_t>{3}));
}

TEST(BlockListTest, DerivedFieldsAndNamingRules) {
  // With no blocks there is nothing that isn't dense, so are_dense is true and the sums are 0.
  BlockList empty(std::vector<BlockPtr>{});
  EXPECT_TRUE(empty.are_dense);
  EXPECT_EQ(empty.feature_dim, 0u);
  EXPECT_EQ(empty.expected_num_columns, 0u);
  // A dimension passed as the second argument takes the place of the sum of the blocks' dims.
  EXPECT_EQ(BlockList(std::vector<BlockPtr>{}, 77).feature_dim, 77u);

  // One sparse block is enough to make the list not dense. The highest column number is 7, so a
  // row needs 7 + 1 = 8 columns, although only two are read.
  BlockList numbered({sparse(2, 10), dense(7, 5)});
  EXPECT_FALSE(numbered.are_dense);
  EXPECT_EQ(numbered.feature_dim, 15u);
  EXPECT_EQ(numbered.expected_num_columns, 8u);

  BlockList by_name({sparse(named("b"), 10), sparse(named("a"), 5)});
  // Names give no width until a header has been applied.
  EXPECT_EQ(by_name.expected_num_columns, 0u);
  // The header puts "b" at 2 and the last "a" at 3, so the width becomes 3 + 1 = 4.
  by_name.updateColumnNumbers(ColumnNumberMap("a,x,b,a", ','));
  EXPECT_EQ(by_name.expected_num_columns, 4u);  // "a" keeps its last position

  // Here the mix is inside one block, which is reported differently from a mix between two blocks
  // that are each consistent.
  auto mixed_block = std::make_shared<NumbersBlock>(
      std::vector<ColumnIdentifier>{ColumnIdentifier(1), named("x")}, 3, false);
  expectMessages<std::invalid_argument>({
      {[] {
         BlockList({sparse(7, 1), sparse(named("x"), 1)});
       },
       "Blocks must be either all initialized with a column name or all "
       "initialized with a column number."},
      {[&] { BlockList({mixed_block}); },
       "ColumnIdentifiers are inconsistent; some have numbers/names while "
       "others don't."},
      {[] {
         // The total is 4294967295 + 1. The message prints the true sum, so it has to be added up
         // in a type wider than 32 bits.
         BlockList({sparse(0u, 0xFFFFFFFFu), sparse(1, 1)});
       },
       "The blocks' feature dimensions sum to 4294967296, more than the "
       "largest dimension 4294967295."},
  });
  // The identifiers still have their names after the earlier update, so a second header is looked
  // up by name again and fails on the missing "b".
  expectMessages<std::runtime_error>({
      {[&] { by_name.updateColumnNumbers(ColumnNumberMap("a,c", ',')); },
       "Expected a column named 'b' in header but could not find it."},
  });
}

TEST(BlockListTest, BuildsOneSegmentPerBlock) {
  // Column 1 holds two numbers and the others one, so a dense block on column 1 needs dim 2.
  std::vector<std::string> row = {"3", "1 2", "4"};
  RowSampleRef sample(row);

  BlockList dense_list({dense(1, 2), dense(2, 1)});
  EXPECT_EQ(values(dense_list.buildVector(sample, false)->toTovelVector()),
            (std::vector<float>{1.0f, 2.0f, 4.0f}));

  // The short block comes first on purpose: "4" fills one of its two places, and the error is
  // raised when the second block's segment is opened.
  BlockList short_segment({dense(2, 2), dense(1, 2)});
  EXPECT_THROW(short_segment.buildVector(sample, false), std::invalid_argument);

  auto placeholder = std::make_shared<PlaceholderBlock>("price", 10, false,
                                                        ColumnIdentifier(0u));
  // The placeholder adds no features but still takes up its 10 dimensions, so the 3 of the next
  // block lands at 13.
  BlockList with_placeholder({placeholder, sparse(0u, 5)});
  EXPECT_EQ(ids(with_placeholder.buildVector(sample, false)->toTovelVector()),
            (std::vector<uint32_t>{13}));

  // Both blocks are dense, yet giving a range selects the hashed form. Each value sits at position
  // 0 of its segment, hence the pairs (0, 1) and (0, 2).
  BlockList hashed({dense(0u, 1), dense(2, 1)}, 100);
  EXPECT_EQ(ids(hashed.buildVector(sample, false)->toTovelVector()),
            (std::vector<uint32_t>{hashing::combineHashes(0, 1) % 100,
                                   hashing::combineHashes(0, 2) % 100}));
}

TEST(BlockTest, PlaceholderExplainsNothingAndRoundTrips) {
  std::vector<std::string> row = {"1"};
  RowSampleRef sample(row);
  PlaceholderBlock block("price", 10, true, named("cost"));
  expectMessages<std::runtime_error>({
      {[&] { block.explainIndex(0, sample); },
       "price currently does not support RCA."},
  });

  // Held through the base type, so that saving has to record the concrete class and loading has to
  // find it again.
  std::shared_ptr<Block> saved =
      std::make_shared<PlaceholderBlock>("price", 10, true, named("cost"));
  std::string bytes = testing::writePointer(saved);
  // ... name, dim, dense, then the column: number absent (1), name present (0).
  std::string tail = std::string("\x0a\0\0\0\x01\x01\x00", 7) +
                     std::string("\x04\0\0\0\0\0\0\0cost", 12);
  // Guards the subtraction below, which would wrap if bytes were shorter. The pieces of tail are
  // built with explicit lengths because they hold zero bytes, at which a plain C string would end.
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  auto loaded = std::dynamic_pointer_cast<PlaceholderBlock>(
      testing::readPointer<Block>(bytes));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->name(), "price");
  EXPECT_EQ(loaded->featureDim(), 10u);
  EXPECT_TRUE(loaded->isDense());
  EXPECT_FALSE(loaded->column().hasNumber());
  EXPECT_EQ(loaded->column().name(), "cost");
  // The column came back with a name only, so it asks for no width.
  EXPECT_EQ(loaded->expectedNumColumns(), 0u);

  std::shared_ptr<Augmentation> noop = std::make_shared<NoOpAugmentation>();
  std::string name = "velmora::dataset::NoOpAugmentation";
  // With no state to save, the size is just 4 + 8 + 34 + 4 = 50 bytes, the 34 being the length of
  // the name.
  std::string noop_bytes = testing::writePointer(noop);
  // Type id, name, object id: the framing only.
  EXPECT_EQ(noop_bytes.size(), 4 + 8 + name.size() + 4);
  EXPECT_TRUE(std::dynamic_pointer_cast<NoOpAugmentation>(
      testing::readPointer<Augmentation>(noop_bytes)));
}

TEST(BlockTest, NoOpAugmentationGivesOneVectorPerList) {
  std::vector<std::string> row = {"1"};
  RowSampleRef sample(row);
  std::vector<SegmentedFeatureVectorPtr> vectors;
  for (uint32_t i = 0; i < 3; i++) {
    auto v = std::make_shared<SegmentedSparseFeatureVector>(false);
    v->addFeatureSegment(5);
    v->addSparseFeatureToSegment(i, 1.0f);
    vectors.push_back(v);
  }
  NoOpAugmentation noop;
  // The outer list has one entry per input vector, in input order, and each entry holds a single
  // vector. The index i marks which input it came from.
  auto outputs = noop.augment(vectors, sample);
  ASSERT_EQ(outputs.size(), 3u);
  for (uint32_t i = 0; i < 3; i++) {
    ASSERT_EQ(outputs[i].size(), 1u);
    EXPECT_EQ(ids(outputs[i][0]), (std::vector<uint32_t>{i}));
  }
  std::vector<SegmentedFeatureVectorPtr> none;
  EXPECT_TRUE(noop.augment(none, sample).empty());
}

TEST(ColumnarInputTest, RowsBatchesAndHeaders) {
  std::vector<std::string> row = {"a", "b"};
  RowSampleRef sample(row);
  EXPECT_EQ(sample.column(1), "b");
  std::vector<std::string> lines = {"x,y", "1,2,3"};
  // The second line has three fields where two are expected, but building the batch and reading
  // row 0 don't raise; the error comes when row 1 is asked for.
  CsvBatchRef batch(lines, ',', 2);
  EXPECT_EQ(batch.at(0).column(1), "y");
  // Rows wider than the fields held in place.
  std::vector<std::string> wide = {"0,1,2,3,4,5,6,7,8,\"9,x\"", "a,b"};
  // Without an expected width, rows of 10 and 2 fields can share a batch. The quoted last field
  // keeps its comma and loses its quotes.
  CsvBatchRef wide_batch(wide, ',', std::nullopt);
  EXPECT_EQ(wide_batch.at(0).size(), 10u);
  EXPECT_EQ(wide_batch.at(0).column(8), "8");
  EXPECT_EQ(wide_batch.at(0).column(9), "9,x");
  EXPECT_EQ(wide_batch.at(1).column(1), "b");
  // A later batch of this thread reuses the rows: its narrow rows read
  // their own fields.
  std::vector<std::string> narrow = {"p,q", "r"};
  {
    CsvBatchRef first(wide, ',', std::nullopt);
    EXPECT_EQ(first.at(0).column(9), "9,x");
  }
  CsvBatchRef later(narrow, ',', std::nullopt);
  EXPECT_EQ(later.at(0).size(), 2u);
  EXPECT_EQ(later.at(0).column(1), "q");
  EXPECT_EQ(later.at(1).size(), 1u);
  // The row has one field, so column 1 must raise and not return a field left over from the wider
  // batch.
  EXPECT_THROW(later.at(1).column(1), std::invalid_argument);
  MapInputBatch maps = {{{"k", "v"}}};
  MapBatchRef map_batch(maps);
  EXPECT_EQ(map_batch.at(0).column(named("k")), "v");
  // A name missing from a map sample reads as an empty string, not as an error.
  EXPECT_EQ(map_batch.at(0).column(named("missing")), "");
  // Passes although row 1 is malformed, since only the index is compared with the batch's size.
  batch.checkIndex(1);

  expectMessages<std::invalid_argument>({
      {[&] { sample.column(2); },
       "Tried to access 2-th column but this row only has 2 columns:\n \"a\" "
       "\"b\""},
      {[&] { batch.at(1); },
       "Expected 2 columns in each row of the dataset. Found row with 3 "
       "columns: \"1\" \"2\" \"3\""},
      // A failed row stays unparsed and raises again.
      {[&] { batch.at(1); },
       "Expected 2 columns in each row of the dataset. Found row with 3 "
       "columns: \"1\" \"2\" \"3\""},
      {[&] { batch.checkIndex(2); },
       "Attempted to access 2-th sample but this batch only contains 2 "
       "samples."},
  });
  // Plain rows look up by number and map rows by name, so an identifier lacking the one that is
  // needed raises.
  expectMessages<std::runtime_error>({
      {[&] { sample.column(named("a")); },
       "Tried to get missing column number from ColumnIdentifier."},
      {[&] { map_batch.at(0).column(ColumnIdentifier(0u)); },
       "Tried to get missing column name from ColumnIdentifier."},
      {[] { ColumnNumberMap("a,b", ',').at("c"); },
       "Expected a column named 'c' in header but could not find it."},
  });
}

}  // namespace
}  // namespace velmora::dataset

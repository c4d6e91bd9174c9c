/*
 * Checks a dataset held as batches in memory: which batch sizes it accepts, how its elements are
 * reached, and how it is written to and read from bytes. The helpers build batches of given sizes
 * and turn datasets into strings and back, so a test can compare or alter single fields of the
 * saved form. That form starts with the batches and ends with the total length and the batch size,
 * which loading compares with what it read. Tests that need real files use a fixture with a
 * temporary directory.
 */
#include <velmora/core/train/InMemoryDataset.h>

#include <core/MessageCases.h>

#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::dataset {
namespace {

// Numbers the vectors across batches in their first activation: sizes 2 and 1 give 0 and 1, then
// 2. A vector can thus be recognised wherever it ends up.
std::vector<TovelBatch> batchesOfSizes(const std::vector<uint32_t>& sizes) {
  std::vector<TovelBatch> batches;
  float next = 0;
  for (uint32_t size : sizes) {
    std::vector<TovelVector> vectors;
    for (uint32_t i = 0; i < size; i++) {
      vectors.push_back(TovelVector::makeDenseVector({next++, 0.5f}));
    }
    batches.emplace_back(std::move(vectors));
  }
  return batches;
}

std::string bytesOf(const InMemoryDataset& dataset) {
  std::ostringstream out(std::ios::binary);
  dataset.saveStream(out);
  return out.str();
}

std::shared_ptr<InMemoryDataset> fromBytes(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  return InMemoryDataset::loadStream(in);
}

// Overwrites eight bytes in place, in the machine's own byte order. The offset plus 8 must not
// exceed the string's size, as nothing here checks it.
void putU64(std::string& bytes, size_t offset, uint64_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

// Gives each test an empty directory and removes it afterwards. The process id keeps test
// processes running at the same time apart.
class InMemoryDatasetFiles : public testing::Test {
 protected:
  void SetUp() override {
    _dir = std::filesystem::temp_directory_path() /
           ("velmora-dataset-" + std::to_string(::getpid()));
    std::filesystem::create_directories(_dir);
  }
  void TearDown() override { std::filesystem::remove_all(_dir); }
  std::string path(const std::string& name) const { return _dir / name; }

 private:
  std::filesystem::path _dir;
};

TEST(InMemoryDataset, ConstructorChecksTheShape) {
  // The expected length and batch size are read only for accepted shapes; for the others the error
  // text alone is compared.
  struct Case {
    std::vector<uint32_t> sizes;
    std::string error;  // empty: accepted
    uint64_t len = 0;
    uint64_t batchSize = 0;
  };
  // Several rows break more than one rule and so fix the order of checks: sizes 4, 4, 5, 0 must
  // report the unequal middle batch, not the empty last one.
  const std::vector<Case> cases = {
      {{4, 4, 2}, "", 10, 4},
      {{4, 4, 4}, "", 12, 4},
      {{3}, "", 3, 3},
      {{5, 1}, "", 6, 5},
      {{},
       "Must pass in at least one batch to the dataset constructor but "
       "found 0."},
      {{0, 0}, "The first batch was found to have an invalid length of 0."},
      {{0}, "The first batch was found to have an invalid length of 0."},
      {{4, 3, 4}, "All batches but the last batch must have the same size."},
      {{4, 4, 5, 0}, "All batches but the last batch must have the same size."},
      {{4, 5},
       "The last batch in the dataset is larger than the others, when "
       "it should be equal to or smaller than them in length."},
      {{4, 0}, "The last batch was found to have an invalid length of 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sizes));
    if (c.error.empty()) {
      InMemoryDataset dataset(batchesOfSizes(c.sizes));
      EXPECT_EQ(dataset.numBatches(), c.sizes.size());
      EXPECT_EQ(dataset.len(), c.len);
      EXPECT_EQ(dataset.batchSize(), c.batchSize);
      continue;
    }
    try {
      InMemoryDataset dataset(batchesOfSizes(c.sizes));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(InMemoryDataset, GetIsCheckedAndByReference) {
  InMemoryDataset dataset(batchesOfSizes({2, 1}));
  EXPECT_EQ(dataset.get(1)[0].activations[0], 2);
  // The reference from get points into the dataset, so the write must be visible through the
  // unchecked operator as well.
  dataset.get(0)[1].activations[0] = 42;
  EXPECT_EQ(dataset[0][1].activations[0], 42);
  try {
    dataset.get(2);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Invalid index 2 for a TovelDataset of 2 batches.");
  }
  // The const overload must check its index too.
  const InMemoryDataset& constDataset = dataset;
  EXPECT_THROW(constDataset.get(100), std::out_of_range);
}

TEST(InMemoryDataset, ByteLayout) {
  std::vector<TovelVector> vectors;
  vectors.push_back(TovelVector::makeDenseVector({1, 2, 3}));
  // Built as dense but with length 0. The saved form marks it as sparse, which the expected bytes
  // below spell out.
  vectors.push_back(TovelVector(0, /* is_dense= */ true, false));
  std::vector<TovelBatch> batches;
  batches.emplace_back(std::move(vectors));
  InMemoryDataset dataset(std::move(batches));

  std::string expected;
  // Appends the raw bytes of the value, so the expected string follows the machine's byte order
  // just as the saved form does.
  auto u64 = [&](uint64_t v) {
    expected.append(reinterpret_cast<char*>(&v), 8);
  };
  auto u32 = [&](uint32_t v) {
    expected.append(reinterpret_cast<char*>(&v), 4);
  };
  u64(1);  // batches
  u64(2);  // vectors of the batch
  u32(3);  // dense vector: length, not sparse, no gradients, three floats
  // The length is passed explicitly, as a string built from the literal alone would stop at its
  // first zero byte.
  expected += std::string("\0\0", 2);
  for (float f : {1.0f, 2.0f, 3.0f}) {
    expected.append(reinterpret_cast<char*>(&f), 4);
  }
  u32(0);  // empty vector counts as sparse
  expected += std::string("\x01\0", 2);
  // The empty vector still counts, so the length is 2.
  u64(2);  // len
  u64(2);  // batch size
  EXPECT_EQ(bytesOf(dataset), expected);
}

TEST_F(InMemoryDatasetFiles, SaveAndLoadRoundTrip) {
  std::vector<TovelVector> first;
  // The ids are deliberately not ascending, so a load that sorted them would fail the comparison.
  first.push_back(TovelVector::makeSparseVector({7, 3}, {0.25, -1}));
  first.push_back(TovelVector::makeDenseVectorWithGradients({1, 2}));
  // A nonzero gradient distinguishes saved gradients from ones merely allocated on load.
  first[1].gradients[1] = 9;
  std::vector<TovelVector> second;
  second.push_back(TovelVector::makeDenseVector({5}));
  std::vector<TovelBatch> batches;
  batches.emplace_back(std::move(first));
  batches.emplace_back(std::move(second));
  InMemoryDataset dataset(std::move(batches));

  std::string file = path("data.bin");
  dataset.save(file);
  auto loaded = InMemoryDataset::load(file);
  ASSERT_EQ(loaded->numBatches(), 2u);
  EXPECT_EQ(loaded->len(), 3u);
  EXPECT_EQ(loaded->batchSize(), 2u);
  for (uint64_t b = 0; b < 2; b++) {
    ASSERT_EQ(loaded->get(b).batchSize(), dataset.get(b).batchSize());
    for (size_t v = 0; v < dataset.get(b).batchSize(); v++) {
      const auto& original = dataset.get(b)[v];
      const auto& copy = loaded->get(b)[v];
      // The stream is gone after loading, so each loaded vector must own its memory.
      EXPECT_TRUE(copy.owns_data);
      EXPECT_EQ(copy.toString(), original.toString());
      EXPECT_EQ(copy.hasGradients(), original.hasGradients());
    }
  }
  EXPECT_EQ(loaded->get(0)[1].gradients[1], 9);
  // Saving the loaded dataset must give identical bytes, which also covers fields the comparisons
  // above do not look at.
  EXPECT_EQ(bytesOf(*loaded), bytesOf(dataset));

  // Saving again replaces the file.
  InMemoryDataset(batchesOfSizes({1})).save(file);
  EXPECT_EQ(InMemoryDataset::load(file)->len(), 1u);
}

TEST_F(InMemoryDatasetFiles, UnopenablePaths) {
  // SetUp creates only the top directory, so this path has no parent, and neither reading nor
  // writing may create one.
  std::string missing = path("missing/data.bin");
  try {
    InMemoryDataset::load(missing);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "Unable to open input file '" + missing + "'");
  }
  InMemoryDataset dataset(batchesOfSizes({1}));
  try {
    dataset.save(missing);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "Unable to open output file '" + missing + "'");
  }
}

TEST(InMemoryDataset, LoadingChecksTheStoredShape) {
  // No batch at all, stored length 7 and batch size 2.
  std::string no_batch(24, '\0');
  putU64(no_batch, 8, 7);
  putU64(no_batch, 16, 2);
  // Stored length and batch size that disagree with the batches.
  std::string good = bytesOf(InMemoryDataset(batchesOfSizes({2, 1})));
  std::string wrong_len = good;
  // The last 16 bytes are the length and then the batch size. Sizes 2 and 1 store 3 and 2, so
  // writing 4 here and 3 below makes exactly one of them wrong in each string.
  putU64(wrong_len, good.size() - 16, 4);
  std::string wrong_size = good;
  putU64(wrong_size, good.size() - 8, 3);
  // Batches emptied by a conversion that took their vectors are not saved.
  InMemoryDataset emptied(batchesOfSizes({2, 1}));
  for (auto& batch : emptied) {
    batch.vectors().clear();
  }

  tovel::testing::expectMessages<std::invalid_argument>({
      {[&] { fromBytes(no_batch); },
       "Must pass in at least one batch to the dataset constructor but found "
       "0."},
      {[&] { fromBytes(wrong_len); },
       "The stored length 4 and batch size 2 disagree with the stored batches "
       "(3 vectors in batches of 2)."},
      {[&] { fromBytes(wrong_size); },
       "The stored length 3 and batch size 3 disagree with the stored batches "
       "(3 vectors in batches of 2)."},
      {[&] { bytesOf(emptied); },
       "Cannot save a dataset whose batches were taken over by a tensor "
       "conversion."},
  });
}

TEST(InMemoryDataset, DamagedBytesAreRefused) {
  std::string bytes = bytesOf(InMemoryDataset(batchesOfSizes({2, 1})));
  // Cut anywhere: a read error, never a partial dataset.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    EXPECT_ANY_THROW(fromBytes(bytes.substr(0, cut))) << cut;
  }
  // Counts beyond what the stream holds fail before anything is allocated.
  std::string hugeBatches = bytes;
  putU64(hugeBatches, 0, uint64_t{1} << 62);
  EXPECT_ANY_THROW(fromBytes(hugeBatches));
  std::string hugeVectors = bytes;
  // Offset 8 holds the vector count of the first batch, right after the batch count.
  putU64(hugeVectors, 8, ~uint64_t{0});
  EXPECT_ANY_THROW(fromBytes(hugeVectors));
  // The untouched bytes still load, so the failures above come from the changes and not from the
  // base data.
  EXPECT_EQ(fromBytes(bytes)->len(), 3u);
}

}  // namespace
}  // namespace velmora::dataset

/*
 * Builds LSH indexes over rows of random weights and checks which neuron ids a query picks, how a
 * build fills the hash tables, and what saving and loading keep or refuse. A query takes its ids
 * from labels first, then from the buckets the input hashes to, then from a fixed random order of
 * all neurons until the count is reached. Several tests isolate one of these sources. Results
 * depend on the global seed, so it is set before an index is made wherever recall or exact ids are
 * checked.
 */
#include "support/PointerStreams.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/TovelVector.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>
#include <velmora/core/sampling/FastSRPSamplingConfig.h>
#include <velmora/core/sampling/LshIndex.h>
#include <velmora/hashing/DWTAHashFunction.h>
#include <velmora/hashing/FastSRP.h>
#include <velmora/hashing/HashUtils.h>
#include <velmora/utils/Random.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <gtest/gtest.h>
#include <omp.h>
#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

namespace velmora::tovel {
namespace {

using Ids = std::vector<uint32_t>;

Ids activeIds(const NeuronIndex& index, const TovelVector& input,
              uint32_t count, const TovelVector* labels = nullptr) {
  return testing::activeIds(index, input, count, labels);
}

std::vector<float> randomWeights(uint32_t rows, uint32_t cols, uint32_t seed) {
  // The cast makes the product a size_t, so large shapes do not overflow 32 bits. Rows lie one
  // after another: row r starts at r * cols.
  std::vector<float> w(static_cast<size_t>(rows) * cols);
  fillNormal(w, seed, 0.0f, 1.0f);
  return w;
}

// Callers set the seed before calling this. The 0.1f asks for tables tuned to about a tenth of the
// neurons being active, and the cast gives tests access to the hash function and table that
// NeuronIndex does not show.
std::shared_ptr<LshIndex> makeIndex(uint32_t dim, uint32_t input_dim) {
  auto config = DWTASamplingConfig::autotune(dim, 0.1f, false);
  return std::dynamic_pointer_cast<LshIndex>(
      config->getNeuronIndex(dim, input_dim));
}

TEST(LshIndex, QueryingARowFindsItsOwnNeuron) {
  setSeed(12);
  const uint32_t dim = 1000;
  const uint32_t input_dim = 64;
  auto index = makeIndex(dim, input_dim);
  auto weights = randomWeights(dim, input_dim, 3);
  index->buildIndex(weights, dim, false);
  uint32_t found = 0;
  for (uint32_t row = 0; row < dim; row++) {
    // The query is the neuron's own weight row, so it hashes to the buckets that row was put in.
    // Row 2, for example, is values 128 to 191.
    std::vector<float> values(weights.begin() + row * input_dim,
                              weights.begin() + (row + 1) * input_dim);
    auto input = TovelVector::makeDenseVector(values);
    auto ids = activeIds(*index, input, 100);
    found += std::find(ids.begin(), ids.end(), row) != ids.end();
    // Candidates and top-up together must fill the count without repeating an id.
    EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), 100u);
  }
  // The top-up alone would hit a given row about once in ten queries (100 of 1000 ids), or about
  // 100 times in all. Reaching 900 therefore needs the tables to work.
  EXPECT_GE(found, 900u);

  // Rebuilding with new hash functions keeps the recall.
  index->buildIndex(weights, dim, true);
  found = 0;
  // Every tenth row makes 100 queries, so 90 hits is the same nine in ten bound as above.
  for (uint32_t row = 0; row < dim; row += 10) {
    std::vector<float> values(weights.begin() + row * input_dim,
                              weights.begin() + (row + 1) * input_dim);
    auto ids = activeIds(*index, TovelVector::makeDenseVector(values), 100);
    found += std::find(ids.begin(), ids.end(), row) != ids.end();
  }
  EXPECT_GE(found, 90u);
}

TEST(LshIndex, RebuildGivesTheSameTablesOnOneThreadOrMany) {
  // 64 buckets for 3000 rows and reservoirs of 4: almost every bucket is
  // sampled past its reservoir, which depends on the order of its rows.
  // Fewer tables than threads, so that the threads share tables.
  setSeed(9);
  // The 6 gives 2^6 = 64 buckets per table, so a bucket gets about 3000 / 64 = 47 rows for its 4
  // places.
  DWTASamplingConfig config(3, 2, 6, 8, 4, std::nullopt);
  auto index =
      std::dynamic_pointer_cast<LshIndex>(config.getNeuronIndex(3000, 32));
  auto weights = randomWeights(3000, 32, 4);
  // The OpenMP thread count outlives this test, so it is kept here and put back after the second
  // build.
  const int max_threads = omp_get_max_threads();
  omp_set_num_threads(1);
  index->buildIndex(weights, 3000, false);
  // Taken before the second build, so that the comparison has the one-thread result to hold
  // against.
  auto data = index->hashTable()->data();
  auto counters = index->hashTable()->counters();
  omp_set_num_threads(8);
  index->buildIndex(weights, 3000, false);
  omp_set_num_threads(max_threads);
  EXPECT_EQ(index->hashTable()->counters(), counters);
  EXPECT_EQ(index->hashTable()->data(), data);
  // Shows that at least one bucket received more than its 4 rows. Without that no sampling would
  // take place, and equal tables would say little about row order.
  EXPECT_GT(*std::max_element(counters.begin(), counters.end()), 4u);
}

TEST(LshIndex, LabelsComeFirstThenCandidatesThenTopUp) {
  setSeed(4);
  auto index = makeIndex(200, 16);
  index->buildIndex(randomWeights(200, 16, 1), 200, false);
  auto input = TovelVector::makeDenseVector(std::vector<float>(16, 0.5f));

  auto labels = TovelVector::makeSparseVector({150, 7, 150}, {1, 1, 1});
  auto ids = activeIds(*index, input, 20, &labels);
  // Duplicate labels are written twice; nothing else repeats.
  EXPECT_EQ(ids[0], 150u);
  EXPECT_EQ(ids[1], 7u);
  EXPECT_EQ(ids[2], 150u);
  // Three of the 20 places went to labels, so 17 distinct ids must remain. Neither label may come
  // back as a candidate or as top-up.
  std::multiset<uint32_t> rest(ids.begin() + 3, ids.end());
  EXPECT_EQ(rest.count(150), 0u);
  EXPECT_EQ(rest.count(7), 0u);
  EXPECT_EQ(std::set<uint32_t>(rest.begin(), rest.end()).size(), 17u);

  // Labels longer than count: only the first count labels.
  auto many = TovelVector::makeSparseVector({9, 8, 7, 6}, {1, 1, 1, 1});
  EXPECT_EQ(activeIds(*index, input, 3, &many),
            (std::vector<uint32_t>{9, 8, 7}));

  // Dense and empty labels are ignored; queries repeat exactly.
  auto dense = TovelVector::makeDenseVector({1.0f, 2.0f});
  TovelVector empty;
  auto plain = activeIds(*index, input, 20);
  // Equality with the unlabelled query also needs queries to leave no state behind, such as a
  // moving start in the random order.
  EXPECT_EQ(activeIds(*index, input, 20, &dense), plain);
  EXPECT_EQ(activeIds(*index, input, 20, &empty), plain);
  EXPECT_EQ(activeIds(*index, input, 20), plain);

  // Ids other than repeated labels are distinct, so 200 neurons cannot fill 201 places. A count
  // equal to the dimension is the largest one accepted.
  EXPECT_THROW(activeIds(*index, input, 201), std::invalid_argument);
  EXPECT_EQ(activeIds(*index, input, 200).size(), 200u);
}

// buildIndex is not called here, so the buckets give no candidates and the top-up fills the whole
// answer.
TEST(LshIndex, EmptyTableGivesAWindowOfTheRandomOrder) {
  setSeed(5);
  auto index = makeIndex(50, 8);
  auto input = TovelVector::makeSparseVector({1, 3}, {1.0f, -1.0f});
  std::vector<uint32_t> hashes(index->hashFn()->getNumTables());
  index->hashFn()->hashSingleSparse(input.active_neurons, input.activations, 2,
                                    hashes.data());
  // The window starts at a place derived from the first table's hash, so it differs between inputs
  // but repeats for the same one. With a start of 40, the 30 ids come from places 40 to 49 and
  // then 0 to 19.
  uint32_t start = hashing::mixStart(hashes[0]) % 50;
  auto ids = activeIds(*index, input, 30);
  for (uint32_t i = 0; i < 30; i++) {
    EXPECT_EQ(ids[i], index->randNeurons()[(start + i) % 50]);
  }
}

TEST(LshIndex, InsertLabelsModeTeachesTheTableMissingLabels) {
  setSeed(6);
  auto index = makeIndex(100, 8);
  index->buildIndex(randomWeights(100, 8, 2), 100, false);
  index->setInsertLabelsWhenNotFound();
  auto input = TovelVector::makeDenseVector(std::vector<float>(8, 0.25f));
  std::vector<uint32_t> hashes(index->hashFn()->getNumTables());
  index->hashFn()->hashSingleDense(input.activations, 8, hashes.data());

  auto labels = TovelVector::makeSparseVector({42}, {1.0f});
  std::unordered_set<uint32_t> before;
  // Read before the labelled query, because that query may itself change the table.
  index->hashTable()->queryBySet(hashes.data(), before);
  auto ids = activeIds(*index, input, 10, &labels);
  EXPECT_EQ(ids[0], 42u);
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), 10u);
  // If the input's buckets already held 42, there was nothing to teach and the check would prove
  // nothing.
  if (!before.count(42)) {
    std::vector<uint32_t> after;
    index->hashTable()->queryByVector(hashes.data(), after);
    EXPECT_NE(std::find(after.begin(), after.end(), 42u), after.end());
  }
}

// queryChunks against one query per chunk: DWTA hashes its chunks together
// (40 chunks: a whole group of 32 and a partial one), another hash function
// and an index that teaches its tables labels go chunk by chunk.
TEST(LshIndex, ChunksChooseWhatOneQueryPerChunkChooses) {
  const uint32_t dim = 1000, chunk = 16, chunks = 40, count = 25;
  // These are makers rather than finished indexes, so that each index is created after the seed is
  // set in the loop.
  auto dwta = [&] { return makeIndex(dim, chunk); };
  auto srp = [&] {
    // The table must have as many tables as the hash function, here 8, and its range of 64 matches
    // 6 sign bits per table.
    auto table = std::make_shared<hashtable::SampledHashTable>(8, 16, 64, 3);
    return std::make_shared<LshIndex>(
        dim, std::make_shared<hashing::FastSRP>(chunk, 6, 8, 0xFFFFFFFFu, 2),
        table);
  };
  auto teaching = [&] {
    auto index = makeIndex(dim, chunk);
    index->setInsertLabelsWhenNotFound();
    return index;
  };
  for (const auto& make : std::vector<std::function<std::shared_ptr<LshIndex>()>>{
           dwta, srp, teaching}) {
    setSeed(21);
    auto index = make();
    index->buildIndex(randomWeights(dim, chunk, 4), dim, false);
    auto input = TovelVector::makeDenseVector(randomWeights(chunks, chunk, 9));
    // Holds 40 * 25 = 1000 ids in chunk order, so chunk 3 owns places 75 to 99.
    TovelVector output(chunks * count, /*is_dense=*/false,
                       /*has_gradients=*/false);
    index->queryChunks(input, output, chunks);
    for (uint32_t i = 0; i < chunks; i++) {
      // Neither pass gives labels, so the teaching index has none to insert between them and both
      // see the same tables.
      Ids expected = activeIds(*index, input.viewChunk(i, chunk), count);
      EXPECT_EQ(Ids(output.active_neurons + i * count,
                    output.active_neurons + (i + 1) * count),
                expected)
          << index->hashFn()->getName() << " chunk " << i;
    }
  }
}

TEST(LshIndex, ArchiveAndBinaryFormsAnswerAlike) {
  setSeed(7);
  auto index = makeIndex(300, 20);
  index->buildIndex(randomWeights(300, 20, 5), 300, false);
  auto input = TovelVector::makeDenseVector(randomWeights(1, 20, 8));
  auto expected = activeIds(*index, input, 30);

  std::stringstream bytes;
  ar::serialize(index->toArchive(), bytes);
  auto tree = ar::deserialize(bytes);
  auto from_archive = NeuronIndex::fromArchive(*tree);
  ASSERT_TRUE(std::dynamic_pointer_cast<LshIndex>(from_archive));
  EXPECT_EQ(activeIds(*from_archive, input, 30), expected);

  std::string stream =
      testing::writePointer(std::shared_ptr<NeuronIndex>(index));
  // The stream carries the registered type names, which need not match the C++ namespace: this one
  // has an extra nn. Changing a registered name would stop earlier streams from loading.
  EXPECT_NE(stream.find("velmora::tovel::nn::LshIndex"), std::string::npos);
  EXPECT_NE(stream.find("velmora::hashing::DWTAHashFunction"),
            std::string::npos);
  auto loaded = testing::readPointer<NeuronIndex>(stream);
  EXPECT_EQ(activeIds(*loaded, input, 30), expected);

  // Unknown index types give nothing; unknown hash functions are refused.
  for (const char* type : {"none", "something"}) {
    // The map holds a type and nothing else, so the type must be judged before the other keys are
    // read.
    auto map = ar::Map::make();
    map->set("type", ar::value<std::string>(type));
    EXPECT_EQ(NeuronIndex::fromArchive(*map), nullptr);
  }
  // A tree read from bytes gives up its arrays to the first reader: each
  // case reads the bytes again.
  const std::string saved = bytes.str();
  auto reread = [&] {
    std::stringstream again(saved);
    return ar::deserialize(again);
  };
  auto fresh = reread();
  auto map = ar::Map::make();
  for (const auto& [key, child] : fresh->map()) {
    if (key != "hash_fn") map->set(key, child);
  }
  auto fn = ar::Map::make();
  fn->set("type", ar::value<std::string>("minhash"));
  map->set("hash_fn", fn);
  // A try block is used because the message matters too. FAIL records a failure and returns, so it
  // is not caught below.
  try {
    NeuronIndex::fromArchive(*map);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported hash function type 'minhash'.");
  }

  // A random order that is not a permutation is refused.
  auto broken = ar::Map::make();
  auto other = reread();
  for (const auto& [key, child] : other->map()) {
    if (key != "rand_neurons") broken->set(key, child);
  }
  // The length of 300 is right, so only a check of the values themselves can notice that id 0
  // repeats.
  broken->set("rand_neurons", ar::value(std::vector<uint32_t>(300, 0)));
  EXPECT_THROW(NeuronIndex::fromArchive(*broken), std::invalid_argument);
}

TEST(LshIndex, DamagedSavedFormsRaise) {
  setSeed(7);
  auto index = makeIndex(300, 20);
  index->buildIndex(randomWeights(300, 20, 5), 300, false);

  // Objects: the index 1, its hash function 2, its hash table 3.
  std::string stream =
      testing::writePointer(std::shared_ptr<NeuronIndex>(index));
  // Points the reference to object 3 at object 2, so the place of the hash table now names a hash
  // function.
  std::string confused = testing::referBack(stream, 3, 2);
  // Makes sure the edit really changed the stream; otherwise the error expected below would be
  // tested on intact bytes.
  ASSERT_NE(confused, stream);
  EXPECT_NE(testing::errorOf([&] {
              testing::readPointer<NeuronIndex>(confused);
            }).find("not of the expected class"),
            std::string::npos);

  std::stringstream bytes;
  ar::serialize(index->toArchive(), bytes);
  auto tree = ar::deserialize(bytes);
  // Each part is replaced by a null node in turn, and the key is printed so that a failure tells
  // which one was accepted.
  for (const char* key : {"hash_fn", "hash_table", "rand_neurons"}) {
    EXPECT_THROW(
        NeuronIndex::fromArchive(*testing::withNode(*tree, key, nullptr)),
        std::runtime_error)
        << key;
  }
}

TEST(LshIndex, SummaryNamesTheHashFunction) {
  // The expected text shows where the arguments go: 2 hashes per table, 3 tables, 2^6 = 64 as
  // range, bins of 8 and 4 permutations. The reservoir size of 5 comes from the table instead.
  auto dwta =
      std::make_shared<hashing::DWTAHashFunction>(10, 2, 3, 6, 8, 4u, 1);
  auto table = std::make_shared<hashtable::SampledHashTable>(3, 5, 64, 1);
  LshIndex index(20, dwta, table);
  std::ostringstream out;
  index.summary(out);
  EXPECT_EQ(out.str(),
            "hash_function=DWTA, permutations= 4, binsize= 8, "
            "hashes_per_table= 2, num_tables=3, range=64, reservoir_size=5");

  auto srp = std::make_shared<hashing::FastSRP>(10, 6, 3, 0xFFFFFFFFu, 1);
  LshIndex other(20, srp, table);
  std::ostringstream out2;
  other.summary(out2);
  EXPECT_EQ(out2.str(),
            "hash_function=FastSRP, num_tables=3, range=64, reservoir_size=5");

  // Retuning always installs a DWTA function and an empty table.
  other.buildIndex(randomWeights(20, 10, 1), 20, false);
  other.autotuneForNewSparsity(20, 10, 0.2f, false);
  EXPECT_EQ(other.hashFn()->getName(), "DWTA");
  EXPECT_EQ(other.hashTable()->maxElement(), 0u);
  // A sparsity of 1.0 would make every neuron active, and retuning refuses it.
  EXPECT_THROW(other.autotuneForNewSparsity(20, 10, 1.0f, false),
               std::invalid_argument);

  // The function hashes for 3 tables but the table has 2, so the constructor refuses the pair.
  EXPECT_THROW(
      LshIndex(20, dwta,
               std::make_shared<hashtable::SampledHashTable>(2, 5, 64, 1)),
      std::invalid_argument);
  // Twenty rows of 10 inputs need 200 weights, so 21 cannot be a full matrix.
  EXPECT_THROW(index.buildIndex(std::vector<float>(21, 0.0f), 20, false),
               std::invalid_argument);
  EXPECT_THROW(index.buildIndex({}, 0, false), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::tovel

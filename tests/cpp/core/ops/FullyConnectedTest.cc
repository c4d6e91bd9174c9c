/*
 * Checks a fully connected op from construction through saving, loading and later changes to its
 * sparsity and hash tables. The tests build small ops and compare their state or the exact text of
 * an exception, so rewording an error message breaks them. Archives mostly pass through a string
 * stream before loading, which tests the serialized form along with the keys. An index that only
 * counts its builds makes the update schedule visible without real hashing. Op names carry a
 * running number, so expected texts take them from name() instead of spelling them out.
 */
#include "core/ops/FcTestUtils.h"

#include <velmora/archive/Archive.h>
#include <velmora/core/Adam.h>
#include <velmora/core/OpLoading.h>
#include <velmora/core/sampling/LshIndex.h>
#include <velmora/core/sampling/RandomSampler.h>
#include <velmora/hashing/DWTAHashFunction.h>
#include <velmora/hashtable/SampledHashTable.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <sstream>
#include <stdexcept>

namespace velmora::tovel {
namespace {

using namespace fctest;

// Skips the three characters of "fc_", so "fc_12" gives 12. What follows the prefix must be a
// number, since std::stoul throws when it finds no digits.
uint32_t nameNumber(const std::string& name) {
  return static_cast<uint32_t>(std::stoul(name.substr(3)));
}

// Counts builds; answers with the first ids.
class CountingIndex final : public NeuronIndex {
 public:
  // Fills each slot with its own position, so an output with len 10 gets ids 0 to 9 whatever the
  // input and labels are. The ids stay inside the layer as long as len does not exceed its
  // dimension.
  void query(const TovelVector&, TovelVector& output,
             const TovelVector*) const final {
    for (uint32_t i = 0; i < output.len; i++) {
      output.active_neurons[i] = i;
    }
  }
  // The flag picks the counter: a build with a new seed counts as a reconstruction, one without as
  // a rebuild. No call raises both, and the expected numbers in the schedule test depend on that.
  void buildIndex(const std::vector<float>&, uint32_t,
                  bool use_new_seed) final {
    (use_new_seed ? reconstructions : rebuilds)++;
  }
  void autotuneForNewSparsity(uint64_t, uint32_t, float, bool) final {}
  void setInsertLabelsWhenNotFound() final { insert_labels = true; }
  void pauseLabelInsertion(bool) final {}
  std::ostream& summary(std::ostream& s) const final { return s << "counting"; }
  ar::ConstArchivePtr toArchive() const final {
    auto map = ar::Map::make();
    map->set("type", ar::value<std::string>("counting"));
    return map;
  }
  // Accepting every dimension lets a layer of any size take this index.
  bool matchesDim(uint64_t) const final { return true; }
  int rebuilds = 0;
  int reconstructions = 0;
  bool insert_labels = false;
};

TEST(FullyConnected, NamesCountUpAndLoadedOpsKeepTheirs) {
  auto a = FullyConnected::make(3, 2, 1.0f, "relu");
  std::stringstream bytes;
  ar::serialize(a->toArchive(false), bytes);
  // The op is loaded between making a and b on purpose. If loading used up a number, b would end
  // up two above a instead of one.
  auto loaded = FullyConnected::fromArchive(*ar::deserialize(bytes));
  auto b = FullyConnected::make(3, 2, 1.0f, "relu");
  EXPECT_EQ(a->name().substr(0, 3), "fc_");
  EXPECT_EQ(loaded->name(), a->name());
  EXPECT_EQ(nameNumber(b->name()), nameNumber(a->name()) + 1);
}

TEST(FullyConnected, RebuildScheduleAndReconstructions) {
  // Many tiny updates: threads would only add start-up cost.
  int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  // The last two arguments are the intervals under test: a rebuild every 4 updates and a
  // reconstruction every 100.
  auto fc =
      FullyConnected::make(100, 8, 0.1f, "softmax", nullptr, true, 4, 100);
  fc->initOptimizer(std::make_shared<AdamFactory>(), false);
  auto index = std::make_shared<CountingIndex>();
  fc->kernel()->setNeuronIndex(index);
  EXPECT_EQ(index->rebuilds, 1);  // built on installation
  // Drops the build made on installation, so that from here on the counter holds only builds
  // caused by updates.
  index->rebuilds = 0;
  for (uint32_t update = 1; update <= 104; update++) {
    fc->updateParameters(0.001f, update);
    // At update 100 both intervals are due, but the reconstruction takes the place of the rebuild.
    // Update 99 therefore expects 99 / 4 = 24, update 100 still 24, and update 104 expects 24 + 4
    // / 4 = 25.
    int expected_rebuilds =
        update < 100 ? static_cast<int>(update / 4) : 24 + (update - 100) / 4;
    ASSERT_EQ(index->rebuilds, expected_rebuilds) << "update " << update;
    ASSERT_EQ(index->reconstructions, update >= 100 ? 1 : 0) << update;
  }
  // Frozen tables are not rebuilt, but the counters still run.
  fc->freezeHashTables(/* insert_labels_if_not_found= */ true);
  EXPECT_TRUE(index->insert_labels);
  // Rebuilds would fall due at updates 108 and 112, and the count has to stay at 25 through both.
  for (uint32_t update = 105; update <= 112; update++) {
    fc->updateParameters(0.001f, update);
  }
  EXPECT_EQ(index->rebuilds, 25);
  fc->unfreezeHashTables();
  // The rebuilds skipped while frozen are not made up for: the first update after unfreezing
  // triggers nothing, and the next rebuild comes at 116, a multiple of 4 again.
  fc->updateParameters(0.001f, 113);
  EXPECT_EQ(index->rebuilds, 25);
  for (uint32_t update = 114; update <= 116; update++) {
    fc->updateParameters(0.001f, update);
  }
  EXPECT_EQ(index->rebuilds, 26);
  omp_set_num_threads(threads);
}

TEST(FullyConnected, AutotuneRehashRebuild) {
  struct Case {
    uint32_t batches, batch_size, rebuild, reconstruct;
  };
  auto fc = FullyConnected::make(10, 2, 1.0f, "relu");
  // The expected reconstruct interval is a quarter of the batches, rounded down but at least 1: 10
  // gives 2 and 3 gives 1. The rebuild interval is a hundredth for 2000 batches and a twentieth
  // for 1000, again at least 1. One op serves all rows, so each call must replace the earlier
  // intervals.
  for (auto c : std::vector<Case>{{10, 32, 1, 2},
                                  {3, 32, 1, 1},
                                  {2000, 100, 20, 500},
                                  {1000, 64, 50, 250}}) {
    fc->autotuneRehashRebuild(c.batches, c.batch_size);
    EXPECT_EQ(fc->rebuildHashTablesInterval(), c.rebuild) << c.batches;
    EXPECT_EQ(fc->reconstructHashFunctionsInterval(), c.reconstruct);
  }
}

TEST(FullyConnected, ShapesAndNonzeros) {
  auto fc = FullyConnected::make(1000, 785, 0.05f, "softmax");
  // With sparsity, 0.05 * 1000 = 50 neurons are active; without it the full dimension counts.
  EXPECT_EQ(fc->nonzeros({}, true), 50u);
  EXPECT_EQ(fc->nonzeros({}, false), 1000u);
  auto x = Input::make(784);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { fc->apply(x); }),
            "Cannot apply FullyConnected op with weight matrix of shape (1000, "
            "785) to input tensor with dim 784.");
  auto y = Input::make(785);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              fc->apply(ComputationList{y, y, y});
            }),
            "Expected FullyConnected op to have one or input.");
  // Two inputs are accepted but only one is kept. The second here has dim 784, which was refused
  // above as a sole input, so its size is not checked against the weights.
  auto comp = fc->apply(ComputationList{y, x});
  EXPECT_EQ(comp->inputs().size(), 1u);
}

TEST(FullyConnected, ArchiveKeysAndRoundTrip) {
  auto fc = FullyConnected::make(20, 6, 0.25f, "tanh", nullptr, false, 7, 9);
  // Asking for the optimizers is not enough to get the key; they must also have been initialized.
  // The next archive shows the reverse case, where they exist but were not asked for.
  auto no_opt = fc->toArchive(true);  // no optimizers yet
  EXPECT_FALSE(no_opt->contains("weight_optimizer"));
  fc->initOptimizer(std::make_shared<AdamFactory>(), false);
  EXPECT_FALSE(fc->toArchive(false)->contains("weight_optimizer"));
  auto archive = fc->toArchive(true);
  // The op was made without a bias, yet "biases" has to be present next to "use_bias".
  for (const char* key :
       {"name", "type", "dim", "input_dim", "sparsity", "activation",
        "use_bias", "weights", "biases", "neuron_index", "index_frozen",
        "disable_sparse_parameter_updates", "rebuild_hash_tables",
        "reconstruct_hash_functions", "weight_optimizer", "bias_optimizer"}) {
    EXPECT_TRUE(archive->contains(key)) << key;
  }
  // The archive holds the printed spelling, not the "tanh" passed to make, so loading has to
  // understand "Tanh" as well.
  EXPECT_EQ(archive->getAs<std::string>("activation"), "Tanh");

  std::stringstream bytes;
  ar::serialize(archive, bytes);
  // loadOp picks the class from the "type" key and returns a general op, hence the cast. A null
  // result would mean that another class was built.
  auto loaded = std::dynamic_pointer_cast<FullyConnected>(
      loadOp(*ar::deserialize(bytes)));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->name(), fc->name());
  EXPECT_EQ(loaded->kernel()->weights(), fc->kernel()->weights());
  EXPECT_EQ(loaded->kernel()->sparseDim(), fc->kernel()->sparseDim());
  EXPECT_FALSE(loaded->kernel()->useBias());
  EXPECT_TRUE(loaded->kernel()->hasOptimizers());
  EXPECT_EQ(loaded->rebuildHashTablesInterval(), 7u);
  EXPECT_EQ(loaded->reconstructHashFunctionsInterval(), 9u);
}

// Copies an archive map, replacing some keys.
ar::ConstArchivePtr withKeys(
    const ar::Archive& archive,
    const std::vector<std::pair<std::string, ar::ConstArchivePtr>>& keys) {
  auto map = ar::Map::make();
  // The replacements go in first, and the loop below then adds only keys that are still absent, so
  // a replacement wins over the original. A key the archive never had is simply added, and an
  // empty list gives a plain copy.
  for (const auto& [key, value] : keys) {
    map->set(key, value);
  }
  for (const auto& [key, value] : archive.map()) {
    if (!map->contains(key)) {
      map->set(key, value);
    }
  }
  // Going through bytes hands the caller what a loader would really read, not the objects made in
  // memory.
  std::stringstream bytes;
  ar::serialize(map, bytes);
  return ar::deserialize(bytes);
}

TEST(FullyConnected, LoadingRefusesWrongTypesAndLengths) {
  auto fc = FullyConnected::make(4, 3, 1.0f, "relu");
  // Has five rows instead of four, so its weights hold 15 floats where 12 are expected, and its
  // biases 5 where 4 are expected.
  auto other = FullyConnected::make(5, 3, 1.0f, "relu");
  auto archive = fc->toArchive(false);

  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              FullyConnected::fromArchive(*withKeys(
                  *archive, {{"type", ar::value<std::string>("concat")}}));
            }),
            "Expected op type 'fc' but received type 'concat'.");
  // Tags must match exactly: neither upper case nor a longer spelling of the op is accepted.
  for (std::string tag : {"FC", "fully_connected"}) {
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                loadOp(*withKeys(*archive, {{"type", ar::value(tag)}}));
              }),
              "Invalid op type '" + tag + "'.");
  }
  // This archive has none of the layer's keys, so the expected message appears only if the type is
  // checked before the other keys are read.
  auto concat = ar::Map::make();
  concat->set("name", ar::value<std::string>("concat_1"));
  concat->set("type", ar::value<std::string>("concat"));
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { FullyConnected::fromArchive(*concat); }),
            "Expected op type 'fc' but received type 'concat'.");
  auto no_type = ar::Map::make();
  no_type->set("name", ar::value<std::string>("x"));
  EXPECT_ANY_THROW(loadOp(*no_type));

  auto other_archive = other->toArchive(false);
  EXPECT_THROW(FullyConnected::fromArchive(*withKeys(
                   *archive, {{"weights", other_archive->get("weights")}})),
               std::invalid_argument);
  EXPECT_THROW(FullyConnected::fromArchive(*withKeys(
                   *archive, {{"biases", other_archive->get("biases")}})),
               std::invalid_argument);
  // The control case: a copy with nothing replaced loads, so the failures above come from the
  // swapped key and not from withKeys itself.
  EXPECT_NO_THROW(FullyConnected::fromArchive(*withKeys(*archive, {})));
}

TEST(FullyConnected, LoadingRefusesAnIndexOfAnotherSizeAndEmptyShapes) {
  auto fc = FullyConnected::make(200, 10, 0.1f, "softmax");
  auto other = FullyConnected::make(300, 10, 0.1f, "softmax");
  auto archive = fc->toArchive(false);
  auto other_archive = other->toArchive(false);
  // An index over more neurons hands out ids past the weight rows; one over
  // fewer never picks the rest. Every kind of index is checked.
  std::vector<ar::ConstArchivePtr> indexes = {
      other_archive->get("neuron_index"), RandomSampler(300).toArchive(),
      RandomSampler(3000).toArchive(),    RandomSampler(100000).toArchive(),
      RandomSampler(20).toArchive(),
  };
  for (const auto& index : indexes) {
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                FullyConnected::fromArchive(
                    *withKeys(*archive, {{"neuron_index", index}}));
              }),
              "Neuron index in archive does not match the layer dimension 200.")
        << index->getAs<std::string>("type");
  }
  // A sampler of another kind is fine when its size matches. The output below has 0.1 * 200 = 20
  // slots, and each id drawn for it must name one of the 200 weight rows.
  auto same = FullyConnected::fromArchive(
      *withKeys(*archive, {{"neuron_index", RandomSampler(200).toArchive()}}));
  auto input = TovelVector::makeDenseVector(std::vector<float>(10, 1.0f));
  TovelVector output(20, /*is_dense=*/false, /*has_gradients=*/true);
  same->kernel()->forward(input, output, nullptr);
  for (uint32_t i = 0; i < output.len; i++) {
    EXPECT_LT(output.active_neurons[i], 200u);
  }
  EXPECT_THROW(FullyConnected::fromArchive(
                   *withKeys(*archive, {{"dim", ar::value<uint64_t>(0)}})),
               std::invalid_argument);
}

TEST(FullyConnected, ArchiveWithoutIndexGetsAnEmptyAutotunedOne) {
  auto fc = FullyConnected::make(200, 10, 0.1f, "softmax");
  auto map = ar::Map::make();
  auto archive = fc->toArchive(false);
  // Copies by hand because withKeys can replace or add a key but cannot leave one out.
  for (const auto& [key, value] : archive->map()) {
    if (key != "neuron_index") {
      map->set(key, value);
    }
  }
  std::stringstream bytes;
  ar::serialize(map, bytes);
  auto loaded = FullyConnected::fromArchive(*ar::deserialize(bytes));
  auto [hash_fn, table] = loaded->getHashTable();
  ASSERT_NE(table, nullptr);
  // The table exists but holds no neurons: had the layer's 200 neurons been inserted, the largest
  // id would be above 0.
  EXPECT_EQ(table->maxElement(), 0u);
}

TEST(FullyConnected, Summaries) {
  auto x = Input::make(5);
  auto dense = FullyConnected::make(3, 5, 1.0f, "relu");
  auto comp = dense->apply(x);
  x->setName("in");
  comp->setName("out");
  std::ostringstream line;
  dense->summary(line, {x}, *comp);
  EXPECT_EQ(line.str(),
            "FullyConnected(" + dense->name() +
                "): in -> out [dim=3, sparsity=1, activation=ReLU]");

  auto sparse = FullyConnected::make(1000, 5, 0.05f, "softmax", nullptr,
                                     /* use_bias= */ false, 4, 100);
  auto sparse_comp = sparse->apply(x);
  sparse_comp->setName("y");
  std::ostringstream sparse_line;
  sparse->summary(sparse_line, {x}, *sparse_comp);
  std::string text = sparse_line.str();
  std::string head = "FullyConnected(" + sparse->name() +
                     "): in -> y [dim=1000, sparsity=0.05, activation=Softmax, "
                     "bias=false, sampling=(hash_function=DWTA";
  // Only the start and the end are compared, because the sampling parameters between them are
  // chosen by autotuning. "bias=false" appears here, while the dense line above, which has a bias,
  // does not mention it.
  EXPECT_EQ(text.substr(0, head.size()), head);
  std::string tail =
      ", rebuild_hash_tables=4, reconstruct_hash_functions=100)]";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(FullyConnected, SetSparsityWarnsAndSwitchesIndexes) {
  auto fc = FullyConnected::make(1000, 8, 1.0f, "softmax");
  auto x = Input::make(8);
  auto label = Input::make(1000);
  auto out = fc->apply(x);
  auto model =
      Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)});
  auto batch = denseBatch(std::vector<float>(8, 1.0f), 8);
  // Runs the model once while it is dense, so the later passes show that a model already in use
  // follows a changed sparsity.
  model->forward({batch}, true);

  const std::string range =
      "sparsity must be between 0 exclusive and 1 inclusive.";
  // Covers both ends: 0 itself is excluded and anything above 1 is refused, while 1 is valid and
  // appears in the next list.
  for (float bad : {0.0f, -0.5f, 1.5f}) {
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { fc->setSparsity(bad, true, false); }),
              range);
  }
  struct Case {
    float sparsity;
    std::string printed;
  };
  // The rows build on each other because they all change the same op: it stays dense at 1, gets an
  // index at 0.1, and keeps that index at 0.2 and 0.5. The last row leaves 0.5 * 1000 = 500 active
  // neurons for the checks below.
  for (const auto& c : std::vector<Case>{
           {1.0f, ""},
           {0.1f, ""},
           {0.2f,
            "WARNING: Using large sparsity value 0.2 in Layer, consider "
            "decreasing sparsity\n"},
           {0.5f,
            "WARNING: Using large sparsity value 0.5 in Layer, consider "
            "decreasing sparsity\n"}}) {
    // A warning: on the error stream.
    ::testing::internal::CaptureStderr();
    fc->setSparsity(c.sparsity, /* rebuild_hash_tables= */ false, false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);
  }
  // Dense to sparse happened at 0.1; sparse to sparse without a rebuild
  // keeps the index and only changes the count.
  EXPECT_EQ(fc->kernel()->sparseDim(), 500u);
  EXPECT_EQ(model->forward({batch}, true)[0]->nonzeros(), 500u);

  // Going back to dense drops the index, so the hash function is null as well and a sparse pass
  // yields all 1000 outputs.
  fc->setSparsity(1.0f, false, false);
  EXPECT_EQ(fc->kernel()->neuronIndex(), nullptr);
  EXPECT_EQ(fc->getHashTable().first, nullptr);
  EXPECT_EQ(model->forward({batch}, true)[0]->nonzeros(), 1000u);
}

TEST(FullyConnected, SetHashTableChecks) {
  const uint32_t dim = 50;
  auto fc = FullyConnected::make(dim, 16, 0.1f, "softmax");
  auto hash_fn = std::make_shared<hashing::DWTAHashFunction>(16, 2, 8, 6, 8,
                                                             std::nullopt, 1);
  // Each refused table differs from the fitting one, (8, 4, 64, 2), in a single respect: here 16
  // tables against 8 hashes, next a range of 32 against 64, and last its contents.
  auto wrong_tables =
      std::make_shared<hashtable::SampledHashTable>(16, 4, 64, 2);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { fc->setHashTable(hash_fn, wrong_tables); }),
            "Hash function returning 8hashes cannot be used used with a hash "
            "table with 16 tables.");
  auto wrong_range = std::make_shared<hashtable::SampledHashTable>(8, 4, 32, 2);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { fc->setHashTable(hash_fn, wrong_range); }),
            "Hash function with range 64 cannot be used with hash table with "
            "range 32.");
  auto too_big = std::make_shared<hashtable::SampledHashTable>(8, 4, 64, 2);
  std::vector<uint32_t> hashes(8, 3);
  // Ids run from 0 to 49, so 50 is the smallest one that must be refused. The same insert with 49
  // is accepted further down, which pins the limit from both sides.
  uint32_t label = dim;
  too_big->insert(1, &label, hashes.data());
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { fc->setHashTable(hash_fn, too_big); }),
            "Hash table containing neuron index 50 cannot be used in fully "
            "connected layer with dimension 50.");
  auto fits = std::make_shared<hashtable::SampledHashTable>(8, 4, 64, 2);
  label = dim - 1;
  fits->insert(1, &label, hashes.data());
  fc->setHashTable(hash_fn, fits);
  // Compares pointers: the layer shares the table it was given and does not copy it.
  EXPECT_EQ(fc->getHashTable().second, fits);
}

TEST(FullyConnected, NeuronWeights) {
  auto fc = FullyConnected::make(4, 3, 1.0f, "relu");
  auto last = fc->kernel()->neuronWeights(3);
  // Weights are stored row by row with three per neuron, so neuron 3 owns floats 9 to 11. Id 4
  // equals the dimension and is the first one refused.
  EXPECT_EQ(last,
            std::vector<float>(fc->weightsPtr() + 9, fc->weightsPtr() + 12));
  EXPECT_EQ(
      messageOf<std::invalid_argument>([&] { fc->kernel()->neuronWeights(4); }),
      "Passed in neuron_id too large for this layer. Should be less than "
      "the output dim of 4.");
}

}  // namespace
}  // namespace velmora::tovel

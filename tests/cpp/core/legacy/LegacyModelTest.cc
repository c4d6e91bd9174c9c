/*
 * Writes older-layout records to bytes, loads them with loadBytes, and checks the resulting Model
 * against a network built through the public make functions or against values worked out by hand.
 * Further tests cover the two optimizer paths, from stored moments and from absent ones, and
 * saving a loaded model again. The failure tests take a valid fixture, cut its bytes or alter its
 * records before they are written, and expect the load to throw. Most numeric checks use exact
 * equality, so loaded and reference networks must do the same arithmetic in the same order.
 */
#include "core/legacy/LegacyFixtures.h"
#include "core/legacy/LegacyTestUtils.h"
#include "core/ops/FcTestUtils.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/EuclideanContrastive.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/LayerNorm.h>

#include <gtest/gtest.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace velmora::tovel {
namespace {

using namespace legacy;
using fctest::denseBatch;
using fctest::oneHotLabels;
using fctest::tensorValues;

using legacy_test::expectLoadOnly;
using legacy_test::loadBytes;

// The same network built with make and given the fixture's weights.
struct Reference {
  fctest::TwoLayerNet net{4, 5, 3, "relu"};
  explicit Reference(const DenseFixture& f) {
    // The setters get a bare pointer without a length, so the fixture's vectors must hold the full
    // 4 x 5 and 5 x 3 weights. Only parameters are carried over; stored moments are left to the
    // checkpoint test.
    net.hidden->kernel()->setWeights(f.hidden->weights.data());
    net.hidden->kernel()->setBiases(f.hidden->biases.data());
    net.output->kernel()->setWeights(f.out->weights.data());
    net.output->kernel()->setBiases(f.out->biases.data());
  }
};

// 24 values in rows of 4 give 6 samples, which is why the training tests pass 6 labels.
TensorPtr sampleBatch() { return denseBatch(ramp(4 * 6, 1.0f, 0.2f), 4); }

TEST(LegacyModel, DenseModelLoadsAndPredictsLikeMake) {
  DenseFixture fixture;
  auto model = loadBytes(fixture.bytes());
  Reference ref(fixture);

  // The comparison has no tolerance: a single weight read from the wrong place, or rounded on the
  // way, shows up here.
  EXPECT_EQ(tensorValues(model->forward({sampleBatch()}, false)[0]),
            tensorValues(ref.net.model->forward({sampleBatch()}, false)[0]));
  // DenseFixture sets neither the version nor the UUID, so these two values come from the record
  // and writer side.
  EXPECT_EQ(model->velmoraVersion(), "0.7.3+abc");
  EXPECT_EQ(model->modelUuid(), "00112233aabbccdd");
  EXPECT_EQ(model->totalTrainingSamples(), 640u);
  EXPECT_EQ(model->epochs(), 0u);
  ASSERT_EQ(model->ops().size(), 2u);
  // The names must be those in the file, not freshly drawn ones.
  EXPECT_EQ(model->ops()[0]->name(), "fc_3");
  EXPECT_EQ(model->ops()[1]->name(), "fc_9");
  EXPECT_EQ(model->outputs()[0]->name(), "tensor_3");
  ASSERT_EQ(model->losses().size(), 1u);
  EXPECT_EQ(model->labels()[0]->name(), "tensor_4");
  auto factory =
      std::dynamic_pointer_cast<AdamFactory>(model->optimizerFactory());
  // The fixture here holds no optimizer state, yet the loaded model must still come with an Adam
  // factory.
  EXPECT_NE(factory, nullptr);
}

// Input(4) -> sparse fc_5 (Softmax, 8 neurons, 3 active). One DWTA
// permutation: table 0 hashes to the larger of inputs 0 and 1, table 1 to
// the larger of inputs 2 and 3.
struct SparseFixture {
  std::shared_ptr<LayerRecord> layer = std::make_shared<LayerRecord>();
  ModelRecord model;
  CompPtr x, label, y;

  SparseFixture() {
    *layer =
        DenseFixture::layer(8, 4, 1, ramp(32, 0.3f, 0.4f), ramp(8, 0.1f, 0.2f));
    // 0.375 of 8 neurons is 3, so sparsity and sparse_dim agree.
    layer->sparsity = 0.375f;
    layer->sparse_dim = 3;
    auto hash = dwtaHash({2, 4, 1, 2, 4, 4, 2, 1, {0, 0, 1, 1}, {0, 1, 0, 1}});
    // Buckets (table, hash): (0,0) -> 1, (0,1) -> 3, (1,0) -> 4, (1,1) -> 6.
    std::vector<uint32_t> data(2 * 4 * 2, 0), counters(8, 0);
    // Each table owns 4 buckets of 2 slots. put(1, 1, 6) computes bucket 1 * 4 + 1 = 5, stores
    // neuron 6 in data[10] and sets counters[5] to 1, leaving the second slot unused. A second put
    // into the same bucket would overwrite the first neuron.
    auto put = [&](uint32_t table, uint32_t bucket, uint32_t neuron) {
      uint32_t b = table * 4 + bucket;
      data[b * 2] = neuron;
      counters[b] = 1;
    };
    put(0, 0, 1);
    put(0, 1, 3);
    put(1, 0, 4);
    put(1, 1, 6);
    auto table = sampledTable({2, 2, 4, data, counters, {0, 1, 1}});
    // The last argument lists each of the 8 neurons once.
    layer->neuron_index = lshIndex(hash, table, {7, 0, 5, 2, 4, 1, 3, 6});
    layer->index_frozen = true;
    x = DenseFixture::comp(inputOp("input_1", 4), {}, "tensor_1");
    label = DenseFixture::comp(inputOp("input_2", 8, 1), {}, "tensor_3");
    auto fc = fullyConnectedOp("fc_5", layer);
    y = DenseFixture::comp(fc, {x, label}, "tensor_2");
    model.inputs = {x};
    model.outputs = {y};
    model.labels = {label};
    model.losses = {comparativeLoss("BinaryCrossEntropy", y, label)};
    model.ops = {fc};
    model.order = {y};
  }

  std::string bytes() const { return writeModel(model); }
};

TEST(LegacyModel, SparseLayerPicksNeuronsFromTheStoredTables) {
  SparseFixture fixture;
  auto model = loadBytes(fixture.bytes());
  // Sample a: inputs 0 and 3 win (neurons 1 and 6); sample b: 1 and 2 (3, 4).
  auto batch = denseBatch({5, 1, 0, 2, 0, 3, 4, 1}, 4);
  auto out = model->forward({batch}, /* use_sparsity= */ true)[0];
  std::vector<std::vector<uint32_t>> expected = {{1, 6}, {3, 4}};
  for (size_t i = 0; i < 2; i++) {
    const auto& v = out->getVector(i);
    // The two hit buckets supply two neurons, while the layer must still return sparse_dim = 3, so
    // one active neuron comes from elsewhere. The loop below therefore checks only that the
    // expected two are present.
    ASSERT_EQ(v.len, 3u);
    std::vector<uint32_t> active(v.active_neurons, v.active_neurons + v.len);
    for (uint32_t neuron : expected[i]) {
      EXPECT_NE(std::find(active.begin(), active.end(), neuron), active.end())
          << i << " " << neuron;
    }
  }
  // Dense predictions still use every stored weight.
  auto dense = tensorValues(model->forward({batch}, false)[0]);
  // 2 samples times 8 neurons, so no neuron was left out.
  EXPECT_EQ(dense.size(), 16u);
}

TEST(LegacyModel, SparseTruncationsAndForeignIndexFail) {
  std::string bytes = SparseFixture().bytes();
  // The loop covers every proper prefix, from the empty file to one that lacks just its last byte.
  for (size_t len = 0; len < bytes.size(); len++) {
    EXPECT_ANY_THROW(loadBytes(bytes.substr(0, len))) << len;
  }
  SparseFixture shorter;
  // Slot and counter arrays keep the sizes that 2 tables of 4 buckets with 2 slots need. Every
  // slot names neuron 9 and every counter claims one entry, so the bad id is present in whichever
  // bucket a reader looks at first.
  shorter.layer->neuron_index =
      lshIndex(dwtaHash({2, 4, 1, 2, 4, 4, 2, 1, {0, 0, 1, 1}, {0, 1, 0, 1}}),
               sampledTable({2,
                             2,
                             4,
                             std::vector<uint32_t>(16, 9),
                             std::vector<uint32_t>(8, 1),
                             {0}}),
               {7, 0, 5, 2, 4, 1, 3, 6});
  EXPECT_ANY_THROW(loadBytes(shorter.bytes()));  // neuron 9 of 8
  SparseFixture wrong_type;
  // An Input op is a valid record in itself, but it stands where the layer expects its neuron
  // index, so the load has to fail on the kind of object.
  wrong_type.layer->neuron_index = inputOp("input_9", 3);
  EXPECT_ANY_THROW(loadBytes(wrong_type.bytes()));
}

// One op applied twice, compared by the contrastive loss.
TEST(LegacyModel, ContrastiveModelLoadsWithItsLoss) {
  auto layer = std::make_shared<LayerRecord>(
      DenseFixture::layer(3, 4, 2, ramp(12, 0.5f, 0.3f), ramp(3, 0.1f, 0.1f)));
  auto fc = fullyConnectedOp("fc_4", layer);
  auto a = DenseFixture::comp(inputOp("input_1", 4), {}, "tensor_1");
  auto b = DenseFixture::comp(inputOp("input_2", 4), {}, "tensor_2");
  auto label = DenseFixture::comp(inputOp("input_3", 1), {}, "tensor_5");
  auto ha = DenseFixture::comp(fc, {a}, "tensor_3");
  auto hb = DenseFixture::comp(fc, {b}, "tensor_4");
  ModelRecord record;
  record.inputs = {a, b};
  record.outputs = {ha, hb};
  record.labels = {label};
  record.losses = {euclideanContrastive(ha, hb, label, 1.5f)};
  // The op is listed once although two computations apply it; the op list holds distinct ops,
  // while the order below holds one entry per application.
  record.ops = {fc};
  record.order = {ha, hb};
  auto model = loadBytes(writeModel(record));

  auto loss =
      std::dynamic_pointer_cast<EuclideanContrastive>(model->losses()[0]);
  ASSERT_NE(loss, nullptr);
  // This compares pointers: the loss must refer to the very computation the model outputs, not to
  // an equal copy.
  EXPECT_EQ(loss->outputsUsed()[0], model->outputs()[0]);
  auto outs = model->forward({sampleBatch(), sampleBatch()}, false);
  // One layer on the same batch twice gives the same outputs.
  EXPECT_EQ(tensorValues(outs[0]), tensorValues(outs[1]));
  // Linear layer: neuron j of the first sample is its bias plus the row dot.
  std::vector<float> x = ramp(4, 1.0f, 0.2f);
  // ramp(4, ...) equals the first row of sampleBatch, since both use the same scale and shift.
  // Weights are stored neuron by neuron, so neuron 2 reads weights 8 to 11. The tolerance allows
  // for a different order of additions in the layer.
  for (uint32_t j = 0; j < 3; j++) {
    float z = layer->biases[j];
    for (uint32_t i = 0; i < 4; i++) {
      z += layer->weights[j * 4 + i] * x[i];
    }
    EXPECT_NEAR(tensorValues(outs[0])[j], z, 1e-5f) << j;
  }
}

// Input(4) -> fc_2 (Linear, 3) -> LayerNorm; states marked absent, as files
// saved without optimizer hold them.
TEST(LegacyModel, LayerNormModelPredictsLikeMake) {
  std::vector<float> gamma = ramp(3, 1.0f, 1.0f), beta = ramp(3, 0.3f, 0.5f);
  auto layer = std::make_shared<LayerRecord>(
      DenseFixture::layer(3, 4, 2, ramp(12, 0.5f, 0.3f), ramp(3, 0.1f, 0.1f)));
  auto norm = layerNormOp("layer_norm_4", gamma, beta);
  auto fc = fullyConnectedOp("fc_2", layer);
  auto x = DenseFixture::comp(inputOp("input_1", 4), {}, "tensor_1");
  auto label = DenseFixture::comp(inputOp("input_3", 3), {}, "tensor_4");
  auto h = DenseFixture::comp(fc, {x}, "tensor_2");
  auto n = DenseFixture::comp(norm, {h}, "tensor_3");
  ModelRecord record;
  record.inputs = {x};
  record.outputs = {n};
  record.labels = {label};
  record.losses = {comparativeLoss("CategoricalCrossEntropy", n, label)};
  // Ops are listed in the order they are applied, which the ops()[1] lookups below rely on.
  record.ops = {fc, norm};
  record.order = {h, n};
  auto model = loadBytes(writeModel(record));
  EXPECT_EQ(model->ops()[1]->name(), "layer_norm_4");

  auto rx = Input::make(4);
  auto rlabel = Input::make(3);
  auto rfc = FullyConnected::make(3, 4, 1.0f, "linear");
  rfc->kernel()->setWeights(layer->weights.data());
  rfc->kernel()->setBiases(layer->biases.data());
  auto rout =
      LayerNorm::make(gamma.data(), beta.data(), 3)->apply(rfc->apply(rx));
  auto ref =
      Model::make({rx}, {rout}, {CategoricalCrossEntropy::make(rout, rlabel)});
  EXPECT_EQ(tensorValues(model->forward({sampleBatch()}, false)[0]),
            tensorValues(ref->forward({sampleBatch()}, false)[0]));

  auto labels = oneHotLabels({0, 2, 1, 1, 0, 2}, 3);
  // Training must come first, as updateParameters applies the gradients it leaves behind. Nothing
  // is compared afterwards; the step only has to run without throwing.
  model->trainOnBatch({sampleBatch()}, {labels});
  model->updateParameters(0.01f);  // fresh optimizers for absent states

  // The new record goes into both the op list and the computation, so the two still agree and the
  // mismatch of 3 gammas with 1 beta is what remains to be rejected.
  record.ops[1] = n->op = layerNormOp("layer_norm_4", gamma, {1.0f});
  EXPECT_ANY_THROW(loadBytes(writeModel(record)));
  // A file is not re-applied: empty arrays are not filled from the input.
  record.ops[1] = n->op = layerNormOp("layer_norm_4", {}, {});
  EXPECT_ANY_THROW(loadBytes(writeModel(record)));
  expectLoadOnly(model->ops()[1]);
}

// Writes an Input record by hand, reads it as a polymorphic Op, and archives it again; both byte
// strings must be identical.
TEST(LegacyModel, InputWriterProducesTheGeneratorBytes) {
  for (int64_t nonzeros : {-1, 7}) {
    auto record = inputOp("input_3", 12, nonzeros);
    std::istringstream in([&] {
      LeWriter w;
      writePolymorphic(w, record);
      return w.bytes();
    }());
    std::shared_ptr<Op> op;
    {
      ar::BinaryInputArchive archive(in);
      archive(op);
    }
    EXPECT_EQ(op->name(), "input_3");
    EXPECT_EQ(op->dim(), 12u);
    std::ostringstream out;
    {
      // The inner scope ends the archive before its stream is read.
      ar::BinaryOutputArchive archive(out);
      archive(op);
    }
    // in.str() returns the whole buffer even though the archive has already read through it.
    EXPECT_EQ(out.str(), in.str()) << nonzeros;
  }
}

// Runs one training step on the loaded checkpoint and repeats it by hand on a reference network,
// so an error in the stored moments, the step count or the parameters changes the result.
TEST(LegacyModel, CheckpointStepMatchesAdamFromStoredMoments) {
  DenseFixture fixture(/* checkpoint= */ true);
  auto model = loadBytes(fixture.bytes());
  EXPECT_EQ(model->trainSteps(), 12u);
  Reference ref(fixture);

  auto labels = oneHotLabels({0, 2, 1, 1, 0, 2}, 3);
  model->trainOnBatch({sampleBatch()}, {labels});
  model->updateParameters(0.01f);

  // The reference computes the same gradients, then Adam from the stored
  // moments updates its parameters at the next step.
  ref.net.model->trainOnBatch({sampleBatch()}, {labels});
  // The reference model never calls updateParameters, because its own optimizers know nothing of
  // the stored moments. Its gradients are still in the layers after trainOnBatch, and Adam objects
  // built from the records apply them here.
  auto update = [](FullyConnectedLayer& layer, const LayerRecord& record) {
    AdamLegacyState w{
        record.weight_state->momentum, {}, record.weight_state->velocity};
    AdamLegacyState b{
        record.bias_state->momentum, {}, record.bias_state->velocity};
    // Adam's bias correction depends on the step number. The file stores 12 finished steps, so
    // this update is step 13; any other number would give different weights.
    Adam::fromMoments(w, record.dim, record.input_dim)
        ->updateDense(layer.weights(), layer.weightGradients(), 0.01f, 13);
    // Biases are treated as a table of dim rows and one column.
    Adam::fromMoments(b, record.dim, 1)
        ->updateDense(layer.biases(), layer.biasGradients(), 0.01f, 13);
  };
  update(*ref.net.hidden->kernel(), *fixture.hidden);
  update(*ref.net.output->kernel(), *fixture.out);

  auto loaded_fc = [&](size_t i) {
    return std::dynamic_pointer_cast<FullyConnected>(model->ops()[i])->kernel();
  };
  EXPECT_EQ(loaded_fc(0)->weights(), ref.net.hidden->kernel()->weights());
  EXPECT_EQ(loaded_fc(0)->biases(), ref.net.hidden->kernel()->biases());
  EXPECT_EQ(loaded_fc(1)->weights(), ref.net.output->kernel()->weights());
  EXPECT_EQ(loaded_fc(1)->biases(), ref.net.output->kernel()->biases());
}

TEST(LegacyModel, SavingWritesTheCurrentLayoutAndLoadsBack) {
  DenseFixture fixture;
  auto model = loadBytes(fixture.bytes());
  std::ostringstream out;
  model->saveStream(out);
  uint32_t class_version;
  // The first four bytes of a saved stream hold the class version. They are copied out rather than
  // read through a cast pointer, which avoids alignment trouble.
  std::memcpy(&class_version, out.str().data(), 4);
  EXPECT_EQ(class_version, Model::kClassVersion);
  // loadBytes takes the current layout as well as the older one, so the same helper closes the
  // round trip.
  auto again = loadBytes(out.str());
  EXPECT_EQ(tensorValues(again->forward({sampleBatch()}, false)[0]),
            tensorValues(model->forward({sampleBatch()}, false)[0]));
}

TEST(LegacyModel, OtherClassVersionsFailWithTheVersionMessage) {
  // An older layout names the version to downgrade to; a newer one than any
  // library up to the version it names could write is damage.
  for (auto [class_version, words] :
       {std::pair<uint32_t, const char*>{4u,
                                         "downgrade to the version the "
                                         "model was saved with (v0.7.3)"},
        {7u,
         "holds 7, which is newer than any velmora v0.7.3 (the version "
         "it names) could write."}}) {
    DenseFixture fixture;
    fixture.model.class_version = class_version;
    // Only std::invalid_argument is caught. Another exception type leaves the test body and gtest
    // reports it as a failure, so the type is checked along with the words.
    try {
      loadBytes(fixture.bytes());
      FAIL() << class_version;
    } catch (const std::invalid_argument& e) {
      // The file names its version as 0.7.3+abc, while the expected words contain v0.7.3 without
      // the suffix.
      EXPECT_NE(std::string(e.what()).find(words), std::string::npos)
          << e.what();
    }
  }
}

// Saving a loaded model works, as the test above shows; what is refused is archiving one of its
// ops directly.
TEST(LegacyModel, LayerRecordCannotBeWritten) {
  DenseFixture fixture;
  auto model = loadBytes(fixture.bytes());
  expectLoadOnly(model->ops()[0]);
}

// A state marked absent gives that parameter a fresh optimizer, so the
// model still trains.
TEST(LegacyModel, AbsentLegacyStateLeavesAFreshOptimizer) {
  DenseFixture fixture(/* checkpoint= */ true);
  // Only the hidden weights lose their state. The hidden biases and the output layer keep their
  // stored moments, so fresh and restored optimizers take part in the same step.
  fixture.hidden->weight_state = nullptr;
  auto model = loadBytes(fixture.bytes());
  auto labels = oneHotLabels({0, 2, 1, 1, 0, 2}, 3);
  model->trainOnBatch({sampleBatch()}, {labels});
  model->updateParameters(0.01f);
  // With one optimizer starting afresh there are no stored numbers to compare with, so finite
  // predictions are the whole check.
  for (float v : tensorValues(model->forward({sampleBatch()}, false)[0])) {
    EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(LegacyModel, EveryTruncationFails) {
  // A checkpoint adds the moment arrays to the file, which gives further places where it can end
  // early.
  for (bool checkpoint : {false, true}) {
    std::string bytes = DenseFixture(checkpoint).bytes();
    for (size_t len = 0; len < bytes.size(); len++) {
      EXPECT_ANY_THROW(loadBytes(bytes.substr(0, len))) << len;
    }
  }
}

TEST(LegacyModel, CorruptionsFail) {
  // Each case changes one fixture's records before they are written. For the oversized dim, 2^32 +
  // 3 becomes 3 when cut to 32 bits, the layer's real size, so the check must happen before
  // narrowing.
  struct Case {
    const char* what;
    std::function<void(DenseFixture&)> corrupt;
  };
  std::vector<Case> cases = {
      {"short weights", [](DenseFixture& f) { f.hidden->weights.pop_back(); }},
      {"long biases", [](DenseFixture& f) { f.out->biases.push_back(1); }},
      {"dim beyond 32 bits",
       [](DenseFixture& f) { f.out->dim = (1ull << 32) + 3; }},
      {"sparse dim above dim", [](DenseFixture& f) { f.out->sparse_dim = 4; }},
      {"unknown activation", [](DenseFixture& f) { f.out->activation = 5; }},
      {"sparsity 0", [](DenseFixture& f) { f.out->sparsity = 0.0f; }},
      {"sparse without index", [](DenseFixture& f) { f.out->sparsity = 0.5f; }},
      {"short moments",
       [](DenseFixture& f) {
         f.hidden->serialize_optimizer = true;
         // One moment value per array, where the 4 x 5 weight matrix needs 20.
         f.hidden->weight_state =
             std::make_shared<LegacyState>(LegacyState{{1.0f}, {1.0f}});
       }},
      {"fc without layer",
       [](DenseFixture& f) {
         // Op list and computation get the same new record, so they stay consistent and the null
         // layer is the damage left in the file.
         f.model.ops[0] = f.h->op = fullyConnectedOp("fc_3", nullptr);
       }},
      {"computation without op", [](DenseFixture& f) { f.h->op = nullptr; }},
      {"order missing an input",
       [](DenseFixture& f) {
         // y reads h, so h must come before it in the order.
         f.model.order = {f.y, f.h};
       }},
      {"order repeating",
       [](DenseFixture& f) {
         f.model.order = {f.h, f.y, f.y};
       }},
      {"op list repeating",
       [](DenseFixture& f) { f.model.ops.push_back(f.model.ops[0]); }},
      {"op list missing an op",
       [](DenseFixture& f) { f.model.ops.pop_back(); }},
      {"repeated op name",
       [](DenseFixture& f) {
         // The op keeps its valid layer and only takes over the name of the first op.
         f.model.ops[1] = f.y->op = fullyConnectedOp("fc_3", f.out);
       }},
      {"loss outside the graph",
       [](DenseFixture& f) {
         // This computation belongs to neither the model's inputs nor its order, so the loss
         // points at something the graph never computes.
         auto stray = DenseFixture::comp(inputOp("input_2", 3), {}, "stray");
         f.model.losses = {
             comparativeLoss("CategoricalCrossEntropy", stray, f.label)};
       }},
      {"labels unlike the output",
       [](DenseFixture& f) { f.label->op = inputOp("input_8", 9); }},
      {"loss without labels",
       [](DenseFixture& f) {
         f.model.losses = {
             comparativeLoss("CategoricalCrossEntropy", f.y, nullptr)};
       }},
      {"input dim unlike the layer",
       [](DenseFixture& f) { f.x->op = inputOp("input_7", 6); }},
      {"computation its own input",
       [](DenseFixture& f) { f.h->inputs = {f.h}; }},
      {"two computations in a cycle",
       [](DenseFixture& f) { f.h->inputs = {f.y}; }},
      {"allocation unlike the order",
       [](DenseFixture& f) { f.model.allocation = std::vector<CompPtr>{f.h}; }},
      {"narrow dense layer without index",
       [](DenseFixture& f) { f.out->sparse_dim = 2; }},
      {"unregistered op type",
       [](DenseFixture& f) { f.h->op->type_name = "velmora::Nope"; }},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case keeps the damage of one from hiding or causing the failure of
    // the next.
    DenseFixture fixture;
    c.corrupt(fixture);
    EXPECT_ANY_THROW(loadBytes(fixture.bytes())) << c.what;
    // The cycle cases link the fixture's own records in a cycle.
    fixture.h->inputs.clear();
  }
}

}  // namespace
}  // namespace velmora::tovel

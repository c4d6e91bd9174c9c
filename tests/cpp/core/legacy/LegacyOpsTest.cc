// Older-layout records of the embedding ops and the graph ops: each fixture
// is written byte by byte, loaded, and compared with the same network built
// with make and given the fixture's parameters.

#include "core/legacy/LegacyFixtures.h"
#include "core/legacy/LegacyTestUtils.h"
#include "core/ops/FcTestUtils.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/Activation.h>
#include <velmora/core/ops/Concatenate.h>
#include <velmora/core/ops/CosineSimilarity.h>
#include <velmora/core/ops/DotProduct.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/LayerNorm.h>
#include <velmora/core/ops/MaxPool1D.h>
#include <velmora/core/ops/PatchEmbedding.h>
#include <velmora/core/ops/PatchSum.h>
#include <velmora/core/ops/QuantileMixing.h>
#include <velmora/core/ops/RobeZ.h>
#include <velmora/core/ops/Switch.h>
#include <velmora/core/ops/WeightedSum.h>

#include <gtest/gtest.h>
#include <omp.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace velmora::tovel {
namespace {

using namespace legacy;
using fctest::denseBatch;
using fctest::oneHotLabels;
using fctest::sparseBatch;
using fctest::tensorValues;

using legacy_test::expectLoadOnly;
using legacy_test::loadBytes;

// Shortens the calls below; the records are built by the same helper as in the other tests.
CompPtr comp(RecordPtr op, std::vector<CompPtr> inputs, std::string name) {
  return DenseFixture::comp(std::move(op), std::move(inputs), std::move(name));
}

// The label Input is created here and not returned, so label_dim must equal the output's
// dimension. The loss is the same kind the fixtures store, which lets one test train the reference
// and compare gradients' effects.
ModelPtr referenceModel(const ComputationList& inputs,
                        const ComputationPtr& out, uint32_t label_dim) {
  return Model::make(
      inputs, {out},
      {CategoricalCrossEntropy::make(out, Input::make(label_dim))});
}

// Compares the first output only, without tolerance. Sparsity is off, so the result does not
// depend on which neurons a layer would sample.
void expectSamePredictions(const ModelPtr& loaded, const ModelPtr& reference,
                           const TensorList& batch) {
  EXPECT_EQ(tensorValues(loaded->forward(batch, false)[0]),
            tensorValues(reference->forward(batch, false)[0]));
}

// Loads every proper prefix, so the number of loads grows with the file size; this is a reason to
// keep fixtures small.
void expectEveryTruncationFails(const std::string& bytes) {
  for (size_t len = 0; len < bytes.size(); len++) {
    EXPECT_ANY_THROW(loadBytes(bytes.substr(0, len))) << len;
  }
}

// ---------------------------------------------------------------- Embedding

// Input(10) -> emb_2 (ReLU, 4, bias) -> fc_5 (Softmax, 3).
struct EmbeddingFixture {
  // The op records point to these same objects, so a test can change emb or out after construction
  // and bytes() will write the changed values.
  std::shared_ptr<EmbeddingRecord> emb = std::make_shared<EmbeddingRecord>();
  std::shared_ptr<LayerRecord> out = std::make_shared<LayerRecord>();
  ModelRecord model;
  CompPtr x, label, e, y;

  explicit EmbeddingFixture(bool checkpoint = false) {
    emb->dim = 4;
    emb->input_dim = 10;
    emb->activation = 0;
    // One row of 4 floats for each of the 10 possible input indices.
    emb->embeddings = ramp(40, 0.5f, 0.3f);
    emb->biases = ramp(4, 0.1f, 1.1f);
    *out =
        DenseFixture::layer(3, 4, 1, ramp(12, 0.4f, 0.9f), ramp(3, 0.2f, 0.2f));
    if (checkpoint) {
      emb->serialize_optimizer = true;
      emb->embedding_state = std::make_shared<LegacyState>(
          LegacyState{ramp(40, 0.01f, 0.5f), std::vector<float>(40, 0.0003f)});
      emb->bias_state = std::make_shared<LegacyState>(
          LegacyState{ramp(4, 0.02f, 0.7f), std::vector<float>(4, 0.0002f)});
      // One mark per table row, so the count must follow input_dim rather than dim.
      emb->touched_rows.assign(10, true);
      model.train_steps = 7;
    }
    x = comp(inputOp("input_1", 10), {}, "tensor_1");
    label = comp(inputOp("input_2", 3), {}, "tensor_4");
    auto emb_op = embeddingOp("emb_2", emb);
    auto fc = fullyConnectedOp("fc_5", out);
    e = comp(emb_op, {x}, "tensor_2");
    y = comp(fc, {e, label}, "tensor_3");
    model.inputs = {x};
    model.outputs = {y};
    model.labels = {label};
    model.losses = {comparativeLoss("CategoricalCrossEntropy", y, label)};
    model.ops = {emb_op, fc};
    model.order = {e, y};
  }

  std::string bytes() const { return writeModel(model); }

  static TensorPtr batch() {
    // 4 samples with 2 index and value pairs each. The third sample names index 3 twice, so
    // repeated indices are covered, and rows 5, 6 and 8 are never used, so some of the table gets
    // no gradient.
    return sparseBatch({1, 4, 9, 0, 3, 3, 7, 2},
                       {1.0f, 0.5f, -2.0f, 1.5f, 0.25f, 1.0f, 3.0f, -1.0f}, 2,
                       10);
  }

  struct Reference {
    std::shared_ptr<Embedding> emb;
    FullyConnectedPtr fc;
    ModelPtr model;
  };

  // Builds the network afresh on each call with copies of the fixture's parameters, so training a
  // reference leaves the fixture unchanged for later comparisons.
  Reference reference() const {
    Reference r;
    auto in = Input::make(10);
    r.emb = Embedding::make(4, 10, "relu", true);
    r.emb->embeddings() = emb->embeddings;
    r.emb->biases() = emb->biases;
    r.fc = FullyConnected::make(3, 4, 1.0f, "softmax");
    r.fc->setWeights(out->weights.data());
    r.fc->setBiases(out->biases.data());
    r.model = referenceModel({in}, r.fc->apply(r.emb->apply(in)), 3);
    return r;
  }
};

TEST(LegacyOps, EmbeddingModelPredictsLikeMake) {
  EmbeddingFixture fixture;
  auto model = loadBytes(fixture.bytes());
  EXPECT_EQ(model->ops()[0]->name(), "emb_2");
  expectSamePredictions(model, fixture.reference().model,
                        {EmbeddingFixture::batch()});
}

// One step from the stored moments at the file's train_steps, one thread so
// the gradient sums add up in one order.
TEST(LegacyOps, EmbeddingCheckpointStepMatchesAdamFromStoredMoments) {
  EmbeddingFixture fixture(/* checkpoint= */ true);
  auto model = loadBytes(fixture.bytes());
  auto ref = fixture.reference();
  auto labels = oneHotLabels({0, 2, 1, 1}, 3);
  // The thread count belongs to the whole process, so the old value is saved here and put back
  // once both models have trained.
  int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  model->trainOnBatch({EmbeddingFixture::batch()}, {labels});
  model->updateParameters(0.01f);
  // The reference only computes gradients. Calling updateParameters on it would apply its own
  // fresh optimizers instead of the stored moments used below.
  ref.model->trainOnBatch({EmbeddingFixture::batch()}, {labels});
  omp_set_num_threads(threads);

  auto& state = *fixture.emb->embedding_state;
  AdamLegacyState table{state.momentum, {}, state.velocity};
  AdamLegacyState bias{
      fixture.emb->bias_state->momentum, {}, fixture.emb->bias_state->velocity};
  // The rows come from the reference's own training batch and tell the sparse update which table
  // rows received gradients.
  std::vector<bool> rows = ref.emb->touchedRows();
  // The table is 10 rows of 4. The file stores 7 finished steps, so Adam runs as step 8, which
  // affects its bias correction.
  Adam::fromMoments(table, 10, 4)
      ->updateSparseRows(ref.emb->embeddings(), *ref.emb->gradients()[0], rows,
                         0.01f, 8, true);
  // gradients()[1] belongs to the biases, which form 4 rows of one column and are updated densely.
  Adam::fromMoments(bias, 4, 1)
      ->updateDense(ref.emb->biases(), *ref.emb->gradients()[1], 0.01f, 8);
  auto loaded = std::dynamic_pointer_cast<Embedding>(model->ops()[0]);
  EXPECT_EQ(loaded->embeddings(), ref.emb->embeddings());
  EXPECT_EQ(loaded->biases(), ref.emb->biases());
}

// -------------------------------------------------------------------- RobeZ

// Tokens(100) -> robez_1 (sum) and robez_2_shared_robez_1 (concatenation of
// 2 tokens) over one block -> concat_3 -> fc_4 (Softmax, 3).
struct RobezFixture {
  static constexpr uint32_t kSeed = 91;
  // Both layer records hold this one pointer, which is what makes the two ops share parameters in
  // the file.
  Block block = std::make_shared<std::vector<float>>(ramp(20, 0.3f, 0.6f));
  std::shared_ptr<EmbeddingLayerRecord> sum, cat;
  std::shared_ptr<LayerRecord> out = std::make_shared<LayerRecord>();
  ModelRecord model;
  CompPtr x, label, a, b, joined, y;
  RecordPtr concat;

  RobezFixture() {
    // A summed output has 2 lookups * 3 floats = 6 values however many tokens arrive.
    // Concatenation keeps both tokens apart, giving 2 * 6 = 12, and so needs a fixed token count.
    sum = layer(0, std::nullopt, 6);
    cat = layer(1, 2, 12);
    *out = DenseFixture::layer(3, 18, 1, ramp(54, 0.2f, 0.1f),
                               ramp(3, 0.1f, 0.4f));
    x = comp(inputOp("input_1", 100), {}, "tensor_1");
    label = comp(inputOp("input_2", 3), {}, "tensor_6");
    auto r1 = robezOp("robez_1", sum);
    auto r2 = robezOp("robez_2_shared_robez_1", cat);
    // Offsets are the running sums of the dims: the first input starts at 0, the second at 6.
    // Their total of 18 is the input size of fc_4.
    concat = concatenateOp("concat_3", {6, 12}, {0, 6});
    auto fc = fullyConnectedOp("fc_4", out);
    a = comp(r1, {x}, "tensor_2");
    b = comp(r2, {x}, "tensor_3");
    joined = comp(concat, {a, b}, "tensor_4");
    y = comp(fc, {joined, label}, "tensor_5");
    model.inputs = {x};
    model.outputs = {y};
    model.labels = {label};
    model.losses = {comparativeLoss("CategoricalCrossEntropy", y, label)};
    model.ops = {r1, r2, concat, fc};
    model.order = {a, b, joined, y};
  }

  // 2 lookups of 3 floats, 2^4 offsets, chunks of 4: a block of 20.
  std::shared_ptr<EmbeddingLayerRecord> layer(uint32_t reduction,
                                              std::optional<uint64_t> tokens,
                                              uint64_t total) {
    auto l = std::make_shared<EmbeddingLayerRecord>();
    l->num_lookups = 2;
    l->lookup_size = 3;
    l->total_dim = total;
    l->log_block_size = 4;
    l->chunk_size = 4;
    l->reduction = reduction;
    l->tokens_per_input = tokens;
    // Offsets run from 0 to 15 and a lookup reads 3 floats, so float 17 is the last one reached.
    // 20 is the next multiple of the chunk size that covers those 18 floats.
    l->block_size = 20;
    l->seed = kSeed;
    // The hash tables are derived from the same seed that the reference passes to RobeZ::make;
    // with another seed the tokens would land on other offsets and the predictions would differ.
    l->tables = tabulationTables(kSeed);
    l->block = block;
    // 20 floats in chunks of 4 make 5 marks.
    l->touched_chunks.assign(5, false);
    return l;
  }

  std::string bytes() const { return writeModel(model); }

  static TensorPtr batch() {
    // 3 samples of exactly 2 tokens each, as the concatenating op requires. The second sample
    // repeats token 12.
    return sparseBatch({3, 77, 12, 12, 0, 99}, std::vector<float>(6, 1.0f), 2,
                       100);
  }

  ModelPtr reference() const {
    auto in = Input::make(100);
    auto r1 = RobeZ::make(2, 3, 4, "sum", std::nullopt, 4, kSeed);
    // The block is filled before the second op is derived from the first, so both reference ops
    // work from the fixture's values.
    r1->kernel().embeddingBlock() = *block;
    auto r2 = r1->duplicateWithNewReduction("concat", 2);
    auto joined = Concatenate::make()->apply({r1->apply(in), r2->apply(in)});
    auto fc = FullyConnected::make(3, 18, 1.0f, "softmax");
    fc->setWeights(out->weights.data());
    fc->setBiases(out->biases.data());
    return referenceModel({in}, fc->apply(joined), 3);
  }
};

TEST(LegacyOps, RobezOpsShareTheirBlockAndPredictLikeMake) {
  RobezFixture fixture;
  auto model = loadBytes(fixture.bytes());
  expectSamePredictions(model, fixture.reference(), {RobezFixture::batch()});
  auto r1 = std::dynamic_pointer_cast<RobeZ>(model->ops()[0]);
  auto r2 = std::dynamic_pointer_cast<RobeZ>(model->ops()[1]);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r2->name(), "robez_2_shared_robez_1");
  // This compares addresses. Two blocks with equal contents would predict the same at first but
  // drift apart once training changed them.
  EXPECT_EQ(&r1->kernel().embeddingBlock(), &r2->kernel().embeddingBlock());
  EXPECT_EQ(r1->kernel().hashSeed(), RobezFixture::kSeed);
  EXPECT_EQ(r2->dim(), 12u);

  // Training goes through both ops into the one block.
  auto labels = oneHotLabels({2, 0, 1}, 3);
  model->trainOnBatch({RobezFixture::batch()}, {labels});
  model->updateParameters(0.01f);
  // The model was loaded from bytes, so training changes its own block and the fixture's copy
  // still holds the starting values.
  EXPECT_NE(r1->kernel().embeddingBlock(), *fixture.block);
}

// ---------------------------------------------------------------- graph ops

// a(6) -> fc_1 (Linear 6) -> relu_2;  b(6) -> fc_3 (Linear 6) -> tanh_4;
// dot_product(relu, tanh), cosine(relu, tanh) -> concat_5 [1, 1];
// quantile_mixing_1(tanh, window 3) -> weighted_sum_1 (2 chunks of 3);
// max_pool_1d_1(relu, window 2) when asked;
// concat_6 of those -> fc_7 (Softmax, 4).
struct GraphFixture {
  std::shared_ptr<LayerRecord> fa = std::make_shared<LayerRecord>();
  std::shared_ptr<LayerRecord> fb = std::make_shared<LayerRecord>();
  std::shared_ptr<LayerRecord> out = std::make_shared<LayerRecord>();
  std::vector<float> sum_weights = ramp(6, 0.8f, 0.2f);
  bool with_pool;
  ModelRecord model;
  CompPtr a, b, label, ha, hb, relu, tanh, dot, cos, pair, mixed, summed,
      pooled, joined, y;

  explicit GraphFixture(bool with_max_pool = true) : with_pool(with_max_pool) {
    *fa =
        DenseFixture::layer(6, 6, 2, ramp(36, 0.5f, 0.1f), ramp(6, 0.2f, 0.3f));
    *fb =
        DenseFixture::layer(6, 6, 2, ramp(36, 0.4f, 1.7f), ramp(6, 0.3f, 0.8f));
    // The joined parts are 2 values from concat_5, 3 from the weighted sum and, when asked, 3 from
    // pooling: 8 or 5 in all. The output layer's weights must be sized to match.
    uint32_t joined_dim = with_pool ? 8 : 5;
    *out =
        DenseFixture::layer(4, joined_dim, 1, ramp(4 * joined_dim, 0.3f, 0.5f),
                            ramp(4, 0.1f, 0.6f));
    a = comp(inputOp("input_1", 6), {}, "tensor_1");
    b = comp(inputOp("input_2", 6), {}, "tensor_2");
    label = comp(inputOp("input_3", 4), {}, "tensor_20");
    auto fc1 = fullyConnectedOp("fc_1", fa);
    auto fc3 = fullyConnectedOp("fc_3", fb);
    auto relu_op = reluOp("relu_2", 6);
    auto tanh_op = tanhOp("tanh_4", 6);
    auto dot_op = dotProductOp("dot_1");
    auto cos_op = cosineSimilarityOp("cos_1");
    auto pair_op = concatenateOp("concat_5", {1, 1}, {0, 1});
    // Quantile mixing keeps all 6 values and works in windows of 3, so the window must divide the
    // size.
    auto mix_op = quantileMixingOp("quantile_mixing_1", 0.5f, 6, 3);
    // 2 chunks of 3 use 6 weights and add up to 3 output values.
    auto sum_op = weightedSumOp("weighted_sum_1", 2, 3, sum_weights);
    auto pool_op = maxPoolOp("max_pool_1d_1", 3, 2);
    // These cover concat_5 and the weighted sum. Pooling, if present, starts at 2 + 3 = 5.
    std::vector<uint32_t> dims = {2, 3};
    std::vector<uint32_t> offsets = {0, 2};
    if (with_pool) {
      dims.push_back(3);
      offsets.push_back(5);
    }
    auto join_op = concatenateOp("concat_6", dims, offsets);
    auto fc7 = fullyConnectedOp("fc_7", out);
    ha = comp(fc1, {a}, "tensor_3");
    hb = comp(fc3, {b}, "tensor_4");
    relu = comp(relu_op, {ha}, "tensor_5");
    tanh = comp(tanh_op, {hb}, "tensor_6");
    dot = comp(dot_op, {relu, tanh}, "tensor_7");
    cos = comp(cos_op, {relu, tanh}, "tensor_8");
    pair = comp(pair_op, {dot, cos}, "tensor_9");
    mixed = comp(mix_op, {tanh}, "tensor_10");
    summed = comp(sum_op, {mixed}, "tensor_11");
    // Built in both modes, but without pooling it joins neither the parts, the op list nor the
    // order, so nothing in the model refers to it.
    pooled = comp(pool_op, {relu}, "tensor_12");
    std::vector<CompPtr> parts = {pair, summed};
    if (with_pool) {
      parts.push_back(pooled);
    }
    joined = comp(join_op, parts, "tensor_13");
    y = comp(fc7, {joined, label}, "tensor_14");
    model.inputs = {a, b};
    model.outputs = {y};
    model.labels = {label};
    model.losses = {comparativeLoss("CategoricalCrossEntropy", y, label)};
    model.ops = {fc1,    fc3,     relu_op, tanh_op, dot_op,
                 cos_op, pair_op, mix_op,  sum_op};
    // Every computation comes after the ones it reads. Pooling is added before the join below
    // because the join may read it.
    model.order = {ha, hb, relu, tanh, dot, cos, pair, mixed, summed};
    if (with_pool) {
      model.ops.push_back(pool_op);
      model.order.push_back(pooled);
    }
    model.ops.push_back(join_op);
    model.ops.push_back(fc7);
    model.order.push_back(joined);
    model.order.push_back(y);
  }

  std::string bytes() const { return writeModel(model); }

  // 18 values in rows of 6 give 3 samples for each of the two inputs.
  static TensorList batch() {
    return {denseBatch(ramp(18, 1.0f, 0.4f), 6),
            denseBatch(ramp(18, 1.3f, 2.1f), 6)};
  }

  ModelPtr reference() const {
    auto in_a = Input::make(6);
    auto in_b = Input::make(6);
    // The stored sizes are 64-bit while make takes 32-bit ones, hence the casts. The activation is
    // passed by name, as the record holds only a number for it.
    auto layer = [](const LayerRecord& l, const std::string& activation) {
      auto fc = FullyConnected::make(static_cast<uint32_t>(l.dim),
                                     static_cast<uint32_t>(l.input_dim), 1.0f,
                                     activation);
      fc->setWeights(l.weights.data());
      fc->setBiases(l.biases.data());
      return fc;
    };
    auto r = Relu::make()->apply(layer(*fa, "linear")->apply(in_a));
    auto t = Tanh::make()->apply(layer(*fb, "linear")->apply(in_b));
    auto dot_op = DotProduct::make();
    auto cos_op = CosineSimilarity::make();
    cos_op->setName("cos");  // two unnamed ops cannot share a model
    auto p = Concatenate::make()->apply(
        {dot_op->apply({r, t}), cos_op->apply({r, t})});
    auto ws = WeightedSum::make(2, 3);
    // The weights are replaced as a whole, so sum_weights must hold 2 * 3 values.
    ws->weights() = sum_weights;
    auto s = ws->apply(QuantileMixing::make(3, 0.5f)->apply(t));
    ComputationList parts = {p, s};
    if (with_pool) {
      parts.push_back(MaxPool1D::make(2)->apply(r));
    }
    auto y = layer(*out, "softmax")->apply(Concatenate::make()->apply(parts));
    return referenceModel({in_a, in_b}, y, 4);
  }
};

TEST(LegacyOps, GraphOpsPredictLikeMake) {
  for (bool with_pool : {true, false}) {
    GraphFixture fixture(with_pool);
    auto model = loadBytes(fixture.bytes());
    expectSamePredictions(model, fixture.reference(), GraphFixture::batch());
    // Pooling is placed after the first nine ops, so positions 2, 3 and 6 mean the same op in both
    // passes, while the last op is looked up from the end.
    std::vector<std::string> names;
    for (const auto& op : model->ops()) {
      names.push_back(op->name());
    }
    EXPECT_EQ(names[2], "relu_2");
    EXPECT_EQ(names[3], "tanh_4");
    EXPECT_EQ(names[6], "concat_5");
    EXPECT_EQ(names.back(), "fc_7");
  }
}

// Saving writes the current layout, except for a model holding MaxPool1D.
TEST(LegacyOps, GraphModelSavesInTheCurrentLayout) {
  auto model = loadBytes(GraphFixture(/* with_max_pool= */ false).bytes());
  std::ostringstream out;
  model->saveStream(out);
  // The loaded model itself is the yardstick here, since the test above already compares it with
  // the reference.
  auto again = loadBytes(out.str());
  expectSamePredictions(again, model, GraphFixture::batch());

  auto pooled = loadBytes(GraphFixture(/* with_max_pool= */ true).bytes());
  std::ostringstream ignored;
  try {
    // The exception has to come out of saveStream with exactly this message. FAIL ends the test if
    // saving goes through.
    pooled->saveStream(ignored);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "MaxPool1D toArchive is not implemented.");
  }
}

// Only the activation, Concatenate and LayerNorm readers draw a number.
TEST(LegacyOps, OnlySomeReadersDrawANameNumber) {
  // Takes the digits after the last underscore, so a name such as concat_12 gives 12. It needs a
  // default name that ends in a number.
  auto number = [](const std::string& name) {
    return std::stoul(name.substr(name.rfind('_') + 1));
  };
  // Looking at a counter uses it up: each call makes one op of each kind and so draws one number
  // itself. The braces evaluate from left to right, which fixes the positions that the expected
  // list below refers to.
  auto next = [&] {
    return std::vector<unsigned long>{
        number(Relu::make()->name()),
        number(Concatenate::make()->name()),
        number(LayerNorm::make(std::vector<float>(2, 1.0f).data(),
                               std::vector<float>(2, 0.0f).data(), 2)
                   ->name()),
        number(RobeZ::make(1, 1, 2, "sum", std::nullopt, 1, 1)->name()),
        number(Embedding::make(1, 1, "linear", false)->name()),
        number(MaxPool1D::make(2)->name()),
        number(QuantileMixing::make(2, 0.5f)->name()),
        number(WeightedSum::make(1, 1)->name()),
        number(PatchSum::make(1, 1)->name()),
    };
  };
  auto before = next();
  loadBytes(GraphFixture().bytes());  // 2 activations, 2 concatenations
  loadBytes(RobezFixture().bytes());  // 1 concatenation
  loadBytes(EmbeddingFixture().bytes());
  auto after = next();
  // Same order as in next(). The ReLU and tanh readers draw from one counter, giving 2, and the
  // concatenations give 2 + 1 = 3. None of the three files holds a LayerNorm, so its entry stays
  // 0.
  std::vector<unsigned long> drawn = {2, 3, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < before.size(); i++) {
    // The extra 1 is the draw made by the second next() call. If ReLU stood at 5 before, the two
    // loaded activations take 6 and 7, and the new one gets 8 = 5 + 1 + 2.
    EXPECT_EQ(after[i], before[i] + 1 + drawn[i]) << i;
  }
}

// ------------------------------------------------------- patches and switch

// Input(6) -> patch_emb (2 patches of 3 -> 4, ReLU) -> patch_sum -> fc_2.
struct PatchFixture {
  std::shared_ptr<LayerRecord> kernel = std::make_shared<LayerRecord>();
  std::shared_ptr<LayerRecord> out = std::make_shared<LayerRecord>();
  ModelRecord model;
  CompPtr x, label, e, s, y;

  PatchFixture() {
    *kernel =
        DenseFixture::layer(4, 3, 0, ramp(12, 0.6f, 0.2f), ramp(4, 0.1f, 0.9f));
    *out =
        DenseFixture::layer(2, 4, 1, ramp(8, 0.5f, 0.3f), ramp(2, 0.1f, 0.4f));
    x = comp(inputOp("input_1", 6), {}, "tensor_1");
    label = comp(inputOp("input_2", 2), {}, "tensor_5");
    // One kernel serves both patches: 6 inputs split into 2 patches of 3, each patch gives 4
    // values, and the sum over patches reduces those 8 values to the 4 that fc_2 takes.
    auto emb = patchEmbeddingOp("patch_emb", kernel, 2);
    auto sum = patchSumOp("patch_sum", 2, 4);
    auto fc = fullyConnectedOp("fc_2", out);
    e = comp(emb, {x}, "tensor_2");
    s = comp(sum, {e}, "tensor_3");
    y = comp(fc, {s, label}, "tensor_4");
    model.inputs = {x};
    model.outputs = {y};
    model.labels = {label};
    model.losses = {comparativeLoss("CategoricalCrossEntropy", y, label)};
    model.ops = {emb, sum, fc};
    model.order = {e, s, y};
  }

  std::string bytes() const { return writeModel(model); }

  ModelPtr reference() const {
    auto in = Input::make(6);
    auto emb = PatchEmbedding::make(4, 3, 2, 1.0f, "relu");
    emb->setWeights(kernel->weights.data());
    emb->setBiases(kernel->biases.data());
    auto fc = FullyConnected::make(2, 4, 1.0f, "softmax");
    fc->setWeights(out->weights.data());
    fc->setBiases(out->biases.data());
    return referenceModel(
        {in}, fc->apply(PatchSum::make(2, 4)->apply(emb->apply(in))), 2);
  }
};

TEST(LegacyOps, PatchModelPredictsLikeMake) {
  PatchFixture fixture;
  auto model = loadBytes(fixture.bytes());
  expectSamePredictions(model, fixture.reference(),
                        {denseBatch(ramp(12, 1.0f, 0.5f), 6)});
  auto emb = std::dynamic_pointer_cast<PatchEmbedding>(model->ops()[0]);
  ASSERT_NE(emb, nullptr);
  // The fixture does not set these counters; they come from the op record. The two values differ,
  // so swapping the fields while reading would be noticed.
  EXPECT_EQ(emb->updatesSinceRebuild(), 1u);
  EXPECT_EQ(emb->updatesSinceReconstruct(), 3u);
}

// Tokens(2) and data(4) -> switch_1 over two softmax kernels of 3.
struct SwitchFixture {
  std::shared_ptr<LayerRecord> k0 = std::make_shared<LayerRecord>();
  std::shared_ptr<LayerRecord> k1 = std::make_shared<LayerRecord>();
  // Kept apart from the op, which is built only in bytes(), so a test can replace, null or clear
  // kernels before the file is written.
  std::vector<SwitchKernel> kernels;
  ModelRecord model;
  CompPtr tokens, data, label, y;

  SwitchFixture() {
    *k0 =
        DenseFixture::layer(3, 4, 1, ramp(12, 0.5f, 0.1f), ramp(3, 0.2f, 0.5f));
    *k1 =
        DenseFixture::layer(3, 4, 1, ramp(12, 0.7f, 1.9f), ramp(3, 0.3f, 2.5f));
    kernels = {{fullyConnectedOp("fc_8", k0)}, {fullyConnectedOp("fc_9", k1)}};
    tokens = comp(inputOp("input_1", 2), {}, "tensor_1");
    data = comp(inputOp("input_2", 4), {}, "tensor_2");
    label = comp(inputOp("input_3", 3), {}, "tensor_4");
  }

  // Not const, unlike in the other fixtures: it assembles the op and the model from the current
  // kernels and inputs on each call.
  std::string bytes() {
    auto op = switchOp("switch_1", kernels);
    y = comp(op, {tokens, data, label}, "tensor_3");
    model.inputs = {tokens, data};
    model.outputs = {y};
    model.labels = {label};
    model.losses = {comparativeLoss("CategoricalCrossEntropy", y, label)};
    model.ops = {op};
    model.order = {y};
    return writeModel(model);
  }

  static TensorList batch() {
    // Each sample has one token, which selects the kernel: samples 0 and 2 use kernel 1 and sample
    // 1 uses kernel 0, so both kernels take part in the comparison.
    return {sparseBatch({1, 0, 1}, {1.0f, 1.0f, 1.0f}, 1, 2),
            denseBatch(ramp(12, 1.0f, 0.8f), 4)};
  }

  ModelPtr reference() const {
    auto t = Input::make(2);
    auto d = Input::make(4);
    // 2 layers of 3 neurons over 4 inputs; the weights are then set for each layer by its index.
    auto op = Switch::make(2, 3, 4, 1.0f, "softmax", nullptr);
    op->setWeights(0, k0->weights.data());
    op->setBiases(0, k0->biases.data());
    op->setWeights(1, k1->weights.data());
    op->setBiases(1, k1->biases.data());
    return referenceModel({t, d}, op->apply({t, d}), 3);
  }
};

TEST(LegacyOps, SwitchModelPredictsLikeMake) {
  SwitchFixture fixture;
  auto model = loadBytes(fixture.bytes());
  expectSamePredictions(model, fixture.reference(), SwitchFixture::batch());
  auto op = std::dynamic_pointer_cast<Switch>(model->ops()[0]);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->name(), "switch_1");
  // The kernel inside the switch keeps the name from the file, although it is not in the model's
  // own op list.
  EXPECT_EQ(op->layer(1)->name(), "fc_9");

  // Writing fails inside the first kernel, whose layer may not be written.
  expectLoadOnly(model->ops()[0]);
}

// Every fixture without MaxPool1D saves in the current layout and loads back
// with the same predictions.
TEST(LegacyOps, FixturesLoadBackFromTheCurrentLayout) {
  struct Case {
    std::string bytes;
    TensorList batch;
  };
  // The fixtures are temporaries; only their bytes and batches are kept. The graph fixture without
  // pooling has its own test above.
  std::vector<Case> cases = {
      {EmbeddingFixture(true).bytes(), {EmbeddingFixture::batch()}},
      {RobezFixture().bytes(), {RobezFixture::batch()}},
      {PatchFixture().bytes(), {denseBatch(ramp(12, 1.0f, 0.5f), 6)}},
      {SwitchFixture().bytes(), SwitchFixture::batch()},
  };
  for (const auto& c : cases) {
    auto model = loadBytes(c.bytes);
    std::ostringstream out;
    model->saveStream(out);
    uint32_t class_version;
    std::memcpy(&class_version, out.str().data(), 4);
    EXPECT_EQ(class_version, Model::kClassVersion);
    // The second model is compared with the first loaded one, so this checks the round trip alone.
    // It covers more than the parameters: hash settings and activations must survive too.
    expectSamePredictions(loadBytes(out.str()), model, c.batch);
  }
}

// ------------------------------------------------------------------ writers

std::string recordBytes(const RecordPtr& record) {
  // Writes a single op with no model around it, in the polymorphic form that readRecord expects.
  LeWriter w;
  writePolymorphic(w, record);
  return w.bytes();
}

OpPtr readRecord(const std::string& bytes) {
  std::istringstream in(bytes);
  ar::BinaryInputArchive archive(in);
  OpPtr op;
  // Reading through the base pointer lets the type name in the bytes choose which op is created.
  archive(op);
  return op;
}

// None of these ops holds trained parameters. Each is read and archived again without being
// applied to an input, so the sizes written back must be the ones that were read.
TEST(LegacyOps, AllowedWritersProduceTheGeneratorBytes) {
  std::vector<RecordPtr> records = {
      concatenateOp("concat_2", {3, 5}, {0, 3}),
      reluOp("relu_7", 9),
      tanhOp("tanh_8", 4),
      dotProductOp("dot"),
      cosineSimilarityOp("cos"),
      patchSumOp("patch_sum", 3, 5),
      maxPoolOp("max_pool_1d_4", 6, 2),
      quantileMixingOp("quantile_mixing_3", 0.25f, 12, 4),
  };
  for (const auto& record : records) {
    std::string bytes = recordBytes(record);
    auto op = readRecord(bytes);
    std::ostringstream out;
    {
      // The archive is gone before its stream is compared.
      ar::BinaryOutputArchive archive(out);
      archive(op);
    }
    EXPECT_EQ(out.str(), bytes) << record->type_name;
  }
}

TEST(LegacyOps, RefusedWritersThrowTheLoadOnlyMessage) {
  // The temporary fixture ends with this statement. The copied record keeps its own shared pointer
  // to the block, so the block stays alive until it is written.
  auto robez = std::make_shared<EmbeddingLayerRecord>(*RobezFixture().sum);
  std::vector<RecordPtr> records = {
      embeddingOp("emb_1", EmbeddingFixture().emb),
      robezOp("robez_1", robez),
      patchEmbeddingOp("patch_emb", PatchFixture().kernel, 2),
      weightedSumOp("weighted_sum_1", 1, 2, {0.5f, 0.25f}),
  };
  for (const auto& record : records) {
    // Reading happens first and must succeed; the refusal is expected only when the op is written.
    expectLoadOnly(readRecord(recordBytes(record)));
  }
}

// ---------------------------------------------------------- damaged files

TEST(LegacyOps, EveryTruncationFails) {
  // The checkpoint form is used so that cuts inside the stored moments are covered as well.
  expectEveryTruncationFails(EmbeddingFixture(true).bytes());
  expectEveryTruncationFails(RobezFixture().bytes());
  expectEveryTruncationFails(GraphFixture().bytes());
  expectEveryTruncationFails(PatchFixture().bytes());
  expectEveryTruncationFails(SwitchFixture().bytes());
}

// One named change to a fixture, made after construction and before its bytes are written.
template <class Fixture>
struct Corruption {
  const char* what;
  std::function<void(Fixture&)> corrupt;
};

// Works for any fixture that can be built without arguments and has bytes(). Callers name the
// fixture type explicitly, as it cannot be deduced from a braced list. Each case starts from a new
// fixture, and the label tells which one did not throw.
template <class Fixture>
void expectCorruptionsFail(const std::vector<Corruption<Fixture>>& cases) {
  for (const auto& c : cases) {
    Fixture fixture;
    c.corrupt(fixture);
    EXPECT_THROW(loadBytes(fixture.bytes()), std::exception) << c.what;
  }
}

TEST(LegacyOps, EmbeddingCorruptionsFail) {
  using F = EmbeddingFixture;
  // In the oversized case 2^32 + 4 turns into 4, the true dim, once cut to 32 bits, so a check
  // made after narrowing would miss it.
  expectCorruptionsFail<F>({
      {"short table", [](F& f) { f.emb->embeddings.pop_back(); }},
      {"long biases", [](F& f) { f.emb->biases.push_back(1.0f); }},
      {"dim beyond 32 bits", [](F& f) { f.emb->dim = (1ull << 32) + 4; }},
      {"unknown activation", [](F& f) { f.emb->activation = 5; }},
      {"input unlike input_dim",
       [](F& f) { f.x->op = inputOp("input_1", 11); }},
      {"short moments",
       [](F& f) {
         f.emb->serialize_optimizer = true;
         // One value per moment array against a table of 40 floats.
         f.emb->embedding_state =
             std::make_shared<LegacyState>(LegacyState{{1.0f}, {1.0f}});
       }},
  });
}

TEST(LegacyOps, RobezCorruptionsFail) {
  using F = RobezFixture;
  // Several cases are plausible on their own and wrong only in context: 24 is a multiple of the
  // chunk size but does not follow from the settings, which give 20, and a dim of 6 fits the
  // summing op but not the concatenating one. A log size of 64 matters because shifting a 64-bit
  // value by 64 is undefined in C++.
  expectCorruptionsFail<F>({
      {"short block", [](F& f) { f.block->pop_back(); }},
      {"stored block size unlike the settings",
       [](F& f) { f.sum->block_size = 24; }},
      {"stored output dim unlike the settings",
       [](F& f) { f.cat->total_dim = 6; }},
      {"chunk marks of another count",
       [](F& f) { f.sum->touched_chunks.push_back(false); }},
      {"log block size 0", [](F& f) { f.sum->log_block_size = 0; }},
      {"log block size 64", [](F& f) { f.sum->log_block_size = 64; }},
      {"chunk size 0", [](F& f) { f.sum->chunk_size = 0; }},
      {"unknown reduction", [](F& f) { f.sum->reduction = 3; }},
      {"concatenation without tokens",
       [](F& f) { f.cat->tokens_per_input.reset(); }},
      {"no layer",
       [](F& f) { f.model.ops[0] = f.a->op = robezOp("robez_1", nullptr); }},
      {"null block", [](F& f) { f.sum->block = nullptr; }},
      {"block referring to a computation",
       [](F& f) { f.cat->block_alias = f.x.get(); }},
      {"short moments",
       [](F& f) {
         f.sum->serialize_optimizer = true;
         // The block has 20 floats, so single-value moment arrays cannot belong to it.
         f.sum->state =
             std::make_shared<LegacyState>(LegacyState{{1.0f}, {1.0f}});
       }},
      {"concatenation layout unlike its inputs",
       [](F& f) {
         // The total is still 18 and the offsets are correct running sums, so only a comparison
         // with the actual inputs of 6 and 12 values finds the swap.
         f.model.ops[2] = f.joined->op =
             concatenateOp("concat_3", {12, 6}, {0, 12});
       }},
  });
}

TEST(LegacyOps, GraphCorruptionsFail) {
  using F = GraphFixture;
  // An op is referred to by both the op list and its computation, and both must change or the file
  // would fail for that disagreement instead. The list is searched first, while c->op still holds
  // the old record to compare with, and op is moved only at the end.
  auto replace = [](F& f, const CompPtr& c, RecordPtr op) {
    for (auto& existing : f.model.ops) {
      if (existing == c->op) {
        existing = op;
      }
    }
    c->op = std::move(op);
  };
  expectCorruptionsFail<F>({
      {"offsets not the running sums",
       [&](F& f) {
         // With dims 1 and 1 the second offset has to be 1.
         replace(f, f.pair, concatenateOp("concat_5", {1, 1}, {0, 2}));
       }},
      {"offsets shorter than dims",
       [&](F& f) {
         replace(f, f.pair, concatenateOp("concat_5", {1, 1}, {0}));
       }},
      {"concatenation never applied",
       [&](F& f) { replace(f, f.pair, concatenateOp("concat_5", {}, {})); }},
      {"concatenation dims beyond 32 bits",
       [&](F& f) {
         // The offsets are right for these dims, but the total is 2^32, which wraps to 0 in 32
         // bits.
         replace(f, f.pair,
                 concatenateOp("concat_5", {0xFFFFFFFFu, 1}, {0, 0xFFFFFFFFu}));
       }},
      {"activation dim unlike its input",
       [&](F& f) { replace(f, f.relu, reluOp("relu_2", 5)); }},
      {"activation never applied",
       [&](F& f) { replace(f, f.tanh, tanhOp("tanh_4", 0)); }},
      {"max pool window 0",
       [&](F& f) { replace(f, f.pooled, maxPoolOp("max_pool_1d_1", 3, 0)); }},
      {"max pool windows unlike its input",
       [&](F& f) { replace(f, f.pooled, maxPoolOp("max_pool_1d_1", 2, 2)); }},
      {"quantile mixing window 0",
       [&](F& f) {
         // A window of 0 cannot divide the input into groups.
         replace(f, f.mixed, quantileMixingOp("quantile_mixing_1", 0.5f, 6, 0));
       }},
      {"quantile mixing output unlike its input",
       [&](F& f) {
         // Window 3 divides 3, so the settings agree with each other; the mismatch is with the 6
         // values coming from tanh_4.
         replace(f, f.mixed, quantileMixingOp("quantile_mixing_1", 0.5f, 3, 3));
       }},
      {"quantile mixing window not dividing",
       [&](F& f) {
         // 6 values leave a remainder of 2 with a window of 4.
         replace(f, f.mixed, quantileMixingOp("quantile_mixing_1", 0.5f, 6, 4));
       }},
      {"short weighted-sum weights",
       [&](F& f) {
         // 2 chunks of 3 need 6 weights and only 5 are given.
         replace(f, f.summed,
                 weightedSumOp("weighted_sum_1", 2, 3, ramp(5, 1.0f, 0.0f)));
       }},
      {"weighted-sum chunks beyond 32 bits",
       [&](F& f) {
         // 0 chunks times 2^33 is 0, which matches the empty weights, so a check of the product
         // alone would accept it. The size itself has to be tested against the 32-bit range.
         replace(f, f.summed,
                 weightedSumOp("weighted_sum_1", 0, 1ull << 33, {}));
       }},
      {"short weighted-sum moments",
       [&](F& f) {
         // The 6 weights are correct here; the moment arrays with one value each are not.
         replace(f, f.summed,
                 weightedSumOp("weighted_sum_1", 2, 3, f.sum_weights, true,
                               std::make_shared<LegacyState>(
                                   LegacyState{{1.0f}, {1.0f}})));
       }},
      {"dot product over three inputs",
       [](F& f) { f.dot->inputs.push_back(f.relu); }},
  });
}

TEST(LegacyOps, PatchAndSwitchCorruptionsFail) {
  using P = PatchFixture;
  expectCorruptionsFail<P>({
      {"patch embedding without kernel",
       [](P& f) {
         f.model.ops[0] = f.e->op = patchEmbeddingOp("patch_emb", nullptr, 2);
       }},
      {"patches unlike the input",
       [](P& f) {
         // 3 patches of 3 would need 9 inputs, and the model has 6.
         f.model.ops[0] = f.e->op = patchEmbeddingOp("patch_emb", f.kernel, 3);
       }},
      {"patch sum unlike its input",
       [](P& f) { f.model.ops[1] = f.s->op = patchSumOp("patch_sum", 2, 5); }},
      {"patch sum beyond 32 bits",
       [](P& f) {
         // As with the weighted sum, the zero factor hides the oversized one in the product.
         f.model.ops[1] = f.s->op = patchSumOp("patch_sum", 0, 1ull << 33);
       }},
  });
  using S = SwitchFixture;
  expectCorruptionsFail<S>({
      {"no kernels", [](S& f) { f.kernels.clear(); }},
      {"null kernel", [](S& f) { f.kernels[1].op = nullptr; }},
      {"foreign kernel",
       [](S& f) {
         // A LayerNorm is a loadable op, so the failure has to come from its not being a fully
         // connected kernel.
         f.kernels[1] = {layerNormOp("layer_norm_1", {1.0f}, {0.0f}), true};
       }},
      {"kernel unlike kernel 0",
       [](S& f) {
         // The layer is consistent in itself, with 5 * 4 weights and 5 biases, but kernel 0 has 3
         // neurons and the kernels of a switch must have the same shape.
         auto other = std::make_shared<LayerRecord>(DenseFixture::layer(
             5, 4, 1, ramp(20, 0.1f, 0.0f), ramp(5, 0.1f, 0.0f)));
         f.kernels[1].op = fullyConnectedOp("fc_9", other);
       }},
      {"tokens unlike the kernel count",
       [](S& f) { f.tokens->op = inputOp("input_1", 3); }},
  });
}

}  // namespace
}  // namespace velmora::tovel

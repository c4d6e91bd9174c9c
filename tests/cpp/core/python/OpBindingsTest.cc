/*
 * Checks the Python bindings of the graph ops by running short Python snippets and looking at the
 * results from C++. Each test passes a snippet to runPython, takes ops, computations and errors
 * out of the returned namespace, and casts them to C++ types to see what the binding really
 * stored. Bad calls go through err in Python and are compared afterwards with errorOf or
 * expectErrors. Two tests also build a Model from the wired computations and run a forward pass,
 * so dimensions must agree along the whole graph.
 */
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Loss.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/PatchEmbedding.h>
#include <velmora/core/ops/RobeZ.h>
#include <velmora/core/python/OpBindings.h>
#include <velmora/hashtable/SampledHashTable.h>
#include <velmora/utils/Random.h>

#include "core/python/ScratchModule.h"

#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::python::testing {
namespace {

// short relies on the defaults while full spells the arguments out, so one loop can hold both to
// the same values, and a changed default fails for short alone.
TEST(OpBindings, FullyConnectedDefaultsAndArrays) {
  // np.zeros(50) has as many values as a 10 by 5 matrix but is refused for having one dimension.
  // 2**32 does not fit in 32 bits and 10.0 is a float, so both fail with TypeError. copy is
  // overwritten before the C++ checks run, so they would see zeros if the getter handed out the
  // op's own memory.
  auto g = runPython(R"(
short = v.FullyConnected(10, 5)
full = v.FullyConnected(10, 5, 1.0, "relu", None, True, 4, 100)
w64 = np.arange(50, dtype=np.float64).reshape(10, 5) / 8
short.set_weights(w64)
short.set_biases(np.ones(10))
copy = short.weights
copy[:] = 0
errors = [
    err(lambda: short.set_weights(w64.T)),
    err(lambda: short.set_weights(np.zeros(50))),
    err(lambda: short.set_biases(np.zeros((10, 1)))),
    err(lambda: setattr(short, "weights", w64)),
    err(lambda: v.FullyConnected(2**32, 5)),
    err(lambda: v.FullyConnected(10.0, 5)),
    err(lambda: short.set_sparsity(0.0)),
    err(lambda: short(None)),
    err(lambda: short.set_hash_table(None, None)),
]
dense_table = short.get_hash_table()
sparse = v.FullyConnected(100, 5, sparsity=0.1)
fn, table = sparse.get_hash_table()
)");
  for (const char* name : {"short", "full"}) {
    auto op = g[name].cast<std::shared_ptr<tovel::FullyConnected>>();
    EXPECT_EQ(op->dim(), 10u);
    EXPECT_EQ(op->inputDim(), 5u);
    EXPECT_EQ(op->kernel()->sparsity(), 1.0f);
    EXPECT_EQ(op->kernel()->activation(), tovel::ActivationFunction::ReLU);
    EXPECT_TRUE(op->kernel()->useBias());
    EXPECT_EQ(op->rebuildHashTablesInterval(), 4u);
    EXPECT_EQ(op->reconstructHashFunctionsInterval(), 100u);
  }
  auto op = g["short"].cast<std::shared_ptr<tovel::FullyConnected>>();
  // Row 9, column 4 lies at 9 * 5 + 4 = 49. The value 6.125 is exact in float32, so plain equality
  // works.
  EXPECT_EQ(op->weightsPtr()[49], 49.0f / 8);  // cast to float32, stored
  EXPECT_EQ(op->biasesPtr()[9], 1.0f);
  // The refused set_sparsity(0.0) must leave the old value in place.
  EXPECT_EQ(op->kernel()->sparsity(), 1.0f);

  // Entries follow the order of the errors list in the snippet, so a case added there needs its
  // entry at the same position here. An empty message leaves the text open.
  expectErrors(
      g["errors"],
      {
          {"ValueError", "Expected weights to be 2D array with shape (10, 5)."},
          {"ValueError", "Expected weights to be 2D array with shape (10, 5)."},
          {"ValueError", "Expected biases to be 1D array with shape (10,)."},
          {"AttributeError", ""},
          {"TypeError", ""},
          {"TypeError", ""},
          {"ValueError",
           "sparsity must be between 0 exclusive and 1 inclusive."},
          {"TypeError", ""},
          {"TypeError", ""},
      });
  // At sparsity 1.0 the op has no hash table, and the getter returns a pair of None instead of
  // raising.
  EXPECT_TRUE(g["dense_table"].cast<py::tuple>()[0].is_none());
  EXPECT_TRUE(g["dense_table"].cast<py::tuple>()[1].is_none());
  EXPECT_FALSE(g["fn"].is_none());
  EXPECT_FALSE(g["table"].is_none());
}

// Embedding keeps its matrix as (input_dim, dim), here (3, 8), the reverse of FullyConnected.
// Biases can be set and read back even with bias=False. The second argument of
// duplicate_with_new_reduction may be None but must be given.
TEST(OpBindings, EmbeddingArraysAndRobeZ) {
  auto g = runPython(R"(
emb = v.Embedding(8, 3, "linear", bias=False)
emb.set_biases(np.arange(8))
weights = np.arange(24, dtype=np.float32).reshape(3, 8)
emb.set_weights(weights)
errors = [
    err(lambda: emb.set_weights(weights.T)),
    err(lambda: emb.set_biases(np.zeros((8, 1)))),
    err(lambda: v.Embedding(8, 3)),
]
biases = emb.biases
robez = v.RobeZ(2, 4, 10, "sum")
same = robez.duplicate_with_new_reduction("avg", None)
dup_err = err(lambda: robez.duplicate_with_new_reduction("avg"))
seed_err = err(lambda: v.RobeZ(2, 4, 10, "sum", seed=None))
)");
  EXPECT_EQ(g["biases"].cast<std::vector<float>>()[7], 7.0f);
  EXPECT_EQ(g["emb"].attr("weights").attr("shape").cast<std::vector<int>>(),
            (std::vector<int>{3, 8}));
  expectErrors(
      g["errors"],
      {{"ValueError", "Expected weights to be 2D array with shape (3, 8)."},
       {"ValueError", "Expected biases to be 1D array with shape (8,)."},
       {"TypeError", ""}});
  EXPECT_FALSE(g["same"].is_none());
  EXPECT_EQ(errorOf(g["dup_err"]).first, "TypeError");
  // A seed may be left out, yet an explicit None is refused.
  EXPECT_EQ(errorOf(g["seed_err"]).first, "TypeError");
}

uint32_t robezSeed(const py::handle& robez) {
  return robez.cast<std::shared_ptr<tovel::RobeZ>>()->kernel().hashSeed();
}

// Seeding with 1234 and drawing once gives the value that the next unseeded op should receive. A
// default evaluated once, when the binding is registered, could not follow the reset.
TEST(OpBindings, RobeZWithoutASeedDrawsOneWhenMade) {
  // The draw happens at construction, so set_seed before it repeats it.
  setSeed(1234);
  uint32_t expected = randomEngineDraw();
  for (int run = 0; run < 2; run++) {
    setSeed(1234);
    // a has to be the first to draw after setSeed, or it would get a later value than expected. c
    // passes 99 as the seventh positional argument and must keep it.
    auto g = runPython(R"(
a = v.RobeZ(2, 4, 10, "sum")
c = v.RobeZ(2, 4, 10, "sum", None, 4, 99)
)");
    EXPECT_EQ(robezSeed(g["a"]), expected);
    EXPECT_EQ(robezSeed(g["c"]), 99u);
  }
  // There is no reset before this snippet, so b draws from an engine that a has already advanced.
  // The keywords also pin the argument names.
  auto g = runPython(R"(
b = v.RobeZ(num_embedding_lookups=2, lookup_size=4, log_embedding_block_size=10, reduction="sum")
)");
  EXPECT_NE(robezSeed(g["b"]), expected);
}

// tokens feeds two branches, one through hidden and normed to out, the other through emb to out2.
// The model is not given the labels as inputs; they reach it through the losses.
TEST(OpBindings, InputAndOpsWireAGraphTheModelAccepts) {
  auto g = runPython(R"(
errors = [err(lambda: v.Input(2**32)), err(lambda: v.Input(-1)),
          err(lambda: v.Input(3.0))]
three = v.Input(dim=3)
tokens = v.Input(100)
hidden = v.FullyConnected(16, 100, activation="relu")(tokens)
normed = v.LayerNorm()(hidden)
emb = v.Embedding(16, 100, "relu")(tokens)
out = v.FullyConnected(10, 16, sparsity=0.5, activation="softmax")(normed)
out2 = v.FullyConnected(4, 16, activation="sigmoid")(emb)
labels = v.Input(10)
labels2 = v.Input(4)
losses = [v.losses.CategoricalCrossEntropy(out, labels),
          v.losses.BinaryCrossEntropy(activations=out2, labels=labels2)]
mismatch = err(lambda: v.FullyConnected(10, 5)(tokens))
)");
  for (auto error : g["errors"]) {
    EXPECT_EQ(errorOf(error).first, "TypeError");
  }
  EXPECT_EQ(g["three"].cast<tovel::ComputationPtr>()->dim(), 3u);
  EXPECT_EQ(errorOf(g["mismatch"]).first, "ValueError");

  auto model =
      tovel::Model::make({g["tokens"].cast<tovel::ComputationPtr>()},
                         {g["out"].cast<tovel::ComputationPtr>(),
                          g["out2"].cast<tovel::ComputationPtr>()},
                         g["losses"].cast<std::vector<tovel::LossPtr>>());
  // hidden, normed, emb, out and out2 make five; the layer whose call failed is not part of the
  // graph.
  EXPECT_EQ(model->ops().size(), 5u);
  std::vector<uint32_t> ids = {1, 50};
  std::vector<float> ones = {1.0f, 1.0f};
  // One sparse row of dimension 100 with two nonzeros, at positions 1 and 50.
  auto outputs = model->forward(
      {tovel::Tensor::fromArray(ids.data(), ones.data(), 1, 100, 2, false)},
      /* use_sparsity= */ false);
  EXPECT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0]->dim(), 10u);
}

// The matrix has 64 * 16 = 1024 entries, so index 1023 is the last and holds 255.75, exact in
// float32. The default rebuild interval is 10 here, against 4 for FullyConnected. The table given
// to full comes from a FullyConnected with the same 64 by 16 shape and sparsity.
TEST(OpBindings, PatchEmbeddingDefaultsAndArrays) {
  auto g = runPython(R"(
short = v.PatchEmbedding(64, 16, 8)
w64 = np.arange(1024, dtype=np.float64).reshape(64, 16) / 4
short.set_weights(w64)
short.set_biases(np.arange(64))
errors = [
    err(lambda: short.set_weights(w64.T)),
    err(lambda: short.set_weights(np.zeros(64))),
    err(lambda: short.set_biases(np.zeros((64, 1)))),
    err(lambda: short.set_hash_table(None, None)),
    err(lambda: v.PatchEmbedding(64, 16)),
    err(lambda: v.PatchEmbedding(64, 16.0, 8)),
    err(lambda: v.PatchEmbedding(64, 16, -8)),
]
full = v.PatchEmbedding(emb_dim=64, patch_dim=16, n_patches=8, sparsity=0.25,
                        activation="softmax", sampling_config=None,
                        use_bias=False, rebuild_hash_tables=3,
                        reconstruct_hash_functions=5)
fn, table = v.FullyConnected(64, 16, sparsity=0.25).get_hash_table()
full.set_hash_table(hash_fn=fn, hash_table=table)
)");
  auto op = g["short"].cast<std::shared_ptr<tovel::PatchEmbedding>>();
  EXPECT_EQ(op->embDim(), 64u);
  EXPECT_EQ(op->patchDim(), 16u);
  EXPECT_EQ(op->nPatches(), 8u);
  EXPECT_EQ(op->kernel()->sparsity(), 1.0f);
  EXPECT_EQ(op->kernel()->activation(), tovel::ActivationFunction::ReLU);
  EXPECT_TRUE(op->kernel()->useBias());
  EXPECT_EQ(op->rebuildHashTablesInterval(), 10u);
  EXPECT_EQ(op->reconstructHashFunctionsInterval(), 100u);
  EXPECT_EQ(op->kernel()->weights()[1023], 1023.0f / 4);  // cast, stored
  EXPECT_EQ(op->kernel()->biases()[63], 63.0f);
  expectErrors(
      g["errors"],
      {
          {"ValueError",
           "Expected weights to be 2D array with shape (64, 16)."},
          {"ValueError",
           "Expected weights to be 2D array with shape (64, 16)."},
          {"ValueError", "Expected biases to be 1D array with shape (64,)."},
          {"TypeError", ""},
          {"TypeError", ""},
          {"TypeError", ""},
          {"TypeError", ""},
      });

  auto full = g["full"].cast<std::shared_ptr<tovel::PatchEmbedding>>();
  EXPECT_EQ(full->kernel()->sparsity(), 0.25f);
  EXPECT_EQ(full->kernel()->activation(), tovel::ActivationFunction::Softmax);
  EXPECT_FALSE(full->kernel()->useBias());
  EXPECT_EQ(full->rebuildHashTablesInterval(), 3u);
  EXPECT_EQ(full->reconstructHashFunctionsInterval(), 5u);
  // The pointers are equal, so the op shares the table handed over from Python instead of copying
  // it.
  EXPECT_EQ(full->kernel()->getHashTable().second,
            g["table"].cast<std::shared_ptr<hashtable::SampledHashTable>>());
}

// Every graph-op class wired from Python into one model; the unnamed
// comparison ops are named in C++, as the model wants unique names.
TEST(OpBindings, GraphOpsWireAModel) {
  // a and r, 32 wide each, join to 64, which pe reads as 4 patches of 16 and turns into 4 of 8; ps
  // sums those to 8. On the other branch ws gives 16, pooling by 2 leaves 8, and qm must come out
  // at 8 to match ps. With its arguments swapped, DlrmAttention gets 32 values first and then 8,
  // which is no multiple of 32.
  auto g = runPython(R"(
x = v.Input(32)
h = v.FullyConnected(32, 32, activation="linear")(x)
a = v.Tanh()(h)
r = v.Relu()(h)
c = v.Concatenate()((a, r))
pe = v.PatchEmbedding(8, 16, 4)(c)
ps = v.PatchSum(n_patches=4, patch_dim=8)(pe)
ws = v.WeightedSum(2, 16)(h)
mp = v.MaxPool1D(window_size=2)(ws)
qm = v.QuantileMixing(4, 0.5)(mp)
dot = v.DotProduct()(ps, qm)
cos = v.CosineSimilarity()(ps, qm)
dlrm = v.DlrmAttention()(ps, pe)
losses = [v.losses.BinaryCrossEntropy(dot, v.Input(1)),
          v.losses.BinaryCrossEntropy(cos, v.Input(1)),
          v.losses.CategoricalCrossEntropy(dlrm, v.Input(10))]
names = ["Concatenate", "LayerNorm", "Tanh", "Relu", "DotProduct",
         "CosineSimilarity", "DlrmAttention", "PatchEmbedding", "PatchSum",
         "WeightedSum", "MaxPool1D", "QuantileMixing"]
bases = [getattr(v, n).__bases__[0].__name__ for n in names]
errors = [
    err(lambda: v.Concatenate()("ab")),
    err(lambda: v.Concatenate()([a, None])),
    err(lambda: v.Tanh()(None)),
    err(lambda: v.DotProduct()(ps)),
    err(lambda: v.DlrmAttention()(pe, ps)),
    err(lambda: v.QuantileMixing(4, 1.0)),
    err(lambda: v.MaxPool1D(2.0)),
    err(lambda: v.Relu(1)),
]
)");
  EXPECT_EQ(g["bases"].cast<std::vector<std::string>>(),
            std::vector<std::string>(12, "Op"));
  expectErrors(
      g["errors"],
      {
          {"TypeError", ""},
          {"TypeError", ""},
          {"TypeError", ""},
          {"TypeError", ""},
          {"ValueError",
           "Embedding dimension must be a multiple of the fully connected "
           "label dimension."},
          {"ValueError",
           "Frac argument to QuantilMixing must be in the range (0,1)."},
          {"TypeError", ""},
          {"TypeError", ""},
      });

  // This order is also the order of results, so results[1] below is the cosine.
  std::vector<tovel::ComputationPtr> outputs;
  for (const char* name : {"dot", "cos", "dlrm"}) {
    outputs.push_back(g[name].cast<tovel::ComputationPtr>());
    outputs.back()->op()->setName(name);
  }
  EXPECT_EQ(g["c"].cast<tovel::ComputationPtr>()->dim(), 64u);
  auto model =
      tovel::Model::make({g["x"].cast<tovel::ComputationPtr>()}, outputs,
                         g["losses"].cast<std::vector<tovel::LossPtr>>());
  EXPECT_EQ(model->ops().size(), 12u);
  std::vector<float> values(2 * 32);
  for (size_t i = 0; i < values.size(); i++) {
    // Values run from -3 to 3. As 32 is no multiple of 7, the second row starts at 32 % 7 - 3 = 1,
    // and the two samples differ.
    values[i] = static_cast<float>(i % 7) - 3.0f;
  }
  // Null indices with 32 nonzeros out of 32 describe dense rows.
  auto results = model->forward(
      {tovel::Tensor::fromArray(nullptr, values.data(), 2, 32, 32, false)},
      /* use_sparsity= */ false);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]->dim(), 1u);
  EXPECT_EQ(results[1]->dim(), 1u);
  EXPECT_EQ(results[2]->dim(), 10u);
  for (size_t i = 0; i < 2; i++) {
    float cosine = results[1]->activationsPtr()[i];
    EXPECT_GE(cosine, -1.0f);
    EXPECT_LE(cosine, 1.0f);
  }
}

}  // namespace
}  // namespace velmora::python::testing

/*
 * Checks the converters that turn ops into Python dictionaries and back. toParams yields a
 * dictionary for an op of the converter's own kind and an empty optional otherwise; fromParams
 * returns the rebuilt op together with an apply function that joins it to its inputs. The tests
 * take ops through both directions, compare settings and arrays, and feed in edited dictionaries
 * to compare the errors. Python has to be running before a dictionary is made, so each test begins
 * with startInterpreter or scratchModule.
 */
#include <velmora/core/Input.h>
#include <velmora/core/ops/Activation.h>
#include <velmora/core/ops/Concatenate.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/LayerNorm.h>
#include <velmora/core/ops/RobeZ.h>
#include <velmora/core/python/OpConverters.h>
#include <velmora/core/sampling/LshIndex.h>
#include <velmora/core/sampling/RandomSampler.h>
#include <velmora/core/sampling/RandomSamplingConfig.h>

#include "core/MessageCases.h"
#include "core/TestOps.h"
#include "core/python/ScratchModule.h"

#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include <string>
#include <tuple>
#include <vector>

namespace velmora::tovel::python {
namespace {

using velmora::python::testing::errorOf;
using velmora::python::testing::expectErrors;
using velmora::python::testing::runPython;
using velmora::python::testing::scratchModule;
using velmora::python::testing::startInterpreter;
namespace py = pybind11;

// Finds the registry entry whose opType equals type and throws when there is none, so a misspelt
// name fails at once. The reference stays valid as long as the registry keeps the entry, so
// callers may capture it.
const OpConverter& converter(const std::string& type) {
  for (const auto& c : opConverterRegistry) {
    if (c->opType() == type) {
      return *c;
    }
  }
  throw std::invalid_argument(type);
}

// The order of the registry is part of the check: ops is built in the same order, so ops[i] must
// be accepted by converter i and by no other.
TEST(OpConverters, RegistryRecognisesOnlyItsOwnKinds) {
  startInterpreter();
  std::vector<std::string> types;
  for (const auto& c : opConverterRegistry) {
    types.push_back(c->opType());
  }
  EXPECT_EQ(types,
            (std::vector<std::string>{"fully_connected", "embedding", "robe_z",
                                      "layer_norm", "concat", "tanh"}));
  std::vector<OpPtr> ops = {FullyConnected::make(4, 3, 1.0f, "relu"),
                            Embedding::make(4, 3, "relu", true),
                            RobeZ::make(1, 4, 8, "sum", std::nullopt, 4, 1),
                            LayerNorm::make(),
                            Concatenate::make(),
                            Tanh::make()};
  ASSERT_EQ(ops.size(), opConverterRegistry.size());
  for (size_t i = 0; i < ops.size(); i++) {
    for (size_t j = 0; j < opConverterRegistry.size(); j++) {
      // This covers all 36 pairs, so a converter that also accepted a foreign op would fail off
      // the diagonal.
      EXPECT_EQ(opConverterRegistry[j]->toParams(ops[i]).has_value(), i == j);
    }
  }
  // Relu shares Tanh's template but has no converter.
  for (OpPtr unknown :
       {OpPtr(testing::ScaleOp::make(4, "scale")), OpPtr(Relu::make())}) {
    for (const auto& c : opConverterRegistry) {
      EXPECT_FALSE(c->toParams(unknown));
    }
  }
}

// fromParams gets an empty dictionary here, so it needs no entry, not even the type, to make these
// ops.
TEST(OpConverters, ConcatenateAndTanhHoldOnlyTheirType) {
  startInterpreter();
  auto a = Input::make(3);
  auto b = Input::make(5);
  auto c = Input::make(2);
  for (const char* type : {"concat", "tanh"}) {
    const auto& conv = converter(type);
    auto params = conv.toParams(conv.fromParams(py::dict()).first);
    ASSERT_TRUE(params);
    EXPECT_EQ(py::len(*params), 1u);
    EXPECT_EQ((*params)["type"].cast<std::string>(), type);
  }

  // Named variables, not a structured binding: the lambdas below capture
  // them, which clang 14 refuses for bindings.
  OpPtr concat;
  ApplyFunc apply_concat;
  std::tie(concat, apply_concat) = converter("concat").fromParams(py::dict());
  ASSERT_TRUE(std::dynamic_pointer_cast<Concatenate>(concat));
  // The joined dimension is 3 + 5 + 2 = 10, and the inputs keep their order.
  auto joined = apply_concat(concat, {a, b, c});
  EXPECT_EQ(joined->inputs(), (ComputationList{a, b, c}));
  EXPECT_EQ(joined->dim(), 10u);

  OpPtr tanh_op;
  ApplyFunc apply_tanh;
  std::tie(tanh_op, apply_tanh) = converter("tanh").fromParams(py::dict());
  ASSERT_TRUE(std::dynamic_pointer_cast<Tanh>(tanh_op));
  // Only the first input, b, is used; a is ignored, which gives dimension 5 rather than 8.
  auto activated = apply_tanh(tanh_op, {b, a});
  EXPECT_EQ(activated->inputs(), (ComputationList{b}));
  EXPECT_EQ(activated->dim(), 5u);

  // Each apply function checks the class of the op it is handed, and Relu does not pass for Tanh.
  testing::expectMessages<std::runtime_error>({
      {[&] { apply_concat(tanh_op, {a}); }, "Op type mismatch in apply func."},
      {[&] { apply_tanh(Relu::make(), {a}); },
       "Op type mismatch in apply func."},
  });
}

// The unary apply function uses the first input and ignores the rest, so b with its unfitting
// dimension 7 causes no error. It wires the very op it is given instead of making a new one.
TEST(OpConverters, UnaryApplyFunctions) {
  startInterpreter();
  auto apply = OpConverter::getUnaryApplyFunc<FullyConnected>();
  OpPtr fc = FullyConnected::make(4, 3, 1.0f, "relu");
  auto a = Input::make(3);
  auto b = Input::make(7);
  auto out = apply(fc, {a, b});
  EXPECT_EQ(out->inputs(), (ComputationList{a}));
  EXPECT_EQ(out->op(), fc);
  // An empty input list surfaces as std::out_of_range, unlike the std::runtime_error for a wrong
  // or null op.
  EXPECT_THROW(apply(fc, {}), std::out_of_range);
  testing::expectMessages<std::runtime_error>({
      {[&] { apply(Embedding::make(4, 3, "relu", true), {a}); },
       "Op type mismatch in apply func."},
      {[&] { apply(nullptr, {a}); }, "Op type mismatch in apply func."},
  });
}

// The form the graph ops' converters take, shown on an op made without
// arguments.
TEST(OpConverters, ParameterlessConverterAndNaryApply) {
  startInterpreter();
  // The type name comes from the constructor, so "norm" is written although the registry calls
  // this op "layer_norm".
  ParameterlessOpConverter<LayerNorm> norms(
      "norm", OpConverter::getNaryApplyFunc<LayerNorm>());
  EXPECT_EQ(norms.opType(), "norm");
  auto params = norms.toParams(LayerNorm::make());
  ASSERT_TRUE(params);
  EXPECT_EQ(py::len(*params), 1u);
  EXPECT_EQ((*params)["type"].cast<std::string>(), "norm");
  EXPECT_FALSE(norms.toParams(FullyConnected::make(4, 3, 1.0f, "relu")));

  OpPtr op;
  ApplyFunc apply;
  std::tie(op, apply) = norms.fromParams(py::dict());
  EXPECT_TRUE(std::dynamic_pointer_cast<LayerNorm>(op));
  // Unlike the unary form, the n-ary one passes the whole list on, so a second input makes
  // LayerNorm throw instead of being dropped.
  auto a = Input::make(3);
  EXPECT_EQ(apply(op, {a})->inputs(), (ComputationList{a}));
  // Every input reaches the op's own check.
  testing::expectMessages<std::invalid_argument>({
      {[&] {
         apply(op, {a, a});
       },
       "Expected LayerNorm op to have one input."},
  });
  testing::expectMessages<std::runtime_error>({
      {[&] { apply(FullyConnected::make(4, 3, 1.0f, "relu"), {a}); },
       "Op type mismatch in apply func."},
  });
}

// With unusual values such as the intervals 7 and 9 and no bias, a field lost on the way shows up
// as a mismatch in the rebuilt op.
TEST(OpConverters, FullyConnectedRoundTrips) {
  startInterpreter();
  const auto& fc = converter("fully_connected");
  auto dense = FullyConnected::make(6, 4, 1.0f, "relu", nullptr, false, 7, 9);
  auto params = *fc.toParams(dense);
  std::vector<std::string> keys;
  for (auto item : params) {
    keys.push_back(item.first.cast<std::string>());
  }
  // A dense op writes no hash or sampling entries, yet its biases are written even though use_bias
  // is false. Python dictionaries keep insertion order, so the order of the keys is checked too.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "type", "dim", "input_dim", "sparsity", "activation",
                      "use_bias", "weights", "biases", "rebuild_hash_tables",
                      "reconstruct_hash_functions"}));
  // The op was made with "relu" but is written as "ReLU", so fromParams has to understand that
  // spelling as well.
  EXPECT_EQ(params["activation"].cast<std::string>(), "ReLU");

  auto back =
      std::dynamic_pointer_cast<FullyConnected>(fc.fromParams(params).first);
  EXPECT_EQ(back->dim(), 6u);
  EXPECT_EQ(back->inputDim(), 4u);
  EXPECT_EQ(back->kernel()->sparsity(), 1.0f);
  EXPECT_EQ(back->kernel()->activation(), ActivationFunction::ReLU);
  EXPECT_FALSE(back->kernel()->useBias());
  EXPECT_EQ(back->rebuildHashTablesInterval(), 7u);
  EXPECT_EQ(back->reconstructHashFunctionsInterval(), 9u);
  EXPECT_EQ(back->kernel()->weights(), dense->kernel()->weights());
  EXPECT_EQ(back->kernel()->biases(), dense->kernel()->biases());

  // With a RandomSamplingConfig the dictionary carries the random_sampling flag in place of
  // hash_fn, and reading it back must yield a RandomSampler.
  auto sampled = FullyConnected::make(100, 4, 0.1f, "softmax",
                                      std::make_shared<RandomSamplingConfig>());
  auto sampled_params = *fc.toParams(sampled);
  EXPECT_TRUE(sampled_params["random_sampling"].cast<bool>());
  EXPECT_FALSE(sampled_params.contains("hash_fn"));
  auto sampled_back = std::dynamic_pointer_cast<FullyConnected>(
      fc.fromParams(sampled_params).first);
  EXPECT_TRUE(std::dynamic_pointer_cast<RandomSampler>(
      sampled_back->kernel()->neuronIndex()));
}

// Each snippet edits a FullyConnected dictionary `p` of dim 3, input_dim 2
// with an LSH index, then reads it back; `op` is the result or None.
TEST(OpConverters, FullyConnectedReadingCases) {
  scratchModule();  // hash function classes
  const auto& fc = converter("fully_connected");
  auto sparse = FullyConnected::make(40, 2, 0.1f, "relu");
  auto params = *fc.toParams(sparse);
  // The no_table edit deletes this entry, so the test stops here if the op was written without
  // one.
  ASSERT_TRUE(params.contains("hash_table"));
  auto g = runPython("");
  g["base"] = params;
  // The captured reference leads to the registry's converter, not to a local copy.
  g["read"] = py::cpp_function([&fc](const py::dict& p) {
    return std::dynamic_pointer_cast<FullyConnected>(fc.fromParams(p).first);
  });
  // dict(base) is a shallow copy, so an edit must replace entries, as these do; writing into an
  // array would change base for the cases that follow. The last three edits are accepted: nested
  // lists of float64 convert to arrays, the table entries may be absent, and random_sampling may
  // be False.
  py::exec(R"(
def case(edit):
    p = dict(base)
    edit(p)
    return err(lambda: read(p))
def transposed(p): p["weights"] = p["weights"].T
def as_list(p): p["weights"] = p["weights"].astype(np.float64).tolist()
def no_table(p): del p["hash_table"]; del p["hash_table_frozen"]
def no_random(p): p["random_sampling"] = False
results = [
    case(lambda p: p.update(dim=40.0)),
    case(lambda p: p.update(dim=-1)),
    case(transposed),
    case(lambda p: p.update(biases=np.zeros(41))),
    case(lambda p: p.pop("sparsity")),
    case(as_list),
    case(no_table),
    case(no_random),
]
)",
           g);
  // Two empty strings stand for a read without an error. A float dim is a TypeError even when it
  // is whole, while a negative one is a ValueError with the same wording.
  expectErrors(
      g["results"],
      {
          {"TypeError",
           "'dim' must be an integer from 0 to 18446744073709551615, got "
           "40.0."},
          {"ValueError",
           "'dim' must be an integer from 0 to 18446744073709551615, got -1."},
          {"ValueError",
           "Invalid shape for weights in FullyConnected op. Expected (40, 2)."},
          {"ValueError",
           "Invalid shape for biases in FullyConnected op. Expected (40,)."},
          {"KeyError", "'sparsity'"},
          {"", ""},
          {"", ""},
          {"", ""},
      });
}

// The rebuilt op gets the same hash function object but a table object of its own, whose data
// compares equal to the first.
TEST(OpConverters, HashTableIsCopiedAndFreezingKept) {
  scratchModule();  // hash function classes
  const auto& fc = converter("fully_connected");
  auto sparse = FullyConnected::make(40, 2, 0.1f, "relu");
  // Freezing comes before toParams so that the flag lands in the dictionary.
  sparse->freezeHashTables(false);
  auto params = *fc.toParams(sparse);
  EXPECT_TRUE(params["hash_table_frozen"].cast<bool>());
  auto back =
      std::dynamic_pointer_cast<FullyConnected>(fc.fromParams(params).first);
  auto [fn, table] = back->getHashTable();
  auto [first_fn, first_table] = sparse->getHashTable();
  EXPECT_EQ(fn, first_fn);
  ASSERT_TRUE(table);
  EXPECT_NE(table, first_table);
  EXPECT_EQ(table->data(), first_table->data());
  EXPECT_TRUE(back->kernel()->indexFrozen());
}

TEST(OpConverters, OtherLayouts) {
  scratchModule();  // hash function classes
  auto emb = Embedding::make(3, 5, "tanh", false);
  auto robez = RobeZ::make(2, 4, 6, "average", std::nullopt, 2, 77);
  auto norm = LayerNorm::make();
  // LayerNorm::make() takes no size, so gamma and beta get theirs from this input of dimension 4.
  norm->apply(Input::make(4));
  auto g = runPython("");
  g["emb"] = *converter("embedding").toParams(emb);
  g["robez"] = *converter("robe_z").toParams(robez);
  g["norm"] = *converter("layer_norm").toParams(norm);
  for (const char* type : {"embedding", "robe_z", "layer_norm"}) {
    // type points to a string literal, so the captured pointer outlives the loop. The converter is
    // looked up when Python calls the function.
    g[py::str(std::string("read_") + type)] =
        py::cpp_function([type](const py::dict& p) {
          return converter(type).fromParams(p).first;
        });
  }
  // Embeddings have shape (input_dim, dim) = (5, 3) and biases follow dim, so np.zeros(5) is
  // refused where (3,) is expected. 2**32 is one past the largest 32-bit seed. The 2 by 2 gamma
  // has as many values as beta but fails for having two dimensions. The layer_norm dictionaries
  // carry no type entry, and the errors are still about the shapes.
  py::exec(R"(
emb_keys = list(emb)
robez_keys = list(robez)
norm_keys = list(norm)
emb_back = read_embedding(emb)
robez_back = read_robe_z(robez)
norm_back = read_layer_norm(norm)
results = [
    err(lambda: read_embedding(dict(emb, embeddings=emb["embeddings"].T))),
    err(lambda: read_embedding(dict(emb, biases=np.zeros(5)))),
    err(lambda: read_robe_z(dict(robez, embedding_block=robez["embedding_block"][1:]))),
    err(lambda: read_robe_z(dict(robez, hash_seed=2**32))),
    err(lambda: read_layer_norm(dict(gamma=np.ones(4), beta=np.ones(5)))),
    err(lambda: read_layer_norm(dict(gamma=np.ones((2, 2)), beta=np.ones(4)))),
]
)",
           g);
  EXPECT_EQ(g["emb_keys"].cast<std::vector<std::string>>(),
            (std::vector<std::string>{"type", "dim", "input_dim", "activation",
                                      "use_bias", "embeddings", "biases"}));
  EXPECT_EQ(g["robez_keys"].cast<std::vector<std::string>>(),
            (std::vector<std::string>{
                "type", "num_embedding_lookups", "lookup_size",
                "log_embedding_block_size", "reduction", "num_tokens_per_input",
                "update_chunk_size", "hash_seed", "embedding_block"}));
  EXPECT_EQ(g["norm_keys"].cast<std::vector<std::string>>(),
            (std::vector<std::string>{"type", "gamma", "beta"}));
  // The reduction is written in one spelling: "average" on the way in becomes "avg".
  EXPECT_EQ(g["robez"]["reduction"].cast<std::string>(), "avg");
  EXPECT_TRUE(g["robez"]["num_tokens_per_input"].is_none());

  auto emb_back = g["emb_back"].cast<std::shared_ptr<Op>>();
  auto e = std::dynamic_pointer_cast<Embedding>(emb_back);
  EXPECT_EQ(e->embeddings(), emb->embeddings());
  EXPECT_EQ(e->activation(), ActivationFunction::Tanh);
  EXPECT_FALSE(e->useBias());
  auto r = std::dynamic_pointer_cast<RobeZ>(g["robez_back"].cast<OpPtr>());
  // The seed has to travel with the embedding block, so 77 must come back instead of a fresh draw.
  EXPECT_EQ(r->kernel().hashSeed(), 77u);
  EXPECT_EQ(r->kernel().embeddingBlock(), robez->kernel().embeddingBlock());
  EXPECT_EQ(r->dim(), robez->dim());
  auto n = std::dynamic_pointer_cast<LayerNorm>(g["norm_back"].cast<OpPtr>());
  EXPECT_EQ(n->gamma(), norm->gamma());

  // The length is taken from the op, so the expected message does not depend on how it follows
  // from log_embedding_block_size.
  std::string block_size =
      std::to_string(robez->kernel().embeddingBlock().size());
  expectErrors(
      g["results"],
      {
          {"ValueError",
           "Invalid shape for embeddings in Embedding op. Expected (5, 3)."},
          {"ValueError",
           "Invalid shape for biases in Embedding op. Expected (3,)."},
          {"ValueError", "Expected embedding block to be 1D array of size " +
                             block_size + "."},
          {"ValueError",
           "'hash_seed' must be an integer from 0 to 4294967295, got "
           "4294967296."},
          {"ValueError",
           "Expected gamma and beta to be 1D arrays of the same size."},
          {"ValueError",
           "Expected gamma and beta to be 1D arrays of the same size."},
      });
}

}  // namespace
}  // namespace velmora::tovel::python

/*
 * Checks the conversion of a model to a Python dictionary of parameters and back. The main test
 * sends a two-branch model through modelToParams, modelFromParams and modelToParams again, then
 * compares names, step count, predictions and the two dictionaries. The others edit the dictionary
 * of a small model to see what reading accepts or refuses, and try to write an op that has no
 * converter. The bindings must be loaded through scratchModule first, because the dictionaries are
 * Python objects that also hold bound C++ types.
 */
#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/SGD.h>
#include <velmora/core/ops/Activation.h>
#include <velmora/core/ops/Concatenate.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/LayerNorm.h>
#include <velmora/core/ops/RobeZ.h>
#include <velmora/core/python/ModelParams.h>
#include <velmora/hashtable/SampledHashTable.h>
#include <velmora/utils/Random.h>

#include "core/python/ScratchModule.h"

#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>
#include <vector>

namespace velmora::tovel::python {
namespace {

using velmora::python::testing::errorOf;
using velmora::python::testing::expectErrors;
using velmora::python::testing::runPython;
using velmora::python::testing::scratchModule;
namespace py = pybind11;

// Token ids -> RobeZ -> layer norm, joined with token ids -> embedding, then
// tanh -> sparse softmax layer with an LSH index; and the embedding -> dense
// sigmoid layer. Each output has its loss.
ModelPtr twoBranchModel() {
  auto tokens = Input::make(1000);
  // Two lookups of 8 values give 16 outputs, which together with the 16 of the embedding make the
  // 32 inputs that the softmax layer expects.
  auto robez = RobeZ::make(2, 8, 10, "sum", std::nullopt, 4, 5)->apply(tokens);
  auto normed = LayerNorm::make()->apply(robez);
  auto emb = Embedding::make(16, 1000, "relu", true)->apply(tokens);
  auto joined = Concatenate::make()->apply({normed, emb});
  auto squashed = Tanh::make()->apply(joined);
  auto out_a = FullyConnected::make(64, 32, 0.25f, "softmax")->apply(squashed);
  auto out_b = FullyConnected::make(5, 16, 1.0f, "sigmoid")->apply(emb);
  auto labels_a = Input::make(64);
  auto labels_b = Input::make(5);
  auto model = Model::make({tokens}, {out_a, out_b},
                           {CategoricalCrossEntropy::make(out_a, labels_a),
                            BinaryCrossEntropy::make(out_b, labels_b)},
                           {}, SGDFactory::make());
  // A nonzero count, so that a copy which lost it would not pass by chance.
  model->overrideTrainSteps(17);
  return model;
}

TensorList tokenBatch() {
  // Three samples of three token ids each. 999 is the largest id that an input of dim 1000 can
  // hold.
  std::vector<uint32_t> ids = {3, 17, 999, 4, 5, 6, 100, 200, 300};
  std::vector<float> values(ids.size(), 1.0f);
  return {Tensor::fromArray(ids.data(), values.data(), 3, 1000, 3, false)};
}

// Flattens each output tensor into one vector of floats. For a sparse tensor the ids of the active
// neurons follow the activations, so a comparison also notices when other neurons were chosen. The
// number of nonzeros must be fixed, as it is dereferenced without a check.
std::vector<std::vector<float>> predictions(const ModelPtr& model,
                                            bool use_sparsity) {
  std::vector<std::vector<float>> all;
  for (const auto& tensor : model->forward(tokenBatch(), use_sparsity)) {
    const float* values = tensor->activationsPtr();
    all.emplace_back(values,
                     values + tensor->batchSize() * *tensor->nonzeros());
    if (tensor->activeNeuronsPtr()) {
      const uint32_t* ids = tensor->activeNeuronsPtr();
      for (size_t i = 0; i < tensor->batchSize() * *tensor->nonzeros(); i++) {
        all.back().push_back(static_cast<float>(ids[i]));
      }
    }
  }
  return all;
}

std::vector<std::string> names(const ComputationList& computations) {
  std::vector<std::string> result;
  for (const auto& c : computations) {
    result.push_back(c->name());
  }
  return result;
}

// Compares bit patterns rather than values: 0.0 and -0.0 count as different, and a NaN equals one
// with the same bits. Sizes are compared first so that memcmp stays within both buffers.
bool sameBits(const std::vector<std::vector<float>>& a,
              const std::vector<std::vector<float>>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].size() != b[i].size() ||
        std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(float))) {
      return false;
    }
  }
  return true;
}

TEST(ModelParams, RoundTripKeepsNamesStepsAndPredictions) {
  scratchModule();
  // Fixes the random weights of the model, which makes a failure repeatable.
  setSeed(42);
  auto model = twoBranchModel();
  auto params = modelToParams(model);
  auto copy = modelFromParams(params);
  auto again = modelToParams(copy);

  std::vector<std::string> ops, copy_ops;
  for (const auto& op : model->ops()) {
    ops.push_back(op->name());
  }
  for (const auto& op : copy->ops()) {
    copy_ops.push_back(op->name());
  }
  EXPECT_EQ(copy_ops, ops);
  EXPECT_EQ(names(copy->computationOrder()), names(model->computationOrder()));
  EXPECT_EQ(names(copy->inputsRef()), names(model->inputsRef()));
  EXPECT_EQ(names(copy->labels()), names(model->labels()));
  EXPECT_EQ(names(copy->outputs()), names(model->outputs()));
  EXPECT_EQ(copy->trainSteps(), 17u);
  // The first model was made with SGD, yet the copy has Adam: the choice of optimizer does not
  // travel with the dictionary.
  EXPECT_TRUE(std::dynamic_pointer_cast<AdamFactory>(copy->optimizerFactory()));
  // Dense predictions; sparse ones may differ where a layer's index fills
  // up its candidates from its own random ordering of the neurons, which a
  // new layer draws afresh and the dictionary does not carry.
  EXPECT_TRUE(sameBits(predictions(copy, false), predictions(model, false)));

  // The copy's index is its own: rebuilding it leaves the first model's.
  std::shared_ptr<FullyConnected> fc, first;
  // Looks for the layer that has a hash table, which is the sparse softmax one. fc is set just on
  // a match, so the assertion below stops the test if no layer has an index.
  for (const auto& name : ops) {
    first = std::dynamic_pointer_cast<FullyConnected>(model->getOp(name));
    if (first && first->getHashTable().second) {
      fc = std::dynamic_pointer_cast<FullyConnected>(copy->getOp(name));
      break;
    }
  }
  ASSERT_TRUE(fc && first);
  // A snapshot of the table's contents. The two tables must be equal in content but be separate
  // objects, so giving the copy zero weights cannot change the first model's table.
  auto before = first->getHashTable().second->data();
  EXPECT_EQ(fc->getHashTable().second->data(), before);
  EXPECT_NE(fc->getHashTable().second, first->getHashTable().second);
  std::vector<float> zeros(64 * 32, 0.0f);
  fc->setWeights(zeros.data());
  EXPECT_EQ(first->getHashTable().second->data(), before);

  // A second round gives the same dictionary layout and values.
  auto g = runPython("");
  g["a"] = params;
  g["b"] = again;
  // Dictionaries must agree in key order too, and arrays in dtype as well as in values. Hash
  // functions and tables are compared by type alone here; the contents of the table were compared
  // above through data().
  py::exec(R"(
def same(x, y):
    if isinstance(x, dict):
        return list(x) == list(y) and all(same(x[k], y[k]) for k in x)
    if isinstance(x, list):
        return len(x) == len(y) and all(same(p, q) for p, q in zip(x, y))
    if isinstance(x, np.ndarray):
        return x.dtype == y.dtype and np.array_equal(x, y)
    if type(x).__name__ in ("DWTA", "SampledHashTable"):
        return type(x) is type(y)
    return x == y
equal = same(a, b)
)",
           g);
  EXPECT_TRUE(g["equal"].cast<bool>());
}

// Each case edits a copy `p` of the dictionary of a small model and reads it
// back; results[i] is err(...) of that read.
TEST(ModelParams, ReadingCases) {
  scratchModule();
  auto input = Input::make(4);
  auto out = FullyConnected::make(3, 4, 1.0f, "softmax")->apply(input);
  auto labels = Input::make(3);
  auto model =
      Model::make({input}, {out}, {CategoricalCrossEntropy::make(out, labels)});
  auto g = runPython("");
  g["base"] = modelToParams(model);
  // Each edit works on a deep copy, so one case cannot disturb the next. The repeated input in
  // twice has no "dim" on purpose: a name already read is not built again, so the missing key does
  // no harm. In label_as_input the dim of 99 contradicts the input's 4, but the name decides.
  py::exec(R"(
import copy
def read(edit):
    p = copy.deepcopy(base)
    edit(p)
    return v.model_from_params(p)
def case(edit):
    return err(lambda: read(edit))
inp, lab = base["inputs"][0]["name"], base["labels"][0]["name"]
fc = next(iter(base["ops"]))
def relu_op(p): p["ops"]["extra"] = {"type": "relu"}
def mse(p): p["losses"][0]["name"] = "mse"
def unknown_op(p): p["computation_graph"][0]["op"] = "nothing"
def unknown_input(p): p["computation_graph"][0]["inputs"] = ["nothing"]
def no_label(p): del p["losses"][0]["label"]
def dims_key(p): p["inputs"][0]["dim"] = 4.0
results = [case(relu_op), case(mse), case(unknown_op), case(unknown_input),
           case(no_label), case(dims_key)]
steps = read(lambda p: p.update(train_steps=2**32 + 3))
def twice(p): p["inputs"].append({"name": inp})
dup = read(twice)
def extra(p): p["labels"].append({"name": "spare", "dim": 7})
spare = read(extra)
def label_as_input(p):
    p["labels"] = [{"name": inp, "dim": 99}] + p["labels"]
    p["losses"] = []
    p["outputs"] = []
shared = err(lambda: read(label_as_input))
)",
           g);
  // The pairs follow the order of the results list. An op name missing from the dictionary gives
  // an IndexError, whereas an unknown input name gives a ValueError that also names the op. The
  // float 4.0 is refused although its value is whole.
  expectErrors(g["results"],
               {
                   {"ValueError", "No converter found for op type 'relu'."},
                   {"ValueError", "Unexpected loss 'mse'."},
                   {"IndexError", ""},
                   {"ValueError",
                    "Unknown computation 'nothing' in the "
                    "inputs of '" +
                        out->name() + "'."},
                   {"KeyError", "'label'"},
                   {"TypeError",
                    "'dim' must be an integer from 0 to "
                    "18446744073709551615, got 4.0."},
               });
  // The step count is kept in 32 bits, so 2^32 + 3 is read as 3.
  EXPECT_EQ(g["steps"].cast<ModelPtr>()->trainSteps(), 3u);
  EXPECT_EQ(g["dup"].cast<ModelPtr>()->inputsRef().size(), 1u);
  // A label no loss reads still reaches the model, as an extra label.
  auto spare = g["spare"].cast<ModelPtr>();
  // Asserted rather than expected, since the next line reads the second label. The extra label
  // comes after the one that the loss uses.
  ASSERT_EQ(spare->labels().size(), 2u);
  EXPECT_EQ(spare->labels()[1]->dim(), 7u);
  // A label named like an input is that input; here the graph has no loss
  // left, which the model refuses.
  EXPECT_EQ(errorOf(g["shared"]).first, "ValueError");
}

TEST(ModelParams, OpsWithoutConverterAreRefused) {
  scratchModule();
  auto input = Input::make(4);
  auto relu = Relu::make();
  auto activated = relu->apply(input);
  auto labels = Input::make(4);
  auto model = Model::make({input}, {activated},
                           {CategoricalCrossEntropy::make(activated, labels)});
  // The message holds the generated name of the op, so it is compared inside the handler. FAIL
  // covers the case where nothing is thrown.
  try {
    modelToParams(model);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(),
              "Unable to find op converter for op '" + relu->name() + "'.");
  }
}

}  // namespace
}  // namespace velmora::tovel::python

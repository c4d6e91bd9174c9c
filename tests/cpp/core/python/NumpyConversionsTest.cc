/*
 * Checks the exchange of data between tensors, model parameters and numpy arrays. Tensors are
 * built from plain arrays or vectors, converted, and then compared by shape and by single
 * elements. The tests also cover the top k selection with its padding, the limit on element
 * counts, and reading and writing a model's parameters as one flat array. The interpreter has to
 * run before any array is made, so every test begins with startInterpreter or runPython.
 */
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/Tensor.h>
#include <velmora/core/TovelVector.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/python/NumpyConversions.h>

#include "core/MessageCases.h"
#include "core/python/ScratchModule.h"

#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include <vector>

namespace velmora::python::testing {
namespace {

using tovel::Tensor;
using tovel::testing::expectMessages;

std::vector<py::ssize_t> shapeOf(const py::array& array) {
  return std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim());
}

TEST(NumpyConversions, TensorsToArrays) {
  startInterpreter();
  std::vector<float> row(10);
  for (int i = 0; i < 10; i++) {
    row[i] = static_cast<float>(i);
  }
  // A null pointer for the ids makes the tensor dense. With the flag set, a batch of one loses its
  // batch dimension and gives shape {10}; without it the shape stays {1, 10}.
  auto dense = Tensor::fromArray(nullptr, row.data(), 1, 10, 10, false);
  auto vector = tensorToNumpy(dense, true).cast<py::array_t<float>>();
  EXPECT_EQ(shapeOf(vector), (std::vector<py::ssize_t>{10}));
  EXPECT_EQ(vector.at(7), 7.0f);
  auto matrix = tensorToNumpy(dense, false).cast<py::array_t<float>>();
  EXPECT_EQ(shapeOf(matrix), (std::vector<py::ssize_t>{1, 10}));
  // The tensor is released before the array is read, so an array that merely pointed into it would
  // be caught.
  dense.reset();
  EXPECT_EQ(matrix.at(0, 9), 9.0f);  // the array owns its copy

  std::vector<uint32_t> ids(15);
  std::vector<float> values(15);
  for (uint32_t i = 0; i < 15; i++) {
    ids[i] = i * 6;
    values[i] = 0.5f * static_cast<float>(i);
  }
  auto sparse = Tensor::fromArray(ids.data(), values.data(), 3, 100, 5, false);
  // A sparse tensor becomes a pair of ids and activations. The flag has no effect on the shape
  // here because the batch holds three rows. Element (2, 4) is flat position 2 * 5 + 4 = 14, hence
  // id 14 * 6 = 84 and value 0.5 * 14 = 7.
  auto pair = tensorToNumpy(sparse, true).cast<py::tuple>();
  auto indices = pair[0].cast<py::array_t<uint32_t>>();
  auto activations = pair[1].cast<py::array_t<float>>();
  EXPECT_EQ(shapeOf(indices), (std::vector<py::ssize_t>{3, 5}));
  EXPECT_EQ(shapeOf(activations), (std::vector<py::ssize_t>{3, 5}));
  EXPECT_EQ(indices.at(2, 4), 84u);
  EXPECT_EQ(activations.at(2, 4), 7.0f);
}

TEST(NumpyConversions, TopK) {
  startInterpreter();
  std::vector<uint32_t> ids = {4, 5, 6};
  std::vector<float> values = {0.1f, 0.7f, 0.3f};
  auto tensor = Tensor::fromArray(ids.data(), values.data(), 1, 10, 3, false);

  // The ids returned are the stored neuron ids, not positions in the row, ordered from the largest
  // value down: 0.7 belongs to id 5 and 0.3 to id 6.
  auto top = tensorTopKToNumpy(tensor, true, 2);
  EXPECT_EQ(top[0].cast<std::vector<uint32_t>>(),
            (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(top[1].cast<std::vector<float>>(),
            (std::vector<float>{0.7f, 0.3f}));

  // Places a row cannot fill come first, as index 0 and value 0.
  auto wide = tensorTopKToNumpy(tensor, false, 5);
  auto wide_ids = wide[0].cast<py::array_t<uint32_t>>();
  EXPECT_EQ(shapeOf(wide_ids), (std::vector<py::ssize_t>{1, 5}));
  EXPECT_EQ(wide[1].attr("ravel")().cast<std::vector<float>>(),
            (std::vector<float>{0.0f, 0.0f, 0.7f, 0.3f, 0.1f}));
}

TEST(NumpyConversions, Refusals) {
  startInterpreter();
  TovelBatch batch({TovelVector::makeDenseVector({1.0f, 2.0f})});
  // A tensor built from a batch of vectors has no fixed number of nonzeros, even when it holds one
  // dense vector, so both conversions refuse it.
  auto ragged = Tensor::fromBatch(std::move(batch), 2);
  auto cube = FloatArray(py::array_t<float>({2, 2, 2}));
  expectMessages<std::runtime_error>({
      {[&] { tensorToNumpy(ragged, true); },
       "Cannot convert tensor to numpy if the number of nonzeros is not "
       "fixed."},
      {[&] { tensorTopKToNumpy(ragged, true, 1); },
       "Cannot convert tensor to numpy if the number of nonzeros is not "
       "fixed."},
  });
  expectMessages<std::invalid_argument>({
      {[&] { denseTensorFromNumpy(cube, false); }, "Expected values to be 2D."},
      // Counts are taken in 64 bits; numpy arrays of more than 2^32 - 1
      // elements are refused rather than cut short.
      {[] { checkedElementCount(65536, 65536); },
       "Cannot convert 65536 x 65536 values: at most 4294967295 elements are "
       "supported."},
      {[] { checkedElementCount(1ull << 32, 1); },
       "Cannot convert 4294967296 x 1 values: at most 4294967295 elements are "
       "supported."},
  });
  // 65535 * 65537 is 2^32 - 1, the largest count accepted. A count of zero passes even when the
  // other factor alone is above the limit, because the product is what is checked.
  EXPECT_EQ(checkedElementCount(65535, 65537), 4294967295ull);
  EXPECT_EQ(checkedElementCount(0, 1ull << 40), 0u);
}

TEST(NumpyConversions, FlatParameters) {
  startInterpreter();
  auto input = tovel::Input::make(4);
  auto out = tovel::FullyConnected::make(3, 4, 1.0f, "softmax")->apply(input);
  auto model = tovel::Model::make(
      {input}, {out},
      {tovel::CategoricalCrossEntropy::make(out, tovel::Input::make(3))});
  auto before = model->getFlattenedParameters();
  auto params = getParameters(model);
  // Four weights for each of the 3 neurons plus 3 biases make 15 parameters.
  EXPECT_EQ(params.size(), 15);
  EXPECT_EQ(std::vector<float>(params.data(), params.data() + 15), before);

  std::vector<float> doubled;
  for (float x : before) {
    doubled.push_back(2 * x);
  }
  setParameters(model, FloatArray(py::cast(doubled)));
  EXPECT_EQ(model->getFlattenedParameters(), doubled);

  // The grid also holds 15 values, so it can be refused for its shape alone, while the longer
  // array is flat and has one value too many.
  auto grid = FloatArray(py::array_t<float>({3, 5}));
  auto longer = FloatArray(py::array_t<float>(16));
  expectMessages<std::invalid_argument>({
      {[&] { setParameters(model, grid); }, "Expected params to be flattened."},
      {[&] { setGradients(model, grid); }, "Expected grads to be flattened."},
      {[&] { setParameters(model, longer); },
       "Expected 15 parameters in setValues, but received 16 parameters."},
  });
  // A refused call must leave the model as it was, with the doubled values still in place.
  EXPECT_EQ(model->getFlattenedParameters(), doubled);
}

TEST(NumpyConversions, TensorFromOneVector) {
  auto g = runPython("");
  g["vector"] = TovelVector::makeSparseVector({1, 7}, {0.5f, 2.0f});
  // Index 7 fits a dimension of 10 but not one of 5, so the second constructor call fails. The
  // first tensor can be iterated and has one row, but its activations cannot become an array
  // because its number of nonzeros is not fixed.
  py::exec(R"(
t = v.tovel.nn.Tensor(vector, 10)
rows = list(t)
errors = [err(lambda: t.activations), err(lambda: v.tovel.nn.Tensor(vector, 5))]
)",
           g);
  EXPECT_EQ(g["t"].attr("__len__")().cast<int>(), 1);
  EXPECT_EQ(g["rows"].cast<py::list>().size(), 1u);
  expectErrors(g["errors"], {{"RuntimeError",
                              "Cannot convert tensor to numpy if the number "
                              "of nonzeros is not fixed."},
                             {"ValueError",
                              "Found sparse index 7 that exceeded dimension "
                              "5."}});
}

}  // namespace
}  // namespace velmora::python::testing

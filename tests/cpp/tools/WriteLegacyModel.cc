// Writes an older (class version 5) model file byte by byte for the Python
// tests: input 4 -> fc_3 ReLU 5 -> fc_9 softmax 3, categorical cross entropy,
// version string "0.7.3+abc".
//
//   write_legacy_model PATH

#include "core/legacy/LegacyWriter.h"

#include <cmath>
#include <fstream>
#include <iostream>

namespace {

using namespace velmora::legacy;

std::vector<float> ramp(size_t n, float scale, float shift) {
  std::vector<float> values(n);
  for (size_t i = 0; i < n; i++) {
    values[i] = scale * std::sin(0.7f * static_cast<float>(i) + shift);
  }
  return values;
}

std::shared_ptr<LayerRecord> layer(uint64_t dim, uint64_t input_dim,
                                   uint32_t activation) {
  auto l = std::make_shared<LayerRecord>();
  l->dim = dim;
  l->input_dim = input_dim;
  l->sparse_dim = dim;
  l->activation = activation;
  l->weights = ramp(dim * input_dim, 0.5f, 0.1f);
  l->biases = ramp(dim, 0.1f, 2.0f);
  return l;
}

CompPtr comp(RecordPtr op, std::vector<CompPtr> inputs, std::string name) {
  return std::make_shared<Comp>(
      Comp{std::move(op), std::move(inputs), std::move(name)});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_legacy_model PATH\n";
    return 2;
  }
  auto x = comp(inputOp("input_7", 4), {}, "tensor_1");
  auto label = comp(inputOp("input_8", 3), {}, "tensor_4");
  auto fc3 = fullyConnectedOp("fc_3", layer(5, 4, 0));
  auto fc9 = fullyConnectedOp("fc_9", layer(3, 5, 1));
  auto h = comp(fc3, {x}, "tensor_2");
  auto y = comp(fc9, {h, label}, "tensor_3");
  ModelRecord model;
  model.inputs = {x};
  model.outputs = {y};
  model.labels = {label};
  model.losses = {comparativeLoss("CategoricalCrossEntropy", y, label)};
  model.ops = {fc3, fc9};
  model.order = {h, y};
  std::ofstream out(argv[1], std::ios::binary);
  out << writeModel(model);
  return out ? 0 : 1;
}

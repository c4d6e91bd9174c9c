/*
 * Assembles a two-layer network as plain records and turns it into file bytes only when bytes() is
 * called. The records are held by shared pointers, so a test can alter a layer or an op after
 * construction and the change reaches the written file. ramp supplies repeatable parameter values,
 * and the static layer and comp helpers build records for other fixtures too.
 */
#pragma once

// Small older-layout models shared by the C++ tests and the fixture-writing
// tool of the Python tests.

#include "core/legacy/LegacyWriter.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace velmora::legacy {

// Each value depends only on its index, so a shorter ramp with the same scale and shift is a
// prefix of a longer one.
inline std::vector<float> ramp(size_t n, float scale, float shift) {
  std::vector<float> values(n);
  for (size_t i = 0; i < n; i++) {
    values[i] = scale * std::sin(0.7f * static_cast<float>(i) + shift);
  }
  return values;
}

// Input(4) -> fc_3 (ReLU, 5) -> fc_9 (Softmax, 3), categorical cross entropy.
struct DenseFixture {
  std::shared_ptr<LayerRecord> hidden = std::make_shared<LayerRecord>();
  std::shared_ptr<LayerRecord> out = std::make_shared<LayerRecord>();
  ModelRecord model;
  CompPtr x, label, h, y;

  explicit DenseFixture(bool checkpoint = false) {
    *hidden = layer(5, 4, 0, ramp(20, 0.5f, 0.1f), ramp(5, 0.1f, 2.0f));
    *out = layer(3, 5, 1, ramp(15, 0.4f, 1.3f), ramp(3, 0.2f, 0.5f));
    if (checkpoint) {
      for (auto* l : {hidden.get(), out.get()}) {
        l->serialize_optimizer = true;
        l->weight_state = std::make_shared<LegacyState>(
            LegacyState{ramp(l->weights.size(), 0.01f, 0.3f),
                        ramp(l->weights.size(), 0.001f, 0.9f)});
        // Adam takes the square root of the second moments, so the negative half of the sine wave
        // is folded to positive values.
        for (float& v : l->weight_state->velocity) {
          v = std::fabs(v);
        }
        l->bias_state = std::make_shared<LegacyState>(LegacyState{
            ramp(l->dim, 0.02f, 0.1f), std::vector<float>(l->dim, 0.0004f)});
      }
      model.train_steps = 12;
    }
    x = comp(inputOp("input_7", 4), {}, "tensor_1");
    label = comp(inputOp("input_8", 3), {}, "tensor_4");
    auto fc3 = fullyConnectedOp("fc_3", hidden);
    auto fc9 = fullyConnectedOp("fc_9", out);
    h = comp(fc3, {x}, "tensor_2");
    y = comp(fc9, {h, label}, "tensor_3");
    model.inputs = {x};
    model.outputs = {y};
    model.labels = {label};
    model.losses = {comparativeLoss("CategoricalCrossEntropy", y, label)};
    model.ops = {fc3, fc9};
    model.order = {h, y};
    model.total_training_samples = 640;
  }

  static LayerRecord layer(uint64_t dim, uint64_t input_dim,
                           uint32_t activation, std::vector<float> weights,
                           std::vector<float> biases) {
    LayerRecord l;
    l.dim = dim;
    l.input_dim = input_dim;
    // Equal to dim means a dense layer; a sparse fixture lowers it afterwards.
    l.sparse_dim = dim;
    l.activation = activation;
    l.weights = std::move(weights);
    l.biases = std::move(biases);
    return l;
  }

  static CompPtr comp(RecordPtr op, std::vector<CompPtr> inputs,
                      std::string name) {
    return std::make_shared<Comp>(
        Comp{std::move(op), std::move(inputs), std::move(name)});
  }

  std::string bytes() const { return writeModel(model); }
};

}  // namespace velmora::legacy

#pragma once

// One-sample fixtures and a finite-difference check shared by the graph-op
// tests.

#include <gtest/gtest.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Input.h>
#include <velmora/core/Tensor.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::tovel::graphtest {

// An input computation with a known number of nonzeros, as an op's output
// has (Input::make gives none).
inline ComputationPtr fixedInput(uint32_t dim, uint32_t nonzeros) {
  return Computation::make(std::make_shared<Input>(dim, nonzeros), {});
}

// An input computation holding one sample: dense without ids, else sparse;
// its nonzeros are the sample's length.
inline ComputationPtr sample(const std::vector<float>& values,
                             const std::vector<uint32_t>& ids = {},
                             uint32_t dim = 0, bool with_grad = true) {
  dim = dim ? dim : static_cast<uint32_t>(values.size());
  auto input = fixedInput(dim, static_cast<uint32_t>(values.size()));
  input->setTensor(Tensor::fromArray(ids.empty() ? nullptr : ids.data(),
                                     values.data(), 1, dim, values.size(),
                                     with_grad));
  return input;
}

inline std::vector<float> activations(const ComputationPtr& c) {
  const TovelVector& v = c->tensor()->getVector(0);
  return std::vector<float>(v.activations, v.activations + v.len);
}

inline std::vector<float> gradients(const ComputationPtr& c) {
  const TovelVector& v = c->tensor()->getVector(0);
  return std::vector<float>(v.gradients, v.gradients + v.len);
}

inline std::vector<uint32_t> ids(const ComputationPtr& c) {
  const TovelVector& v = c->tensor()->getVector(0);
  return std::vector<uint32_t>(v.active_neurons, v.active_neurons + v.len);
}

inline void setGradients(const ComputationPtr& c,
                         const std::vector<float>& values) {
  std::copy(values.begin(), values.end(), c->tensor()->getVector(0).gradients);
}

// Gives the computation a one-sample tensor (sparse when nonzeros is below
// its dim, dense by default) and runs the forward pass.
inline std::vector<float> forward(const ComputationPtr& c,
                                  uint32_t nonzeros = 0) {
  uint32_t dim = c->dim();
  c->setTensor(Tensor::make(1, dim, nonzeros ? nonzeros : dim));
  c->forward(0, true);
  return activations(c);
}

// forward() into a dense tensor that still holds another batch's values, as
// a reused tensor does.
inline std::vector<float> denseForwardOverStaleValues(const ComputationPtr& c) {
  uint32_t dim = c->dim();
  c->setTensor(Tensor::make(1, dim, dim));
  std::fill_n(c->tensor()->getVector(0).activations, dim, 7.5f);
  c->forward(0, true);
  return activations(c);
}

// Sets the output gradients and runs the backward pass.
inline void backward(const ComputationPtr& c, const std::vector<float>& grads) {
  setGradients(c, grads);
  c->backpropagate(0);
}

// The op's summary line after applying it to `inputs`, named a, b, ... in
// order, with the output named `output`.
inline std::string summaryLine(const OpPtr& op, const ComputationList& inputs,
                               const std::string& output = "out") {
  for (size_t i = 0; i < inputs.size(); i++) {
    inputs[i]->setName(std::string(1, static_cast<char>('a' + i)));
  }
  auto out = op->apply(inputs);
  out->setName(output);
  std::ostringstream line;
  op->summary(line, inputs, *out);
  return line.str();
}

// The number a numbering constructor appended to the op's name.
inline uint32_t numberOf(const OpPtr& op) {
  const auto& name = op->name();
  return static_cast<uint32_t>(std::stoul(name.substr(name.rfind('_') + 1)));
}

inline std::set<std::string> keysOf(const ar::ConstArchivePtr& archive) {
  std::set<std::string> keys;
  for (const auto& entry : archive->map()) {
    keys.insert(entry.first);
  }
  return keys;
}

// With L = sum_j w_j y_j over the output computed by `out` (already given a
// tensor by forward()), compares the backward pass's gradients of every input
// with gradients, and of the given parameter arrays, with central
// differences of L. The parameter gradients must start at zero.
inline void expectFiniteDifferences(
    const ComputationPtr& out, std::vector<std::vector<float>*> params = {},
    std::vector<std::vector<float>*> param_grads = {}, float h = 1e-2f,
    double tolerance = 2e-3) {
  const uint32_t len = out->tensor()->getVector(0).len;
  std::vector<float> w(len);
  for (uint32_t j = 0; j < len; j++) {
    w[j] = std::sin(1.3f * static_cast<float>(j) + 0.4f);
  }
  auto loss = [&]() {
    out->forward(0, true);
    double total = 0.0;
    const TovelVector& y = out->tensor()->getVector(0);
    for (uint32_t j = 0; j < len; j++) {
      total += static_cast<double>(w[j]) * y.activations[j];
    }
    return total;
  };
  out->forward(0, true);
  for (const auto& input : out->inputs()) {
    input->tensor()->getVector(0).zeroGradients();
  }
  backward(out, w);

  auto check = [&](float* value, float analytic, const std::string& what) {
    float keep = *value;
    *value = keep + h;
    double up = loss();
    *value = keep - h;
    double down = loss();
    *value = keep;
    EXPECT_NEAR(analytic, (up - down) / (2.0 * h), tolerance) << what;
  };
  for (size_t k = 0; k < out->inputs().size(); k++) {
    TovelVector& x = out->inputs()[k]->tensor()->getVector(0);
    if (!x.hasGradients()) {
      continue;
    }
    std::vector<float> analytic(x.gradients, x.gradients + x.len);
    for (uint32_t p = 0; p < x.len; p++) {
      check(&x.activations[p], analytic[p],
            "input " + std::to_string(k) + " entry " + std::to_string(p));
    }
  }
  for (size_t a = 0; a < params.size(); a++) {
    std::vector<float> analytic = *param_grads[a];
    for (size_t p = 0; p < params[a]->size(); p++) {
      check(&(*params[a])[p], analytic[p],
            "parameter " + std::to_string(a) + " entry " + std::to_string(p));
    }
  }
}

}  // namespace velmora::tovel::graphtest

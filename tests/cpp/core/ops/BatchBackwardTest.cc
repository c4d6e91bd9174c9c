// Whole-batch backward passes on four threads against the per-sample passes
// run one sample after another on one thread: the same bits in every
// gradient and in the marks of what was touched.

#include "core/ops/FcTestUtils.h"
#include "support/ThreadCount.h"

#include <velmora/core/Computation.h>
#include <velmora/core/SGD.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/EmbeddingLayer.h>
#include <velmora/core/ops/PatchEmbedding.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::tovel {
namespace {

using namespace fctest;

constexpr uint32_t kBatch = 70;

using velmora::testing::ThreadCount;

float wave(uint32_t i, float step) {
  return std::sin(step * static_cast<float>(i)) * 0.5f;
}

std::vector<float> gradientRows(const Tensor& tensor) {
  std::vector<float> all;
  for (uint32_t i = 0; i < tensor.batchSize(); i++) {
    const TovelVector& v = tensor.getVector(i);
    all.insert(all.end(), v.gradients, v.gradients + v.len);
  }
  return all;
}

// Up to four tokens per sample (none for some), repeats within a sample
// included, from a small vocabulary so that samples share lookups.
TensorPtr tokenBatch(uint32_t most) {
  std::vector<TovelVector> rows;
  for (uint32_t i = 0; i < kBatch; i++) {
    std::vector<uint32_t> ids;
    for (uint32_t k = 0; k < (i * 7 + 3) % (most + 1); k++) {
      ids.push_back((i * 3 + k * k) % 9);
    }
    rows.push_back(
        TovelVector::makeSparseVector(ids, std::vector<float>(ids.size(), 1)));
  }
  return Tensor::fromBatch(TovelBatch(std::move(rows)), 1000);
}

// The op over x: the per-sample forward on this thread and set output
// gradients, then the backward pass, whole-batch on four threads or sample
// by sample on this one. Returns the op's gradients, the output's and, when
// x has them, the input's.
std::vector<std::vector<float>> backwardResults(
    const OpPtr& op, const ComputationPtr& x, bool batch,
    const std::function<float()>& kept_bound = nullptr) {
  auto hidden = op->apply({x});
  hidden->allocate(kBatch, true);
  for (uint32_t i = 0; i < kBatch; i++) {
    hidden->forward(i, true);
    TovelVector& y = hidden->tensor()->getVector(i);
    for (uint32_t j = 0; j < y.len; j++) {
      y.gradients[j] = wave(i * y.len + j, 0.23f);
    }
  }
  if (batch) {
    ThreadCount four(4);
    EXPECT_TRUE(op->computesWholeBatch({x}, hidden->tensor()));
    op->backpropagateBatch({x}, hidden->tensor(), kBatch);
  } else {
    for (uint32_t i = 0; i < kBatch; i++) {
      hidden->backpropagate(i);
    }
  }
  // Read first: handing the gradients out forgets the bound.
  float bound = kept_bound ? kept_bound() : -1.0f;
  std::vector<std::vector<float>> results;
  for (std::vector<float>* gradients : op->gradients()) {
    results.push_back(*gradients);
  }
  if (kept_bound) {
    expectKeptBoundHolds(bound, results.at(0));
  }
  results.push_back(gradientRows(*hidden->tensor()));
  if (x->tensor()->getVector(0).hasGradients()) {
    results.push_back(gradientRows(*x->tensor()));
  }
  return results;
}

TEST(BatchBackward, HashedEmbeddingLookups) {
  // A block of 64 floats under lookups of 24: runs overlap and cross every
  // part of the block.
  for (const std::string reduction : {"sum", "avg", "concat"}) {
    SCOPED_TRACE(reduction);
    EmbeddingLayerConfig config(3, 24, 6, 4, reduction, 4);
    auto tokens = tokenBatch(4);
    auto run = [&](bool batch) {
      EmbeddingLayer layer(config, 9);
      layer.initOptimizer(std::make_shared<SGDFactory>(), false);
      auto output = Tensor::dense(kBatch, layer.dim());
      for (uint32_t i = 0; i < kBatch; i++) {
        TovelVector& y = output->getVector(i);
        for (uint32_t j = 0; j < y.len; j++) {
          y.gradients[j] = wave(i * y.len + j, 0.37f);
        }
      }
      if (batch) {
        ThreadCount four(4);
        layer.backpropagateBatch(*tokens, *output);
      } else {
        for (uint32_t i = 0; i < kBatch; i++) {
          layer.backpropagate(tokens->getVector(i), output->getVector(i));
        }
      }
      expectKeptBoundHolds(layer.keptGradientBound(),
                           std::as_const(layer).gradients());
      return std::make_pair(layer.gradients(), layer.touchedChunks());
    };
    auto sample = run(false);
    ASSERT_NE(sample.first, std::vector<float>(sample.first.size()));
    EXPECT_EQ(run(true), sample);
  }
}

TEST(BatchBackward, EmbeddingRowsBiasAndInputs) {
  for (const std::string activation : {"relu", "tanh"}) {
    for (bool input_gradients : {false, true}) {
      SCOPED_TRACE(activation + (input_gradients ? ", input gradients" : ""));
      auto run = [&](bool batch) {
        setSeed(4);
        auto emb = Embedding::make(20, 1000, activation, true);
        emb->initOptimizer(std::make_shared<SGDFactory>(), false);
        auto x = Input::make(1000);
        // Four ids per sample, the first one twice.
        std::vector<uint32_t> ids;
        std::vector<float> values;
        for (uint32_t i = 0; i < kBatch; i++) {
          for (uint32_t k = 0; k < 4; k++) {
            ids.push_back((i * 3 + k * k * k) % 9);
            values.push_back(0.5f + wave(i + k, 0.9f));
          }
        }
        auto input = Tensor::fromArray(ids.data(), values.data(), kBatch, 1000,
                                       4, input_gradients);
        x->setTensor(input);
        auto results = backwardResults(
            emb, x, batch, [&] { return emb->keptGradientBound(); });
        return std::make_pair(results, emb->touchedRows());
      };
      auto sample = run(false);
      EXPECT_EQ(run(true), sample);
    }
  }
}

// The patch layer's backward as one batch of patch rows: the patches of
// every sample share the kernel's gradient rows.
TEST(BatchBackward, PatchEmbeddingPatchRows) {
  const uint32_t patches = 64, patch_dim = 16, emb_dim = 256;
  for (float sparsity : {1.0f, 0.1f}) {
    for (bool input_gradients : {false, true}) {
      SCOPED_TRACE(std::to_string(sparsity) +
                   (input_gradients ? ", input gradients" : ""));
      auto run = [&](bool batch) {
        setSeed(6);
        auto op = PatchEmbedding::make(emb_dim, patch_dim, patches, sparsity,
                                       "relu");
        op->initOptimizer(std::make_shared<SGDFactory>(), false);
        auto x = Input::make(patches * patch_dim);
        std::vector<float> values(kBatch * patches * patch_dim);
        for (uint32_t i = 0; i < values.size(); i++) {
          values[i] = wave(i, 0.71f) * 4.0f;
        }
        auto input = Tensor::fromArray(nullptr, values.data(), kBatch,
                                       patches * patch_dim,
                                       patches * patch_dim, input_gradients);
        x->setTensor(input);
        return backwardResults(op, x, batch, [&] {
          return op->kernel()->keptWeightGradientBound();
        });
      };
      auto sample = run(false);
      ASSERT_NE(sample[0], std::vector<float>(sample[0].size()));
      EXPECT_EQ(run(true), sample);
    }
  }
}

// Fully connected shapes outside the matrix-product and sampled paths:
// sparse inputs (the output of a sampled layer, or the first layer's
// features) into dense or sampled outputs.
TEST(BatchBackward, FullyConnectedByNeuron) {
  const uint32_t input_dim = 50, nonzeros = 6, dim = 300;
  std::vector<uint32_t> ids;
  std::vector<float> values;
  for (uint32_t i = 0; i < kBatch; i++) {
    for (uint32_t k = 0; k < nonzeros; k++) {
      ids.push_back((i * 5 + k * 7) % input_dim);
      values.push_back(wave(i * nonzeros + k, 0.61f) + 0.6f);
    }
  }
  std::vector<uint32_t> classes;
  for (uint32_t i = 0; i < kBatch; i++) {
    classes.push_back(i * 7 % 11);
  }
  auto labels = oneHotLabels(classes, dim);
  // Dense outputs over sparse inputs without gradients take the sparse-input
  // matrix path instead.
  const std::vector<std::pair<float, bool>> shapes = {
      {1.0f, true}, {0.1f, true}, {0.1f, false}};
  for (const auto& shape : shapes) {
    const float sparsity = shape.first;
    const bool input_gradients = shape.second;
    SCOPED_TRACE(std::to_string(sparsity) +
                 (input_gradients ? ", input gradients" : ""));
    auto run = [&](bool batch) {
      setSeed(8);
      auto sampling = sparsity < 1.0f
                          ? DWTASamplingConfig::autotune(dim, sparsity, false)
                          : nullptr;
      FullyConnectedLayer layer(
          FullyConnectedLayerConfig(dim, "relu", sampling, sparsity),
          input_dim);
      for (size_t i = 0; i < layer.weights().size(); i++) {
        layer.weights()[i] = wave(static_cast<uint32_t>(i), 0.37f);
      }
      layer.initOptimizer(AdamFactory::make(), false);
      auto input = Tensor::fromArray(ids.data(), values.data(), kBatch,
                                     input_dim, nonzeros, input_gradients);
      auto output = Tensor::make(kBatch, dim, layer.sparseDim());
      ThreadCount threads(batch ? 4 : 1);
      if (batch) {
        EXPECT_FALSE(layer.computesWholeBatch(*input, *output));
        layer.forwardEachSample(*input, *output, labels.get());
      } else {
        for (uint32_t i = 0; i < kBatch; i++) {
          layer.forward(input->getVector(i), output->getVector(i),
                        &labels->getVector(i));
        }
      }
      for (uint32_t i = 0; i < kBatch; i++) {
        TovelVector& y = output->getVector(i);
        for (uint32_t j = 0; j < y.len; j++) {
          // Some zeros, which both paths skip.
          y.gradients[j] = j % 9 == 4 ? 0.0f : wave(i * 31 + j, 0.29f);
        }
      }
      if (batch) {
        EXPECT_TRUE(layer.backpropagatesByNeuron(*input, *output));
        layer.backpropagateByNeuron(*input, *output);
      } else {
        backpropagateEachSample(layer, *input, *output, input_gradients);
      }
      expectKeptBoundHolds(layer);
      std::vector<std::vector<float>> results = {
          layer.weightGradients(), layer.biasGradients(),
          gradientRows(*output), tensorValues(output)};
      if (input_gradients) {
        results.push_back(gradientRows(*input));
      }
      return std::make_pair(results, layer.touchedNeurons());
    };
    auto sample = run(false);
    EXPECT_EQ(run(true), sample);
  }
}

}  // namespace
}  // namespace velmora::tovel

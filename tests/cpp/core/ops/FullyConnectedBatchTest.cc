// The whole-batch path of a dense fully connected layer against the
// per-sample path it stands in for.

#include "core/ops/FcTestUtils.h"

#include <velmora/core/Adam.h>
#include <velmora/core/ops/FullyConnectedLayer.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>

namespace velmora::tovel {
namespace {

using namespace fctest;

constexpr uint32_t kBatch = 70;
// Over 128 inputs: the input gradients take more than one column of tiles.
constexpr uint32_t kInputDim = 150;

// Input activations, and output gradients as the loss would leave them.
void fill(Tensor& input, Tensor& output) {
  // The phase i * len + j is the element's flat position in the batch, so samples differ from one
  // another and a mixed-up row shows in the results. The vectors must be dense with storage in
  // place, as the loops write through their pointers up to len.
  for (uint32_t i = 0; i < input.batchSize(); i++) {
    TovelVector& x = input.getVector(i);
    for (uint32_t j = 0; j < x.len; j++) {
      x.activations[j] = std::cos(0.13f * static_cast<float>(i * x.len + j));
    }
    TovelVector& y = output.getVector(i);
    for (uint32_t j = 0; j < y.len; j++) {
      y.gradients[j] =
          std::sin(0.29f * static_cast<float>(i * y.len + j)) * 0.1f;
    }
  }
}

// Flat copies, sample after sample for the outputs and gradients, so two runs can be compared
// after their layers and tensors are gone.
struct Result {
  std::vector<float> outputs, output_grads, input_grads, weight_grads,
      bias_grads;
};

// Each sample adds its len stored values. For a sparse vector these are only the active slots, in
// slot order, so they mean something only together with the neuron ids. Ask for gradients only
// where the tensor has them.
std::vector<float> rows(const Tensor& t, bool gradients) {
  std::vector<float> all;
  for (uint32_t i = 0; i < t.batchSize(); i++) {
    const TovelVector& v = t.getVector(i);
    const float* values = gradients ? v.gradients : v.activations;
    all.insert(all.end(), values, values + v.len);
  }
  return all;
}

// Runs one forward and backward pass over the same synthetic batch by either path. The thread
// count is an OpenMP setting that outlives the call, so it is saved first and put back after the
// passes.
Result run(uint32_t dim, const std::string& activation, bool use_bias,
           bool whole_batch, int threads) {
  int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  auto layer = exercisedLayer(dim, kInputDim, activation, use_bias);
  auto input = Tensor::dense(kBatch, kInputDim);
  auto output = Tensor::dense(kBatch, dim);
  fill(*input, *output);
  std::vector<float> loss_grads = rows(*output, true);
  if (whole_batch) {
    EXPECT_TRUE(layer->computesWholeBatch(*input, *output));
    layer->forwardBatch(*input, *output);
    // Forward leaves the gradients the loss wrote alone.
    layer->backpropagateBatch(*input, *output);
  } else {
    // Forward and backward can alternate sample by sample because the output gradients were filled
    // beforehand and no parameter update comes between them.
    for (uint32_t i = 0; i < kBatch; i++) {
      layer->forward(input->getVector(i), output->getVector(i), nullptr);
      layer->backpropagate(input->getVector(i), output->getVector(i));
    }
  }
  omp_set_num_threads(before);
  expectKeptBoundHolds(*layer);
  return {rows(*output, false), rows(*output, true), rows(*input, true),
          layer->weightGradients(), layer->biasGradients()};
}

// The tolerance has an absolute and a relative part, scaled by b, so b should be the reference:
// 1e-5 around 0, about 1e-3 around 100. A failed ASSERT leaves only this function, so the caller
// still compares its remaining arrays.
void expectClose(const std::vector<float>& a, const std::vector<float>& b,
                 const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); i++) {
    ASSERT_NEAR(a[i], b[i], 1e-5f + 1e-5f * std::abs(b[i])) << what << " " << i;
  }
}

TEST(FullyConnectedBatch, MatchesThePerSamplePath) {
  // 300 neurons make several tiles; 70 samples two rows of input-gradient
  // tiles.
  for (const std::string activation :
       {"relu", "tanh", "sigmoid", "linear", "softmax"}) {
    for (bool use_bias : {true, false}) {
      SCOPED_TRACE(activation + (use_bias ? " with bias" : " without bias"));
      // Both runs use four threads and differ only in the path. They are compared within a
      // tolerance, since the two paths may add the same terms in a different order.
      Result batch = run(300, activation, use_bias, true, 4);
      Result sample = run(300, activation, use_bias, false, 4);
      expectClose(batch.outputs, sample.outputs, "outputs");
      // The output gradients are results too: backpropagation changes them in place, for example
      // to 0 where relu gave 0.
      expectClose(batch.output_grads, sample.output_grads, "output gradients");
      expectClose(batch.input_grads, sample.input_grads, "input gradients");
      expectClose(batch.weight_grads, sample.weight_grads, "weight gradients");
      expectClose(batch.bias_grads, sample.bias_grads, "bias gradients");
    }
  }
}

// Vector equality compares floats exactly, so this holds only if the order of each sum is
// independent of the thread count. A NaN in any result would also fail, as it is unequal to
// itself.
TEST(FullyConnectedBatch, SameBitsForOneAndEightThreads) {
  // 7 neurons are fewer than the eight threads, while 5000 neurons with 150 inputs give 750,000
  // weights to share out.
  for (uint32_t dim : {7u, 300u, 5000u}) {
    SCOPED_TRACE(dim);
    Result one = run(dim, "relu", true, true, 1);
    Result eight = run(dim, "relu", true, true, 8);
    EXPECT_EQ(one.outputs, eight.outputs);
    EXPECT_EQ(one.input_grads, eight.input_grads);
    EXPECT_EQ(one.weight_grads, eight.weight_grads);
    EXPECT_EQ(one.bias_grads, eight.bias_grads);
  }
}

TEST(FullyConnectedBatch, OnlyDenseBatchesInOneBlockQualify) {
  auto layer = exercisedLayer(16, kInputDim, "relu", true);
  auto dense_out = Tensor::dense(4, 16);
  auto dense_in = Tensor::dense(4, kInputDim);
  EXPECT_TRUE(layer->computesWholeBatch(*dense_in, *dense_out));
  // A user's dense batch without gradients is gathered.
  std::vector<float> values(4 * kInputDim, 0.5f);
  auto user_in =
      Tensor::fromArray(nullptr, values.data(), 4, kInputDim, kInputDim, false);
  EXPECT_TRUE(layer->computesWholeBatch(*user_in, *dense_out));
  // Five stored values per sample out of 150 make this input sparse. It is rejected here together
  // with a dense output, so the input alone decides.
  auto sparse_in = Tensor::make(4, kInputDim, 5);
  EXPECT_FALSE(layer->computesWholeBatch(*sparse_in, *dense_out));
  auto sparse_out = Tensor::make(4, 16, 3);
  EXPECT_FALSE(layer->computesWholeBatch(*dense_in, *sparse_out));
  // Five output rows cannot be paired with four input rows, even though both tensors are dense.
  auto other_batch = Tensor::dense(5, 16);
  EXPECT_FALSE(layer->computesWholeBatch(*dense_in, *other_batch));
}

TEST(FullyConnectedBatch, GathersInputsThatAreNotOneBlock) {
  auto layer = exercisedLayer(50, kInputDim, "tanh", true);
  std::vector<TovelVector> vectors;
  for (uint32_t i = 0; i < 3; i++) {
    std::vector<float> x(kInputDim);
    for (uint32_t j = 0; j < kInputDim; j++) {
      // Sample i is sample 0 moved along by 7 * i positions: sample 0 starts at cos(0), sample 1
      // at cos(7). Gathering rows in the wrong order would therefore change the outputs.
      x[j] = std::cos(static_cast<float>(i * 7 + j));
    }
    vectors.push_back(TovelVector::makeDenseVector(x));
  }
  auto input = Tensor::fromBatch(TovelBatch(std::move(vectors)), kInputDim);
  // Each path gets its own output tensor, so the second cannot overwrite what the first produced
  // before they are compared.
  auto batch_out = Tensor::dense(3, 50);
  auto sample_out = Tensor::dense(3, 50);
  ASSERT_TRUE(layer->computesWholeBatch(*input, *batch_out));
  layer->forwardBatch(*input, *batch_out);
  for (uint32_t i = 0; i < 3; i++) {
    layer->forward(input->getVector(i), sample_out->getVector(i), nullptr);
  }
  expectClose(rows(*batch_out, false), rows(*sample_out, false), "outputs");
}

// A sampled output over dense inputs: per-sample forward and backward, or
// the whole-batch ones. Labels from a few classes make many samples share
// neurons.
FullyConnectedLayerConfig sampledConfig(uint32_t dim,
                                        const std::string& activation,
                                        float sparsity = 0.1f) {
  // The same sparsity goes to the sampling tables and to the layer, so the tables are tuned for
  // the number of neurons the layer asks for.
  return FullyConnectedLayerConfig(
      dim, activation, DWTASamplingConfig::autotune(dim, sparsity, false),
      sparsity);
}

// Sampled layer shapes: neurons shared by a few samples each, by one sample
// at most (the forward pass then groups by sample), and by dozens (by
// neuron).
struct SampledShape {
  uint32_t dim;
  float sparsity;
};
// About 30 active neurons in each of 70 samples give 2100 slots over 300 neurons, or 7 samples per
// neuron. The other shapes give about 2800 slots over 4000 neurons (0.7) and 1400 over 40 (35).
constexpr SampledShape kSharedByFew{300, 0.1f};
constexpr SampledShape kSampledShapes[] = {
    kSharedByFew, {4000, 0.01f}, {40, 0.5f}};

// The neuron ids belong to the result: equal activations in equal slots would prove little if the
// slots stood for different neurons.
struct SampledResult {
  Result values;
  std::vector<bool> touched;
  std::vector<uint32_t> active;
};

// How the whole-batch backward meets its forward: after the whole-batch
// forward, whose grouping it reuses; after the per-sample one; or after a
// whole-batch forward of other labels, then the per-sample one.
enum class SampledForward { Batch, Sample, StaleBatch };

// Builds a fresh layer, runs forward, writes loss gradients into the slots that forward chose,
// then runs backward and copies everything out. With whole_batch false, both passes go sample by
// sample and the forward argument has no effect.
SampledResult runSampled(const std::string& activation, bool use_bias,
                         bool input_gradients, bool whole_batch, int threads,
                         SampledForward forward = SampledForward::Batch,
                         SampledShape shape = kSharedByFew) {
  const uint32_t dim = shape.dim;
  int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  // Every run restarts the generator before building its layer. The weights are overwritten below,
  // but the biases keep their seeded start values, which must match between the runs compared.
  setSeed(33);
  FullyConnectedLayer layer(sampledConfig(dim, activation, shape.sparsity),
                            kInputDim, false, use_bias);
  for (size_t i = 0; i < layer.weights().size(); i++) {
    layer.weights()[i] = std::sin(0.37f * static_cast<float>(i)) * 0.3f;
  }
  layer.initOptimizer(AdamFactory::make(), false);
  // The dense tensor carries input gradients, as between two layers. The other batch has none, as
  // for the first layer of a model. Both get the same activations below.
  auto input = input_gradients
                   ? Tensor::dense(kBatch, kInputDim)
                   : denseBatch(std::vector<float>(kBatch * kInputDim),
                                kInputDim);
  auto output = Tensor::make(kBatch, dim, layer.sparseDim());
  std::vector<uint32_t> classes;
  for (uint32_t i = 0; i < kBatch; i++) {
    // The classes run 0, 2, 4, 1, 3 and repeat, so each of the five labels belongs to 14 of the 70
    // samples.
    classes.push_back(i * 7 % 5);
    TovelVector& x = input->getVector(i);
    for (uint32_t j = 0; j < kInputDim; j++) {
      x.activations[j] = std::cos(0.13f * static_cast<float>(i * kInputDim + j));
    }
  }
  auto labels = oneHotLabels(classes, dim);
  if (whole_batch && forward == SampledForward::StaleBatch) {
    std::vector<uint32_t> others;
    for (uint32_t c : classes) {
      // Moves the labels to 100 to 104, clear of the real 0 to 4. This needs a dim above 104,
      // which the default shape of 300 has and the shape of 40 does not.
      others.push_back(c + 100);
    }
    layer.forwardSampledBatch(*input, *output,
                              oneHotLabels(others, dim).get());
    // The real batch must start with no gradient state from the other labels, because gradients
    // and touched neurons are compared at the end.
    layer.discardGradients();
  }
  if (whole_batch && forward == SampledForward::Batch) {
    EXPECT_TRUE(layer.forwardsSampledBatch(*input, *output));
    layer.forwardSampledBatch(*input, *output, labels.get());
  } else {
    for (uint32_t i = 0; i < kBatch; i++) {
      layer.forward(input->getVector(i), output->getVector(i),
                    &labels->getVector(i));
    }
  }
  Result values;
  values.outputs = rows(*output, false);
  std::vector<uint32_t> active;
  for (uint32_t i = 0; i < kBatch; i++) {
    TovelVector& y = output->getVector(i);
    // Ids are kept in slot order, so the comparison also requires both paths to place the neurons
    // in the same order.
    active.insert(active.end(), y.active_neurons, y.active_neurons + y.len);
    // Gradients are set per slot, not per neuron id, and only after forward has filled the slots.
    // With 30 slots, slots 4, 13 and 22 get zero.
    for (uint32_t j = 0; j < y.len; j++) {
      // Some zeros, which both paths skip.
      y.gradients[j] =
          j % 9 == 4 ? 0.0f : std::sin(0.29f * static_cast<float>(i * 31 + j));
    }
  }
  if (whole_batch) {
    // A sparse output rules out the dense whole-batch path, so the two whole-batch checks never
    // both claim this batch.
    EXPECT_FALSE(layer.computesWholeBatch(*input, *output));
    EXPECT_TRUE(layer.backpropagatesSampledBatch(*input, *output));
    layer.backpropagateSampledBatch(*input, *output);
  } else {
    backpropagateEachSample(layer, *input, *output, input_gradients);
  }
  omp_set_num_threads(before);
  expectKeptBoundHolds(layer);
  values.output_grads = rows(*output, true);
  // Without input gradients the field stays empty, and two empty vectors compare equal.
  if (input_gradients) {
    values.input_grads = rows(*input, true);
  }
  values.weight_grads = layer.weightGradients();
  values.bias_grads = layer.biasGradients();
  return {values, layer.touchedNeurons(), active};
}

// EXPECT rather than ASSERT lets one failure show every array that differs, starting with the
// neuron ids on which the other arrays depend.
void expectSameBits(const SampledResult& a, const SampledResult& b) {
  EXPECT_EQ(a.active, b.active);
  EXPECT_EQ(a.values.outputs, b.values.outputs);
  EXPECT_EQ(a.values.output_grads, b.values.output_grads);
  EXPECT_EQ(a.values.input_grads, b.values.input_grads);
  EXPECT_EQ(a.values.weight_grads, b.values.weight_grads);
  EXPECT_EQ(a.values.bias_grads, b.values.bias_grads);
  EXPECT_EQ(a.touched, b.touched);
}

TEST(FullyConnectedBatch, SampledPassesHaveThePerSampleBitsOnAnyThreads) {
  for (const SampledShape& shape : kSampledShapes) {
    for (const std::string activation : {"softmax", "relu"}) {
      for (bool use_bias : {true, false}) {
        for (bool input_gradients : {true, false}) {
          SCOPED_TRACE(std::to_string(shape.dim) + " neurons, " + activation +
                       (use_bias ? " with bias" : " no bias") +
                       (input_gradients ? "" : ", input layer"));
          SampledResult sample = runSampled(activation, use_bias,
                                            input_gradients, false, 1,
                                            SampledForward::Batch, shape);
          // The right side is an all-zero vector of the same size. If no gradient were produced at
          // all, the equality checks below would pass without testing anything.
          ASSERT_NE(sample.values.weight_grads,
                    std::vector<float>(sample.values.weight_grads.size()));
          for (int threads : {1, 8}) {
            SCOPED_TRACE(threads);
            expectSameBits(runSampled(activation, use_bias, input_gradients,
                                      true, threads, SampledForward::Batch,
                                      shape),
                           sample);
          }
        }
      }
    }
  }
}

TEST(FullyConnectedBatch,
     SampledBackwardWithoutTheForwardGroupingKeepsTheBits) {
  for (bool input_gradients : {true, false}) {
    SCOPED_TRACE(input_gradients ? "" : "input layer");
    SampledResult sample =
        runSampled("softmax", true, input_gradients, false, 1);
    // Both cases run a per-sample forward just before the backward; the second also leaves an
    // older grouping, for other labels, in the layer. The bits must match the one-thread reference
    // either way.
    for (auto forward : {SampledForward::Sample, SampledForward::StaleBatch}) {
      for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        expectSameBits(runSampled("softmax", true, input_gradients, true,
                                  threads, forward),
                       sample);
      }
    }
  }
}

TEST(FullyConnectedBatch, OnlySampledOutputsOverDenseInputsGoSampled) {
  // 100 neurons at sparsity 0.1 give 10 active slots per sample, the width used by the outputs
  // accepted below.
  FullyConnectedLayer layer(sampledConfig(100, "softmax"), kInputDim);
  auto dense_in = Tensor::dense(4, kInputDim);
  EXPECT_TRUE(layer.forwardsSampledBatch(*dense_in, *Tensor::make(4, 100, 10)));
  EXPECT_FALSE(layer.forwardsSampledBatch(*Tensor::make(4, kInputDim, 5),
                                          *Tensor::make(4, 100, 10)));
  EXPECT_FALSE(layer.forwardsSampledBatch(*dense_in, *Tensor::dense(4, 100)));
  EXPECT_TRUE(layer.backpropagatesSampledBatch(*dense_in,
                                               *Tensor::make(4, 100, 10)));
  EXPECT_FALSE(layer.backpropagatesSampledBatch(*Tensor::make(4, kInputDim, 5),
                                                *Tensor::make(4, 100, 10)));
  EXPECT_FALSE(
      layer.backpropagatesSampledBatch(*dense_in, *Tensor::dense(4, 100)));
  EXPECT_FALSE(layer.backpropagatesSampledBatch(*dense_in,
                                                *Tensor::make(5, 100, 10)));
  // Twice the layer's 10 slots per sample: a sparse output is not enough, its width must fit the
  // layer too.
  EXPECT_FALSE(layer.backpropagatesSampledBatch(*dense_in,
                                                *Tensor::make(4, 100, 20)));
}

}  // namespace
}  // namespace velmora::tovel

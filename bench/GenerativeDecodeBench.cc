// Beam-search decoding speed of the generative tool models: tokens per second
// at widths 1, 4 and 8 (4 and 8 also with a temperature), and the share of a
// decoding step spent outside Model::forward (featurising, filtering,
// tempering, top-k and the beam heap).
//
// The share comes from the same run: every backend call's sequences are
// recorded, then the forward passes alone are replayed on the same inputs.
//
//   bench_GenerativeDecodeBench [THREADS] [REQUESTS]

#include "generative/ToolModels.h"

#include <velmora/core/Model.h>
#include <velmora/data/Column.h>

#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Passes calls through and keeps their sequences for the replay.
class RecordingBackend final : public tovel::GenerativeBackend {
 public:
  explicit RecordingBackend(tovel::GenerativeBackendPtr inner)
      : _inner(std::move(inner)) {}

  // The argument is taken by value, so this wrapper owns the sequences: it copies them into calls
  // when recording and then moves them on. The prompt is not recorded, so the replay has to
  // rebuild its inputs from the sequences alone.
  tovel::TensorPtr nextTokenProbs(
      std::vector<uint32_t>& prompt,
      std::vector<std::vector<uint32_t>> sequences) override {
    // The copy has to come before the move below, which leaves sequences unspecified. Since the
    // copy is made while generate is being timed, its cost counts towards the share outside the
    // forward pass.
    if (recording) {
      calls.push_back(sequences);
    }
    return _inner->nextTokenProbs(prompt, std::move(sequences));
  }
  // Present only because the interface demands it. Nothing in this benchmark trains through the
  // recorder, so it ignores its arguments and returns a null history.
  tovel::MetricHistory train(
      const dataset::DataSourcePtr&, float, uint32_t, size_t,
      const std::vector<std::string>&, const dataset::DataSourcePtr&,
      const std::vector<std::string>&, std::optional<size_t>,
      const std::vector<tovel::callbacks::CallbackPtr>&,
      const tovel::DistributedCommPtr&) override {
    return nullptr;
  }
  std::shared_ptr<tovel::Model> model() const override {
    return _inner->model();
  }
  uint64_t vocabSize() const override { return _inner->vocabSize(); }

  // Off during each warm-up decode, so that calls ends up holding just the backend calls made
  // inside the timed loop.
  bool recording = false;
  // Indexed by backend call, then by sequence within the call, then by position in the sequence.
  std::vector<std::vector<std::vector<uint32_t>>> calls;

 private:
  tovel::GenerativeBackendPtr _inner;
};

// The network inputs of one recorded call, built as the backend builds them.
using InputBuilder =
    std::function<tovel::TensorList(const std::vector<std::vector<uint32_t>>&)>;

// Measures one model kind at five beam settings. Each setting is decoded once to warm up, decoded
// again under the clock while recording, and then has its forward passes replayed. build_inputs
// must produce what the network expects for this model, or the replay would time different work.
void run(const std::string& label, const testing::ToolModelOptions& options,
         const InputBuilder& build_inputs, size_t requests) {
  auto inner = testing::toolModel(options);
  auto recorder = std::make_shared<RecordingBackend>(inner->backend());
  auto model = std::make_shared<tovel::GenerativeModel>(
      recorder, std::unordered_set<uint32_t>{},
      std::unordered_set<uint32_t>{}, 0.0f);
  // The seed is fixed and the prompts are drawn once, so the five settings decode identical
  // requests and their rates can be compared.
  Mt19937 gen(11);
  std::vector<std::vector<uint32_t>> prompts(requests);
  for (auto& p : prompts) {
    for (int i = 0; i < 16; i++) {
      p.push_back(uniformBelow(gen, options.vocab));
    }
  }
  const size_t predictions = 32;
  for (auto [width, temperature] :
       std::vector<std::pair<size_t, std::optional<float>>>{
           {1, std::nullopt}, {4, std::nullopt}, {8, std::nullopt},
           {4, 0.7f}, {8, 0.7f}}) {
    model->generate(prompts[0], {}, predictions, width, temperature);  // warm
    // Drops the calls of the previous setting. Without this the replay would add their forward
    // time to a total that does not include them.
    recorder->calls.clear();
    recorder->recording = true;
    auto start = Clock::now();
    for (const auto& p : prompts) {
      model->generate(p, {}, predictions, width, temperature);
    }
    double total = secondsSince(start);
    recorder->recording = false;

    double forward = 0.0;
    // Replays on the same network that served the timed calls, reached through the recorder.
    auto network = model->model();
    for (const auto& sequences : recorder->calls) {
      // Inputs are built before the inner clock starts, which leaves featurising out of forward
      // and so inside the reported outside share.
      auto inputs = build_inputs(sequences);
      auto t = Clock::now();
      network->forward(inputs, /* use_sparsity= */ false);
      forward += secondsSince(t);
    }
    // to_string gives six decimals, so 0.7 becomes "0.700000" and the first three characters keep
    // "0.7".
    const std::string tempered =
        temperature ? ", temperature " + std::to_string(*temperature).substr(0, 3)
                    : "";
    // Tokens are counted as requested predictions per request, not per beam. With 100 requests, a
    // total of 0.5 s and a forward time of 0.4 s, this prints 100 * 32 / 0.5 = 6400 tokens/s and
    // 20% outside.
    std::printf(
        "%-11s vocab %u width %zu%s: %9.0f tokens/s, %5.1f%% of a step "
        "outside Model::forward\n",
        label.c_str(), options.vocab, width, tempered.c_str(),
        double(requests * predictions) / total,
        100.0 * (1.0 - forward / total));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  size_t requests = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  omp_set_num_threads(threads);
  std::printf("threads %d, %zu requests of 16 ids, 32 predictions each\n",
              threads, requests);

  testing::ToolModelOptions contextual;
  contextual.vocab = 1000;
  contextual.hidden = 256;
  auto featurizer = std::make_shared<dataset::TextGenerationFeaturizer>(
      dataset::ContextWindowEncoder(8, 3, 4, contextual.vocab, false), false);
  // The input dimensions come from a temporary model built with the same options that run uses for
  // its own, so the two must not diverge.
  auto dims = testing::toolModel(contextual)->model()->inputDims();
  run("contextual", contextual,
      [&](const std::vector<std::vector<uint32_t>>& sequences) {
        return featurizer->featurizeInferenceBatch({}, sequences, dims);
      },
      requests);

  // Starts as a copy, so vocab 1000 and hidden 256 carry over and the two kinds differ just in the
  // fields set below.
  testing::ToolModelOptions dyadic = contextual;
  dyadic.kind = "dyadic";
  dyadic.intervals = 4;
  auto dyadic_model = testing::toolModel(dyadic);
  // A reference that owns nothing, which is why dyadic_model is kept as a local for as long as the
  // lambda below may run. The cast throws std::bad_cast if the backend is of another type.
  const auto& backend =
      dynamic_cast<const tovel::DyadicModel&>(*dyadic_model->backend());
  run("dyadic", dyadic,
      [&](const std::vector<std::vector<uint32_t>>& sequences) {
        // The recorded sequences are const, while the column takes its rows by move, so a copy is
        // made for it to consume.
        auto rows = sequences;
        data::ColumnMap columns(data::ColumnMap::Columns{
            {"target", data::ArrayColumn<uint32_t>::make(std::move(rows),
                                                         dyadic.vocab)}});
        return data::toTensors(
            backend.intervalTransform().inferenceFeaturization(columns),
            backend.inputColumns());
      },
      requests);
  return 0;
}

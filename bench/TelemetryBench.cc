// Times latency histograms: observations per second on 1 and 4 threads, and
// what a report adds to a single-row prediction of the model builder's
// default network shape (hashed input 100000 -> embedding 512 tanh ->
// softmax over 100 classes), timed as the front object times it.
// Build with -DVELMORA_BUILD_BENCH=ON; bench/run_telemetry_bench.sh runs it
// beside the Prometheus Python client.

#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/telemetry/TelemetryClient.h>
#include <velmora/utils/Random.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ReportedLatency.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

double observationsPerSecond(int threads, uint64_t per_thread) {
  telemetry::Histogram histogram(telemetry::FAST_BUCKETS);
  auto start = Clock::now();
#pragma omp parallel for num_threads(threads) schedule(static, 1)
  for (int t = 0; t < threads; t++) {
    double value = 0.00001 * (t + 1);
    for (uint64_t i = 0; i < per_thread; i++) {
      histogram.observe(value);
      value = value < 2.0 ? value * 1.7 : 0.00001;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (histogram.snapshot().count != per_thread * threads) {
    std::printf("lost observations\n");
  }
  return per_thread * threads / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t per_thread = argc > 1 ? std::stoull(argv[1]) : 20000000;
  for (int threads : {1, 4}) {
    std::printf("histogram observe, %d thread(s): %.1f M/s\n", threads,
                observationsPerSecond(threads, per_thread) / 1e6);
    std::fflush(stdout);
  }

  setSeed(1);
  auto input = tovel::Input::make(100000);
  auto hidden = tovel::Embedding::make(512, 100000, "tanh", true)->apply(input);
  auto output =
      tovel::FullyConnected::make(100, 512, 1.0f, "softmax")->apply(hidden);
  auto labels = tovel::Input::make(100);
  auto model = tovel::Model::make(
      {input}, {output},
      {tovel::CategoricalCrossEntropy::make(output, labels)});
  std::vector<uint32_t> ids = {11, 503, 7001, 42000, 99999, 123, 8, 65000};
  std::vector<float> values(ids.size(), 1.0f);
  auto row = tovel::Tensor::fromArray(ids.data(), values.data(), 1, 100000,
                                      ids.size(), false);

  telemetry::TelemetryClient off;
  auto on = bench::runningClient();
  auto [t_off, t_on] = bench::offOnMicros(
      [&] { model->forward({row}, /* use_sparsity= */ false); }, off, on,
      /* repeats= */ 2000, /* rounds= */ 5);

  // The report alone (clock read and observation), which the medians above
  // only show through the machine's noise.
  const int reports = 10000000;
  auto start = Clock::now();
  for (int i = 0; i < reports; i++) {
    on.trackPrediction(
        std::chrono::duration<double>(Clock::now() - start).count());
  }
  double report_us =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
      reports;
  std::printf(
      "single-row predict (median, %d threads): telemetry off %.2f us, on "
      "%.2f us (%+.2f%%)\n",
      omp_get_max_threads(), t_off, t_on, 100.0 * (t_on - t_off) / t_off);
  std::printf("one report: %.1f ns (%.2f%% of the prediction)\n",
              report_us * 1000, 100.0 * report_us / t_off);
  return 0;
}

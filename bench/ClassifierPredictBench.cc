// Single-row predict latency of the classification backend with telemetry
// off and on: the default network (hashed input 100000 -> embedding 512 ->
// softmax over 100 classes) behind a text featurizer, each call timed and
// reported as the front object does. The backend returns Python objects, so
// this program runs an embedded interpreter. Build with
// -DVELMORA_BUILD_BENCH=ON; bench/run_telemetry_bench.sh runs it.

#include <velmora/automl/python/OVEXClassifier.h>
#include <velmora/telemetry/TelemetryClient.h>
#include <velmora/utils/Random.h>

#include <pybind11/embed.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::automl;
using Clock = std::chrono::steady_clock;

namespace {

// Median microseconds of one timed and reported predict call.
double predictMicros(ovex::OVEXClassifier& backend, const MapInput& row,
                     telemetry::TelemetryClient& client, int repeats) {
  std::vector<double> times;
  times.reserve(repeats);
  for (int i = 0; i < repeats; i++) {
    auto start = Clock::now();
    backend.predict(row, /* sparse_inference= */ false,
                    /* return_predicted_class= */ true, std::nullopt);
    client.trackPrediction(
        std::chrono::duration<double>(Clock::now() - start).count());
    times.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - start)
            .count());
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2,
                   times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  pybind11::scoped_interpreter interpreter;
  setSeed(1);
  auto target = std::make_shared<CategoricalDataType>(std::nullopt);
  ColumnDataTypes types = {{"text", std::make_shared<TextDataType>()},
                           {"label", target}};
  ovex::OVEXClassifier backend(types, {}, "label", target, 100,
                               /* integer_target= */ true, TabularOptions(),
                               std::nullopt, ovex::OptionMap());
  MapInput row = {
      {"text", "the quick brown fox jumps over the lazy dog near the river"}};

  telemetry::TelemetryClient off;
  auto on = telemetry::createTelemetryClient("127.0.0.1:0");
  if (!on.running()) {
    std::printf("cannot start the endpoint\n");
    return 1;
  }
  const int repeats = 2000;
  predictMicros(backend, row, off, repeats);  // warm up
  // Interleaved rounds, so drift in the machine's speed hits both alike.
  double sum_off = 0, sum_on = 0;
  const int rounds = 7;
  for (int r = 0; r < rounds; r++) {
    sum_off += predictMicros(backend, row, off, repeats);
    sum_on += predictMicros(backend, row, on, repeats);
  }
  double t_off = sum_off / rounds, t_on = sum_on / rounds;
  std::printf(
      "classification backend single-row predict (median, %d threads): "
      "telemetry off %.2f us, on %.2f us (%+.2f%%)\n",
      omp_get_max_threads(), t_off, t_on, 100.0 * (t_on - t_off) / t_off);
  return 0;
}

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

#include <cstdio>

#include "ReportedLatency.h"

using namespace velmora;
using namespace velmora::automl;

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
  auto on = bench::runningClient();
  auto [t_off, t_on] = bench::offOnMicros(
      [&] {
        backend.predict(row, /* sparse_inference= */ false,
                        /* return_predicted_class= */ true, std::nullopt);
      },
      off, on, /* repeats= */ 2000, /* rounds= */ 7);
  std::printf(
      "classification backend single-row predict (median, %d threads): "
      "telemetry off %.2f us, on %.2f us (%+.2f%%)\n",
      omp_get_max_threads(), t_off, t_on, 100.0 * (t_on - t_off) / t_off);
  return 0;
}

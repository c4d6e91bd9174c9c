#pragma once

#include <velmora/telemetry/Exposer.h>
#include <velmora/telemetry/Histogram.h>
#include <velmora/telemetry/Registry.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::telemetry {

// Upper bounds in seconds of the call-latency histograms.
extern const std::vector<double> FAST_BUCKETS;
extern const std::vector<double> SLOW_BUCKETS;

// The latency histograms of the model builder's calls behind a local metrics
// endpoint. An empty client (no registry) ignores every report, so timing
// costs nothing while telemetry is off. Reports are made on the thread that
// owns the client (the interpreter's, under its lock), never during a stop.
class TelemetryClient {
 public:
  // Empty.
  TelemetryClient() = default;
  // Registers the five families and one histogram in each, labelled with
  // this process's instance id.
  TelemetryClient(std::shared_ptr<Exposer> exposer,
                  std::shared_ptr<Registry> registry);

  void trackPrediction(double seconds) { observe(_prediction, seconds); }
  // Every sample of the batch is counted with the latency of the whole batch.
  void trackBatchPredictions(uint64_t count, double seconds) {
    if (_registry) _batch_prediction->observe(seconds, count);
  }
  void trackExplanation(double seconds) { observe(_explanation, seconds); }
  void trackEvaluation(double seconds) { observe(_evaluation, seconds); }
  void trackTraining(double seconds) { observe(_training, seconds); }

  bool running() const { return _registry != nullptr; }
  const std::shared_ptr<Exposer>& exposer() const { return _exposer; }
  const std::shared_ptr<Registry>& registry() const { return _registry; }

 private:
  void observe(Histogram* histogram, double seconds) {
    if (_registry) histogram->observe(seconds);
  }

  std::shared_ptr<Exposer> _exposer;
  std::shared_ptr<Registry> _registry;
  // Owned by their families inside the registry.
  Histogram* _prediction = nullptr;
  Histogram* _batch_prediction = nullptr;
  Histogram* _explanation = nullptr;
  Histogram* _evaluation = nullptr;
  Histogram* _training = nullptr;
};

// The process's one client, empty until start.
extern TelemetryClient client;

inline constexpr uint32_t kDefaultPort = 9929;

// Serves the metrics at "/metrics" on 127.0.0.1:port and returns that URL.
// Throws std::invalid_argument for a port outside 1..65535, and
// std::runtime_error when a client is already running or the server cannot
// start; in the latter case telemetry stays off and a later start may try
// again.
std::string start(uint32_t port = kDefaultPort);

// Empties the client, stopping its server. Nothing happens when empty.
void stop();

// A running client on `address` ("host:port"), or an empty one (with the
// failure logged) when its server cannot start.
TelemetryClient createTelemetryClient(const std::string& address);

// The check of start's port, for callers that take wider integers.
void checkPort(int64_t port);

}  // namespace velmora::telemetry

/*
 * Runs the process's one metrics client, which holds a server, a registry and pointers to five
 * histograms. start refuses a second client, checks the port, then replaces the empty client with
 * a built one; stop puts an empty one back. A server that cannot start comes back as an empty
 * client, which start turns into an exception. A fork handler empties the client in child
 * processes.
 */
#include <velmora/telemetry/TelemetryClient.h>

#include <velmora/logging/Logger.h>
#include <velmora/utils/Random.h>

#include <CivetServer.h>
#include <pthread.h>

#include <mutex>
#include <new>
#include <stdexcept>

namespace velmora::telemetry {

// Steps of roughly three, from 0.1 ms to 1 s.
const std::vector<double> FAST_BUCKETS = {0.0001, 0.0003, 0.001, 0.003, 0.01,
                                          0.03,   0.1,    0.3,   1.0};
// The same steps from 10 s to 100000 s, nearly 28 hours.
const std::vector<double> SLOW_BUCKETS = {10,   30,    100,   300,   1000,
                                          3000, 10000, 30000, 100000};

TelemetryClient client;

namespace {

std::string cannotStartMessage(const std::string& address) {
  return "Cannot start telemetry client on " + address +
         ", possibly there is already a telemetry instance on this port. "
         "Please choose a different port if you want to use telemetry. "
         "Continuing without telemetry.";
}

// A forked child inherits the client but not the server's threads: stopping
// that server would wait for them forever, at the latest when the child
// exits. The child keeps the server object undestroyed, closes the sockets
// it listens on, and runs with telemetry off.
void forgetClientInChild() {
  // Raw static storage gets no destructor call at exit, so the reference placed here is never
  // released and the Exposer's count cannot reach zero.
  alignas(std::shared_ptr<Exposer>) static unsigned char
      kept[sizeof(std::shared_ptr<Exposer>)];
  if (client.exposer()) {
    client.exposer()->closeListenersAfterFork();
    // This extra reference must exist before the client is emptied below, or that assignment could
    // destroy the server.
    new (kept) std::shared_ptr<Exposer>(client.exposer());
  }
  client = TelemetryClient();
}

}  // namespace

TelemetryClient::TelemetryClient(std::shared_ptr<Exposer> exposer,
                                 std::shared_ptr<Registry> registry)
    : _exposer(std::move(exposer)), _registry(std::move(registry)) {
  Labels labels = {{"velmora_instance_uuid", instanceId()}};
  // Goes through the member because the parameter has been moved from. A registry that already
  // holds one of these names makes the call throw.
  auto histogram = [&](const std::string& name, const std::string& help,
                       const std::vector<double>& bounds) {
    return &_registry->addHistogramFamily(name, help).add(labels, bounds);
  };
  _prediction = histogram("velmora_ovex_prediction_duration_seconds",
                          "Inference end to end latency.", FAST_BUCKETS);
  _batch_prediction = histogram(
      "velmora_ovex_batch_prediction_duration_seconds",
      "Batch inference end to end latency. All predictions in a batch will be "
      "added to this histogram independently and are considered to have the "
      "same end to end latency as the entire batch.",
      FAST_BUCKETS);
  _explanation = histogram("velmora_ovex_explanation_duration_seconds",
                           "Explanation end to end latency.", FAST_BUCKETS);
  _evaluation = histogram("velmora_ovex_evaluation_duration_seconds",
                          "Evaluation end to end latency.", SLOW_BUCKETS);
  _training = histogram("velmora_ovex_training_duration_seconds",
                        "Training end to end latency.", SLOW_BUCKETS);
  if (!_prediction || !_batch_prediction || !_explanation || !_evaluation ||
      !_training) {
    throw std::runtime_error(
        "Some of the histograms in the prometheus client were found to be "
        "nullptrs after construction.");
  }
}

TelemetryClient createTelemetryClient(const std::string& address) {
  std::shared_ptr<Exposer> exposer;
  // Only a CivetException becomes an empty client; other exceptions reach the caller.
  try {
    exposer = std::make_shared<Exposer>(address, /* num_threads= */ 2);
  } catch (const CivetException&) {
    logging::error(cannotStartMessage(address));
    return TelemetryClient();
  }
  auto registry = std::make_shared<Registry>();
  exposer->registerCollectable(registry, "/metrics");
  return TelemetryClient(std::move(exposer), std::move(registry));
}

// The 64-bit parameter holds every uint32_t from start unchanged; 0 and 65536 are the nearest
// refused values.
void checkPort(int64_t port) {
  if (port < 1 || port > 65535) {
    throw std::invalid_argument("Invalid telemetry port " +
                                std::to_string(port) +
                                ": expected a port from 1 to 65535.");
  }
}

std::string start(uint32_t port) {
  if (client.exposer()) {
    throw std::runtime_error(
        "Trying to start telemetry client when one is already running. You "
        "should stop the current client before starting a new one.");
  }
  checkPort(port);
  // pthread_atfork handlers cannot be removed, so repeated start and stop cycles must register
  // this one just once.
  static std::once_flag forkHandler;
  std::call_once(forkHandler, [] {
    pthread_atfork(nullptr, nullptr, &forgetClientInChild);
  });
  // Loopback only: the endpoint is for a local scraper, never the network.
  std::string address = "127.0.0.1:" + std::to_string(port);
  client = createTelemetryClient(address);
  if (!client.running()) {
    throw std::runtime_error(cannotStartMessage(address));
  }
  return "http://" + address + "/metrics";
}

// Members are assigned in declaration order, so the exposer reference is dropped before the
// registry and the histogram pointers into it.
void stop() { client = TelemetryClient(); }

}  // namespace velmora::telemetry

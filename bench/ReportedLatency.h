#pragma once

// A single-row call timed and reported as the front object reports a
// prediction, with telemetry off and on.

#include <velmora/telemetry/TelemetryClient.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velmora::bench {

// A client serving on a free local port.
inline telemetry::TelemetryClient runningClient() {
  auto client = telemetry::createTelemetryClient("127.0.0.1:0");
  if (!client.running()) {
    throw std::runtime_error("cannot start the endpoint");
  }
  return client;
}

// Median microseconds of `call`, each run timed and reported to `client`.
template <class Call>
double reportedMicros(Call&& call, telemetry::TelemetryClient& client,
                      int repeats) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  times.reserve(repeats);
  for (int i = 0; i < repeats; i++) {
    auto start = Clock::now();
    call();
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

// Mean over rounds of the medians with `off` and with `on`, after a warm-up;
// the rounds interleave, so drift in the machine's speed hits both alike.
template <class Call>
std::pair<double, double> offOnMicros(Call&& call,
                                      telemetry::TelemetryClient& off,
                                      telemetry::TelemetryClient& on,
                                      int repeats, int rounds) {
  reportedMicros(call, off, repeats);
  double sum_off = 0, sum_on = 0;
  for (int r = 0; r < rounds; r++) {
    sum_off += reportedMicros(call, off, repeats);
    sum_on += reportedMicros(call, on, repeats);
  }
  return {sum_off / rounds, sum_on / rounds};
}

}  // namespace velmora::bench

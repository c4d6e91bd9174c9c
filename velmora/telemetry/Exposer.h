#pragma once

#include <velmora/telemetry/Registry.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CivetServer;

namespace velmora::telemetry {

// A pull endpoint: an HTTP server (civetweb) that serves the families of its
// registries in the text exposition format. It publishes its own scrape
// count beside them. The server runs from construction to destruction.
class Exposer {
 public:
  // Listens on `bind_address` ("host:port") with `num_threads` workers;
  // throws CivetException when the server cannot start (a port in use, a
  // port it may not bind).
  Exposer(const std::string& bind_address, size_t num_threads);
  ~Exposer();

  Exposer(const Exposer&) = delete;
  Exposer& operator=(const Exposer&) = delete;

  // Serves `registry` at `uri` for as long as someone else keeps it alive.
  void registerCollectable(const std::weak_ptr<Registry>& registry,
                           const std::string& uri = "/metrics");

  std::vector<int> listeningPorts() const;

  // In a forked child, which keeps this object but none of its threads:
  // closes the inherited listening sockets, so the port is free again once
  // the parent stops and a connection there is refused rather than left
  // waiting in a socket nobody serves. Only system calls, as after a fork.
  void closeListenersAfterFork() const;

 private:
  class Endpoint;

  std::shared_ptr<Registry> _own_metrics;
  Counter* _scrapes;
  std::mutex _mutex;
  std::vector<std::unique_ptr<Endpoint>> _endpoints;
  // The server's listening sockets and their ports, found once it runs.
  std::vector<std::pair<int, int>> _listeners;
  // Declared last so the server stops before the endpoints go.
  std::unique_ptr<CivetServer> _server;
};

}  // namespace velmora::telemetry

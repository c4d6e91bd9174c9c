#include <velmora/telemetry/Exposer.h>

#include <CivetServer.h>
#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

namespace velmora::telemetry {

namespace {

// The local port of a listening socket, or -1 for any other descriptor.
int listenerPort(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
      !listening) {
    return -1;
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return -1;
}

// The open descriptors listening on one of `ports`, with their port. The
// server does not say which descriptors it holds, so they are looked up.
std::vector<std::pair<int, int>> listeningSockets(
    const std::vector<int>& ports) {
  std::vector<std::pair<int, int>> found;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) {
    return found;
  }
  while (dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) {
      continue;
    }
    int port = listenerPort(static_cast<int>(fd));
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) {
      found.emplace_back(static_cast<int>(fd), port);
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace

class Exposer::Endpoint final : public CivetHandler {
 public:
  Endpoint(std::string uri, std::shared_ptr<Registry> own_metrics,
           Counter& scrapes)
      : _uri(std::move(uri)),
        _own_metrics(std::move(own_metrics)),
        _scrapes(scrapes) {}

  const std::string& uri() const { return _uri; }

  void add(const std::weak_ptr<Registry>& registry) {
    std::lock_guard<std::mutex> lock(_mutex);
    _registries.push_back(registry);
  }

  bool handleGet(CivetServer* /* server */, mg_connection* conn) final {
    // Nothing may unwind into the server's C code.
    try {
      _scrapes.increment();
      std::string body = render();
      mg_send_http_ok(conn, "text/plain; version=0.0.4; charset=utf-8",
                      static_cast<long long>(body.size()));
      mg_write(conn, body.data(), body.size());
    } catch (...) {
      mg_send_http_error(conn, 500, "%s", "Internal Server Error");
    }
    return true;
  }

 private:
  std::string render() {
    std::string body;
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& weak : _registries) {
      if (auto registry = weak.lock()) {
        registry->writeExposition(body);
      }
    }
    _own_metrics->writeExposition(body);
    return body;
  }

  std::string _uri;
  std::shared_ptr<Registry> _own_metrics;
  Counter& _scrapes;
  std::mutex _mutex;
  std::vector<std::weak_ptr<Registry>> _registries;
};

Exposer::Exposer(const std::string& bind_address, size_t num_threads)
    : _own_metrics(std::make_shared<Registry>()) {
  _scrapes = &_own_metrics
                  ->addCounterFamily("velmora_telemetry_scrapes_total",
                                     "Number of times the metrics were "
                                     "scraped.")
                  .add({});
  std::vector<std::string> options = {
      "listening_ports", bind_address, "num_threads",
      std::to_string(num_threads),
      // A stalled client cannot hold a worker (or a stop) for long.
      "request_timeout_ms", "10000"};
  _server = std::make_unique<CivetServer>(options);
  _listeners = listeningSockets(listeningPorts());
}

void Exposer::closeListenersAfterFork() const {
  for (const auto& [fd, port] : _listeners) {
    // The descriptor is checked again: only a listener on that port closes.
    if (listenerPort(fd) == port) {
      ::close(fd);
    }
  }
}

namespace {

// Opens and drops one connection to 127.0.0.1:port, so a server waiting in
// poll wakes up.
void knock(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(fd);
}

}  // namespace

Exposer::~Exposer() {
  // The server's listener checks for a stop only between polls of up to two
  // seconds; knocking on its port while it stops ends the wait at once.
  std::atomic<bool> stopped{false};
  std::thread waker;
  try {
    waker = std::thread([&stopped, ports = listeningPorts()] {
      while (!stopped.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int port : ports) knock(port);
      }
    });
  } catch (...) {
    // Without the waker the stop only takes longer.
  }
  _server.reset();
  stopped.store(true);
  if (waker.joinable()) waker.join();
}

void Exposer::registerCollectable(const std::weak_ptr<Registry>& registry,
                                  const std::string& uri) {
  std::lock_guard<std::mutex> lock(_mutex);
  for (auto& endpoint : _endpoints) {
    if (endpoint->uri() == uri) {
      endpoint->add(registry);
      return;
    }
  }
  _endpoints.push_back(
      std::make_unique<Endpoint>(uri, _own_metrics, *_scrapes));
  _endpoints.back()->add(registry);
  // Exactly the path, not every path it begins.
  _server->addHandler(uri + "$", _endpoints.back().get());
}

std::vector<int> Exposer::listeningPorts() const {
  return _server->getListeningPorts();
}

}  // namespace velmora::telemetry

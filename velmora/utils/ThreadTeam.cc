#include <velmora/utils/ThreadTeam.h>

#include <dirent.h>
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace velmora::parallel {

namespace {

constexpr int64_t kSampleEveryNs = 10'000'000;

// Reads a small /proc file into buf; false when it cannot be read.
bool readSmall(const char* path, char* buf, size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  ssize_t got = ::read(fd, buf, size - 1);
  ::close(fd);
  if (got <= 0) {
    return false;
  }
  buf[got] = '\0';
  return true;
}

// Runnable tasks of the whole machine, ours included (the first number of
// /proc/loadavg's fourth field); -1 when unknown.
int runnableTasks() {
  char buf[128];
  if (!readSmall("/proc/loadavg", buf, sizeof(buf))) {
    return -1;
  }
  const char* slash = std::strchr(buf, '/');
  if (!slash) {
    return -1;
  }
  const char* start = slash;
  while (start > buf && start[-1] != ' ') {
    start--;
  }
  return std::atoi(start);
}

// This process's threads that are running or waiting for a core: our own
// team, spinning or working, is no load to make room for.
int ownRunnableThreads() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) {
    return 1;
  }
  int count = 0;
  char path[64];
  char buf[512];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::snprintf(path, sizeof(path), "/proc/self/task/%s/stat",
                  entry->d_name);
    if (!readSmall(path, buf, sizeof(buf))) {
      continue;
    }
    // The state follows the name, which may itself hold ") ".
    const char* close = std::strrchr(buf, ')');
    if (close && close[1] == ' ' && close[2] == 'R') {
      count++;
    }
  }
  ::closedir(dir);
  return std::max(count, 1);
}

// Cores free for this process now, or `cores` when the load is unknown.
int sampleFreeCores(int cores, int wanted) {
  int runnable = runnableTasks();
  if (runnable < 0) {
    return cores;
  }
  // Room for the whole team even if every runnable task is someone else's:
  // no need to tell ours apart.
  if (runnable + wanted - 1 <= cores) {
    return cores;
  }
  int others = std::max(runnable - ownRunnableThreads(), 0);
  return std::max(cores - others, 1);
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int onlineCores() {
  static const int cores = [] {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
  }();
  return cores;
}

// Threads that sleep at once at a barrier cost nothing while descheduled:
// with the passive policy the whole team keeps the larger share of a busy
// machine. The runtime read the setting when it loaded; so do we, once.
bool waitsPassively() {
  static const bool passive = [] {
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    return policy && ::strcasecmp(policy, "passive") == 0;
  }();
  return passive;
}

}  // namespace

int freeTeam() {
  const int wanted = omp_get_max_threads();
  if (wanted <= 1 || waitsPassively()) {
    return wanted < 1 ? 1 : wanted;
  }
  static std::atomic<int64_t> next_sample{0};
  static std::atomic<int> last{0};
  static std::atomic<int> before{0};
  static std::atomic<bool> sampling{false};
  const int cores = onlineCores();
  int64_t now = nowNs();
  if (now >= next_sample.load(std::memory_order_relaxed) &&
      !sampling.exchange(true, std::memory_order_acquire)) {
    before.store(last.load(std::memory_order_relaxed),
                 std::memory_order_relaxed);
    last.store(sampleFreeCores(cores, wanted), std::memory_order_relaxed);
    next_sample.store(now + kSampleEveryNs, std::memory_order_relaxed);
    sampling.store(false, std::memory_order_release);
  }
  // The smaller of the last two samples: the team shrinks at once and grows
  // back only when the room lasts, since every change of size costs the
  // runtime new threads.
  int free = last.load(std::memory_order_relaxed);
  int previous = before.load(std::memory_order_relaxed);
  if (free == 0) {
    free = cores;
  }
  if (previous != 0) {
    free = std::min(free, previous);
  }
  return std::clamp(free, 1, wanted);
}

TeamScope::TeamScope() : _saved(0) {
  if (omp_in_parallel()) {
    return;
  }
  int team = freeTeam();
  int current = omp_get_max_threads();
  if (team < current) {
    _saved = current;
    omp_set_num_threads(team);
  }
}

TeamScope::~TeamScope() {
  if (_saved != 0) {
    omp_set_num_threads(_saved);
  }
}

}  // namespace velmora::parallel

#include <velmora/utils/ThreadTeam.h>

#include <velmora/utils/TeamSizer.h>

#include <dirent.h>
#include <fcntl.h>
#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velmora::parallel {

namespace {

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

// Calls visit(tid, text) with the text of /proc/self/task/<tid>/<file> for
// each of this process's threads; false when the task list cannot be read.
template <typename Visit>
bool forEachOwnThread(const char* file, char* buf, size_t size, Visit&& visit) {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) {
    return false;
  }
  char path[300];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::snprintf(path, sizeof(path), "/proc/self/task/%s/%s", entry->d_name,
                  file);
    if (readSmall(path, buf, size)) {
      visit(std::strtol(entry->d_name, nullptr, 10), buf);
    }
  }
  ::closedir(dir);
  return true;
}

// This process's threads that are running or waiting for a core: our own
// team, spinning or working, is no load to make room for.
int ownRunnableThreads() {
  int count = 0;
  char buf[512];
  forEachOwnThread("stat", buf, sizeof(buf), [&](long, const char* text) {
    // The state follows the name, which may itself hold ") ".
    const char* close = std::strrchr(text, ')');
    if (close && close[1] == ' ' && close[2] == 'R') {
      count++;
    }
  });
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

// This process's threads' run time, run-queue wait and turns on a core since
// the previous reading (/proc/self/task/*/schedstat), counted per thread so
// that threads ending between readings take nothing away from the sums.
class OwnThreadTimes {
 public:
  // False when the times cannot be read. The first reading gives the
  // threads' whole lives, with `elapsed_ns` 0.
  bool read(int64_t now_ns, int64_t& run_ns, int64_t& wait_ns, int64_t& slices,
            int64_t& elapsed_ns) {
    _now.clear();
    char buf[128];
    forEachOwnThread("schedstat", buf, sizeof(buf),
                     [this](long tid, const char* text) {
                       char* end = nullptr;
                       int64_t run = std::strtoll(text, &end, 10);
                       int64_t wait = std::strtoll(end, &end, 10);
                       int64_t turns = std::strtoll(end, nullptr, 10);
                       _now.push_back(Times{tid, run, wait, turns});
                     });
    if (_now.empty()) {
      return false;
    }
    std::sort(_now.begin(), _now.end(),
              [](const Times& a, const Times& b) { return a.tid < b.tid; });
    run_ns = 0;
    wait_ns = 0;
    slices = 0;
    for (const Times& times : _now) {
      auto before = std::lower_bound(
          _last.begin(), _last.end(), times.tid,
          [](const Times& a, long tid) { return a.tid < tid; });
      // A thread id used again after its thread ended starts afresh.
      bool known = before != _last.end() && before->tid == times.tid &&
                   times.run >= before->run && times.wait >= before->wait &&
                   times.slices >= before->slices;
      run_ns += times.run - (known ? before->run : 0);
      wait_ns += times.wait - (known ? before->wait : 0);
      slices += times.slices - (known ? before->slices : 0);
    }
    elapsed_ns = _last_ns == 0 ? 0 : now_ns - _last_ns;
    _last.swap(_now);
    _last_ns = now_ns;
    return true;
  }

 private:
  struct Times {
    long tid;
    int64_t run;
    int64_t wait;
    int64_t slices;
  };
  std::vector<Times> _last;
  std::vector<Times> _now;
  int64_t _last_ns = 0;
};

// Idle time of a set of cores since the previous reading, from their lines
// in /proc/stat (counted in clock ticks, so coarse over short intervals).
class CoreIdleTime {
 public:
  // The idle time, or TeamSizer::kIdleStarting on a first reading (also
  // after stop() or on other cores), or TeamSizer::kIdleUnknown.
  int64_t read(const cpu_set_t& set) {
    int64_t ticks = 0;
    if (!idleTicks(set, ticks)) {
      return TeamSizer::kIdleUnknown;
    }
    if (!_started || !CPU_EQUAL(&set, &_set)) {
      _started = true;
      _set = set;
      _last = ticks;
      return TeamSizer::kIdleStarting;
    }
    const int64_t idle = std::max<int64_t>(ticks - _last, 0);
    _last = ticks;
    static const int64_t tick_ns = [] {
      long hz = ::sysconf(_SC_CLK_TCK);
      return int64_t{1'000'000'000} / (hz > 0 ? hz : 100);
    }();
    return idle * tick_ns;
  }

  void stop() { _started = false; }

 private:
  static bool idleTicks(const cpu_set_t& set, int64_t& ticks) {
    // The per-core lines come first; the rest of the file is not needed.
    static std::vector<char>* const buf =
        new std::vector<char>(static_cast<size_t>(CPU_SETSIZE) * 128);
    if (!readSmall("/proc/stat", buf->data(), buf->size())) {
      return false;
    }
    ticks = 0;
    bool found = false;
    const char* line = buf->data();
    while (std::strncmp(line, "cpu", 3) == 0) {
      char* end = nullptr;
      long id = std::strtol(line + 3, &end, 10);
      if (end != line + 3 && id >= 0 && id < CPU_SETSIZE &&
          CPU_ISSET(id, &set)) {
        // user nice system idle iowait ...
        int64_t fields[5] = {};
        for (int64_t& field : fields) {
          field = std::strtoll(end, &end, 10);
        }
        ticks += fields[3] + fields[4];
        found = true;
      }
      line = std::strchr(line, '\n');
      if (!line) {
        break;
      }
      line++;
    }
    return found;
  }

  bool _started = false;
  cpu_set_t _set;
  int64_t _last = 0;
};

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

// The cores the team may run on, into `set`; false when unknown. Threads
// bound to places (OMP_PROC_BIND) may use the places' processors, though the
// runtime narrows the calling thread's own mask to one of them; otherwise
// the calling thread's affinity mask, read each time since it may change
// (taskset -p).
bool usableCores(cpu_set_t& set) {
  static const cpu_set_t* const placed = []() -> const cpu_set_t* {
    auto* places = new cpu_set_t;
    CPU_ZERO(places);
    // Some runtimes (LLVM's) list places even when no thread is bound to
    // them; only bound threads are kept to them.
    if (omp_get_proc_bind() == omp_proc_bind_false) {
      return places;
    }
    for (int place = 0; place < omp_get_num_places(); place++) {
      std::vector<int> ids(omp_get_place_num_procs(place));
      omp_get_place_proc_ids(place, ids.data());
      for (int id : ids) {
        if (id >= 0 && id < CPU_SETSIZE) {
          CPU_SET(id, places);
        }
      }
    }
    return places;
  }();
  if (CPU_COUNT(placed) > 0) {
    set = *placed;
    return true;
  }
  return ::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0;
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

// Free cores now. On every online core the machine's load tells; on fewer,
// only our own threads' waiting does. Where neither can be read, all the
// cores the team may use.
int sampleTeam(TeamSizer& sizer, OwnThreadTimes& own, CoreIdleTime& idle,
               cpu_set_t& last_set, int wanted, int64_t now) {
  cpu_set_t set;
  if (!usableCores(set)) {
    CPU_ZERO(&set);
  }
  // Other cores: what was measured on the old ones says nothing, and the
  // next reading of our threads is a baseline again.
  if (!CPU_EQUAL(&set, &last_set)) {
    sizer = TeamSizer();
    own = OwnThreadTimes();
    last_set = set;
  }
  const int cores = CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : onlineCores();
  if (cores >= onlineCores()) {
    return sizer.onMachineLoad(cores, sampleFreeCores(cores, wanted));
  }
  TeamSizer::OwnTimes times;
  if (!own.read(now, times.run_ns, times.wait_ns, times.slices,
                times.elapsed_ns)) {
    return cores;
  }
  // Only a narrowed team needs to know whether more cores are free.
  if (sizer.team() > 0 && sizer.team() < cores) {
    times.idle_ns = idle.read(set);
  } else {
    idle.stop();
  }
  return sizer.onOwnTimes(cores, times, now);
}

// One sampler for the process, touched only by the thread that holds
// `sampling`; never destroyed, so a step running at exit finds it whole.
struct Sampler {
  std::atomic<int64_t> next_sample{0};
  std::atomic<int> decided{0};
  std::atomic<bool> sampling{false};
  TeamSizer sizer;
  OwnThreadTimes own;
  CoreIdleTime idle;
  cpu_set_t last_set{};

  int team(int wanted) {
    int64_t now = nowNs();
    if (now >= next_sample.load(std::memory_order_relaxed) &&
        !sampling.exchange(true, std::memory_order_acquire)) {
      decided.store(sampleTeam(sizer, own, idle, last_set, wanted, now),
                    std::memory_order_relaxed);
      next_sample.store(now + (sizer.confirming() ? TeamSizer::kConfirmEveryNs
                                                  : TeamSizer::kSampleEveryNs),
                        std::memory_order_relaxed);
      sampling.store(false, std::memory_order_release);
    }
    int free = decided.load(std::memory_order_relaxed);
    return std::clamp(free == 0 ? wanted : free, 1, wanted);
  }
};

Sampler& sampler() {
  static Sampler* const instance = new Sampler;
  return *instance;
}

bool sampledTeam() {
  const int wanted = omp_get_max_threads();
  return wanted > 1 && !waitsPassively();
}

// The first reading, when the library loads: for a process kept to some
// cores it is the baseline of its own threads' times, so that the first
// step already judges by what they met since (the first region of a team
// too large for crowded cores costs more than a whole run on one thread).
const bool gPrimed = [] {
  if (sampledTeam()) {
    sampler().team(omp_get_max_threads());
  }
  return true;
}();

}  // namespace

int freeTeam() {
  const int wanted = omp_get_max_threads();
  if (!sampledTeam()) {
    return wanted < 1 ? 1 : wanted;
  }
  return sampler().team(wanted);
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

#include <velmora/utils/ThreadTeam.h>

#include <velmora/utils/TeamSizer.h>

#include <pthread.h>
#include <sys/syscall.h>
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

// Reads /proc/self/task/<tid>/<file> into buf; false when that thread is
// not (or no longer) one of ours.
bool readOwnThread(long tid, const char* file, char* buf, size_t size) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%ld/%s", tid, file);
  return readSmall(path, buf, size);
}

long ownTid() { return static_cast<long>(::syscall(SYS_gettid)); }

// The run time, run-queue wait and turns on a core of a set of this
// process's threads since the previous reading (/proc/self/task/<tid>/
// schedstat), counted per thread so that threads ending between readings
// take nothing away from the sums.
class OwnThreadTimes {
 public:
  // Follows `tids` from now on: threads not followed before start from
  // their present times, and the others are forgotten.
  void follow(const std::vector<long>& tids) {
    _now.clear();
    for (long tid : tids) {
      Times times{tid, 0, 0, 0};
      if (const Times* before = find(tid)) {
        _now.push_back(*before);
      } else if (readTimes(times)) {
        _now.push_back(times);
      }
    }
    _last.swap(_now);
  }

  // The followed threads' times since the previous reading; false when none
  // could be read. The first reading only starts the count, with
  // `elapsed_ns` 0. `lost` is set when some thread could not be read.
  bool read(int64_t now_ns, int64_t& run_ns, int64_t& wait_ns, int64_t& slices,
            int64_t& elapsed_ns, bool& lost) {
    run_ns = 0;
    wait_ns = 0;
    slices = 0;
    _now.clear();
    for (const Times& before : _last) {
      Times times{before.tid, 0, 0, 0};
      if (!readTimes(times)) {
        lost = true;
        continue;
      }
      // A thread id used again after its thread ended starts afresh.
      if (times.run >= before.run && times.wait >= before.wait &&
          times.slices >= before.slices) {
        run_ns += times.run - before.run;
        wait_ns += times.wait - before.wait;
        slices += times.slices - before.slices;
      }
      _now.push_back(times);
    }
    _last.swap(_now);
    if (_last.empty()) {
      return false;
    }
    elapsed_ns = _last_ns == 0 ? 0 : now_ns - _last_ns;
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

  const Times* find(long tid) const {
    for (const Times& times : _last) {
      if (times.tid == tid) {
        return &times;
      }
    }
    return nullptr;
  }

  static bool readTimes(Times& times) {
    char buf[128];
    if (!readOwnThread(times.tid, "schedstat", buf, sizeof(buf))) {
      return false;
    }
    char* end = nullptr;
    times.run = std::strtoll(buf, &end, 10);
    times.wait = std::strtoll(end, &end, 10);
    times.slices = std::strtoll(end, nullptr, 10);
    return true;
  }

  std::vector<Times> _last;
  std::vector<Times> _now;
  int64_t _last_ns = 0;
};

// The calling thread's team: its own thread first, then the runtime's
// workers that its regions of `size` threads run on (a team of the same size
// reuses them). Only these are read, so that a reading costs the same
// however many other threads the process has: other callers' pools, idle
// threads, other libraries'.
struct TeamThreads {
  std::vector<long> tids;
  int size = 0;
  // Some member could not be read (ended, replaced): gather again.
  bool stale = false;
  // The sampler's count of restarts (a change of cores) it last followed.
  uint64_t restarts = 0;
  OwnThreadTimes times;

  // Ready for a reading: the members known, or the calling thread alone
  // where none are (a first reading, other cores, or a record copied into a
  // forked child, which holds the parent's threads). Nothing is gathered
  // here: the caller may not have run a team of any size yet, and a region
  // of a team too large for the free cores is what the reading avoids.
  void check() {
    if (tids.empty() || tids[0] != ownTid()) {
      tids.assign(1, ownTid());
      size = 0;
      stale = false;
      times = OwnThreadTimes();
      times.follow(tids);
    }
  }

  // After a decision: the members of the team of `team` threads the caller
  // runs next, gathered where they may differ from those known. Its step
  // runs that team at once, so the region starts no thread the step would
  // not. `timed`: their times are read too (a process kept to some cores).
  void follow(int team, bool timed) {
    if (!stale && size == team) {
      return;
    }
    std::vector<long> ids(static_cast<size_t>(team), 0);
    int got = 1;
    ids[0] = ownTid();
#pragma omp parallel num_threads(team) if (team > 1)
    {
      // Each member records its own id while the region runs.
      ids[static_cast<size_t>(omp_get_thread_num())] = ownTid();
      if (omp_get_thread_num() == 0) {
        got = omp_get_num_threads();
      }
    }
    ids.resize(static_cast<size_t>(std::max(got, 1)));
    tids.swap(ids);
    size = team;
    stale = false;
    if (timed) {
      times.follow(tids);
    }
  }
};

// Each calling thread's team, kept apart (several threads, each with a pool
// of its own, may run steps at once) and freed when that thread ends.
TeamThreads& callersTeam() {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    pthread_key_create(&made, [](void* team) {
      delete static_cast<TeamThreads*>(team);
    });
    return made;
  }();
  auto* team = static_cast<TeamThreads*>(pthread_getspecific(key));
  if (!team) {
    team = new TeamThreads;
    pthread_setspecific(key, team);
  }
  return *team;
}

// The team's threads that are running or waiting for a core: our own team,
// spinning or working, is no load to make room for.
int teamRunnableThreads(TeamThreads& team) {
  team.check();
  int count = 0;
  char buf[512];
  for (long tid : team.tids) {
    if (!readOwnThread(tid, "stat", buf, sizeof(buf))) {
      team.stale = true;
      continue;
    }
    // The state follows the name, which may itself hold ") ".
    const char* close = std::strrchr(buf, ')');
    if (close && close[1] == ' ' && close[2] == 'R') {
      count++;
    }
  }
  return std::max(count, 1);
}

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

// One sampler for the process, touched only by the thread that holds
// `sampling`; never destroyed, so a step running at exit finds it whole.
struct Sampler {
  std::atomic<int64_t> next_sample{0};
  std::atomic<int> decided{0};
  std::atomic<bool> sampling{false};
  TeamSizer sizer;
  CoreIdleTime idle;
  cpu_set_t last_set{};
  // Changes of cores so far: each caller's team times restart after one.
  uint64_t restarts = 0;

  int team(int wanted) {
    int64_t now = nowNs();
    if (now >= next_sample.load(std::memory_order_relaxed) &&
        !omp_in_parallel() &&
        !sampling.exchange(true, std::memory_order_acquire)) {
      decided.store(sample(wanted, now), std::memory_order_relaxed);
      next_sample.store(now + (sizer.confirming() ? TeamSizer::kConfirmEveryNs
                                                  : TeamSizer::kSampleEveryNs),
                        std::memory_order_relaxed);
      sampling.store(false, std::memory_order_release);
    }
    int free = decided.load(std::memory_order_relaxed);
    return std::clamp(free == 0 ? wanted : free, 1, wanted);
  }

  // When the library loads. A process kept to some cores takes the baseline
  // of the loading thread's times, so that the first step already judges by
  // what they met since (the first region of a team too large for crowded
  // cores costs more than a whole run on one thread). Nothing else is read:
  // the machine's load then says nothing of the first step's, however long
  // after it comes.
  void prime() {
    if (sampling.exchange(true, std::memory_order_acquire)) {
      return;
    }
    cpu_set_t set;
    const int cores = usableCount(set);
    if (cores < onlineCores()) {
      const int64_t now = nowNs();
      TeamThreads& team = callers();
      team.check();
      TeamSizer::OwnTimes times;
      bool lost = false;
      if (team.times.read(now, times.run_ns, times.wait_ns, times.slices,
                          times.elapsed_ns, lost)) {
        decided.store(sizer.onOwnTimes(cores, times, now),
                      std::memory_order_relaxed);
        next_sample.store(now + TeamSizer::kConfirmEveryNs,
                          std::memory_order_relaxed);
      }
    }
    sampling.store(false, std::memory_order_release);
  }

 private:
  // The cores the team may use, into `set`, and their count. On other cores
  // than before what was measured says nothing, and the next reading of each
  // caller's team is a baseline again.
  int usableCount(cpu_set_t& set) {
    if (!usableCores(set)) {
      CPU_ZERO(&set);
    }
    if (!CPU_EQUAL(&set, &last_set)) {
      sizer = TeamSizer();
      restarts++;
      last_set = set;
    }
    return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : onlineCores();
  }

  TeamThreads& callers() {
    TeamThreads& team = callersTeam();
    if (team.restarts != restarts) {
      team.restarts = restarts;
      team.tids.clear();
    }
    return team;
  }

  // Free cores now. On every online core the machine's load tells; on
  // fewer, only the calling thread's team's waiting does. Where neither can
  // be read, all the cores the team may use.
  int sample(int wanted, int64_t now) {
    cpu_set_t set;
    const int cores = usableCount(set);
    if (cores >= onlineCores()) {
      int free = cores;
      const int runnable = runnableTasks();
      // Room for the whole team even if every runnable task is someone
      // else's: no need to tell ours apart.
      if (runnable >= 0 && runnable + wanted - 1 > cores) {
        TeamThreads& team = callers();
        const int others = std::max(runnable - teamRunnableThreads(team), 0);
        free = sizer.onMachineLoad(cores, std::max(cores - others, 1));
        team.follow(std::clamp(free, 1, wanted), false);
        return free;
      }
      return sizer.onMachineLoad(cores, free);
    }
    TeamThreads& team = callers();
    team.check();
    TeamSizer::OwnTimes times;
    bool lost = false;
    if (!team.times.read(now, times.run_ns, times.wait_ns, times.slices,
                         times.elapsed_ns, lost)) {
      team.tids.clear();
      return cores;
    }
    team.stale = team.stale || lost;
    // Only a narrowed team needs to know whether more cores are free.
    if (sizer.team() > 0 && sizer.team() < cores) {
      times.idle_ns = idle.read(set);
    } else {
      idle.stop();
    }
    const int free = sizer.onOwnTimes(cores, times, now);
    // The next reading is about the team that runs until then.
    team.follow(std::clamp(free, 1, wanted), true);
    return free;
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

const bool gPrimed = [] {
  if (sampledTeam()) {
    sampler().prime();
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

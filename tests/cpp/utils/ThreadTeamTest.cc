#include <velmora/utils/ThreadTeam.h>

#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::parallel {
namespace {

// Restores the process's default team after each test.
class ThreadTeamTest : public ::testing::Test {
 protected:
  void SetUp() override { _saved = omp_get_max_threads(); }
  void TearDown() override { omp_set_num_threads(_saved); }

 private:
  int _saved = 1;
};

// The suite runs passive, where a team is never narrowed: runs the named
// test again in a fresh process under the default policy. True when it did.
// A favoured run gets the highest priority where the process may raise it,
// and so do the processes it starts, so that the rest of a busy suite
// barely disturbs the cores it pins itself to. The scheduler shares cores
// between sessions before it looks at priorities within one: the run gets
// a session of its own and raises that.
bool rerunSpinning(const std::string& test, bool favoured = false) {
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  if (!policy || std::string(policy) != "passive") {
    return false;
  }
  std::string filter = "--gtest_filter=ThreadTeamTest." + test;
  pid_t pid = fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("OMP_WAIT_POLICY");
    if (favoured) {
      setsid();
      if (FILE* group = std::fopen("/proc/self/autogroup", "w")) {
        std::fputs("-20", group);
        std::fclose(group);
      }
      if (setpriority(PRIO_PROCESS, 0, -20) != 0) {
        // Left at the usual priority.
      }
    }
    execl("/proc/self/exe", "test_utils", filter.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  return true;
}

// Single-thread busy processes, each pinned to one of `cpus` in turn (free
// to run anywhere when `cpus` is empty); killed when the object goes, also
// when a test fails.
class BusyLoops {
 public:
  BusyLoops(int count, const std::vector<int>& cpus) {
    for (int i = 0; i < count; i++) {
      pid_t pid = fork();
      if (pid < 0) {
        throw std::runtime_error("fork failed");
      }
      if (pid == 0) {
        if (!cpus.empty()) {
          cpu_set_t set;
          CPU_ZERO(&set);
          CPU_SET(cpus[i % cpus.size()], &set);
          sched_setaffinity(0, sizeof(set), &set);
        }
        alarm(30);  // ends the loop should the test die first
        for (volatile uint64_t spin = 0;; spin = spin + 1) {
        }
      }
      _pids.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : _pids) {
      kill(pid, SIGKILL);
    }
    for (pid_t pid : _pids) {
      waitpid(pid, nullptr, 0);
    }
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> _pids;
};

// Pins the calling thread to `cpus` for its lifetime.
class PinnedTo {
 public:
  explicit PinnedTo(const std::vector<int>& cpus) {
    sched_getaffinity(0, sizeof(_saved), &_saved);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
      CPU_SET(cpu, &set);
    }
    sched_setaffinity(0, sizeof(set), &set);
  }
  ~PinnedTo() { sched_setaffinity(0, sizeof(_saved), &_saved); }
  PinnedTo(const PinnedTo&) = delete;
  PinnedTo& operator=(const PinnedTo&) = delete;

 private:
  cpu_set_t _saved;
};

// The cores the calling thread may run on.
std::vector<int> allowedCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  EXPECT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (CPU_ISSET(cpu, &mask)) {
      cpus.push_back(cpu);
    }
  }
  return cpus;
}

// freeTeam() after a few readings 15 ms apart: the last two were taken in
// the present state.
int settledTeam() {
  int team = 0;
  for (int i = 0; i < 5; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    team = freeTeam();
  }
  return team;
}

TEST_F(ThreadTeamTest, NeverExceedsTheCallersSettingAndRestoresIt) {
  for (int setting : {1, 2, 3}) {
    omp_set_num_threads(setting);
    int free = freeTeam();
    EXPECT_GE(free, 1);
    EXPECT_LE(free, setting);
    try {
      TeamScope scope;
      EXPECT_LE(omp_get_max_threads(), setting);
      int team = 0;
#pragma omp parallel
      {
#pragma omp single
        team = omp_get_num_threads();
      }
      EXPECT_LE(team, setting);
      {
        TeamScope nested;
        EXPECT_LE(omp_get_max_threads(), setting);
      }
      throw std::runtime_error("leave the step");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(omp_get_max_threads(), setting);
  }
}

TEST_F(ThreadTeamTest, ScopeInsideARegionLeavesTheWorkersAlone) {
  omp_set_num_threads(2);
  std::vector<int> seen(2, -1);
#pragma omp parallel num_threads(2)
  {
    TeamScope scope;
    seen[omp_get_thread_num()] = omp_get_max_threads();
  }
  EXPECT_EQ(seen[0], 2);
  EXPECT_EQ(omp_get_max_threads(), 2);
}

// Busy processes beyond the cores leave no core free: the team falls to one
// thread.
TEST_F(ThreadTeamTest, BusyMachineLeavesOneThread) {
  if (rerunSpinning("BusyMachineLeavesOneThread")) {
    return;
  }
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  ASSERT_GT(cores, 0);
  omp_set_num_threads(static_cast<int>(cores) + 1);
  BusyLoops busy(2 * static_cast<int>(cores), {});
  int team = settledTeam();
  {
    TeamScope scope;
    EXPECT_EQ(omp_get_max_threads(), 1);
  }
  EXPECT_EQ(team, 1);
}

// More threads than the cores a process may run on only spin against each
// other: pinned to any number of its cores, the team never outgrows them,
// however quiet the rest of the machine.
TEST_F(ThreadTeamTest, TeamFitsTheCoresItMayRunOn) {
  if (rerunSpinning("TeamFitsTheCoresItMayRunOn")) {
    return;
  }
  const std::vector<int> cpus = allowedCpus();
  if (cpus.size() < 2) {
    GTEST_SKIP() << "needs at least 2 cores";
  }
  omp_set_num_threads(static_cast<int>(cpus.size()));
  for (size_t pinned = 1; pinned < cpus.size(); pinned++) {
    PinnedTo pin({cpus.begin(), cpus.begin() + pinned});
    int team = settledTeam();
    EXPECT_GE(team, 1);
    EXPECT_LE(team, static_cast<int>(pinned)) << pinned << " cores";
    TeamScope scope;
    EXPECT_LE(omp_get_max_threads(), static_cast<int>(pinned));
  }
}

// Steps of the default team, each spinning for 3 ms in its regions, for
// 200 ms, run by a thread of its own: its team is then judged by its steps
// alone, while the load-time baseline and whatever the process's start met
// are the main thread's. What the last step's team was, and the least share
// of their time its members ran in any region (a reading narrows by the
// waiting of a few regions).
struct TeamRun {
  int team = 0;
  double ran = 1.0;
};

TeamRun spinningTeam() {
  TeamRun run;
  std::thread([&run] {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < end) {
      TeamScope scope;
      run.team = omp_get_max_threads();
      std::mutex mutex;
      double wall = 0;
      double ran = 0;
#pragma omp parallel
      {
        const auto start = std::chrono::steady_clock::now();
        timespec cpu0{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
        while (std::chrono::steady_clock::now() - start <
               std::chrono::milliseconds(3)) {
        }
        timespec cpu1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
        const double spent = std::chrono::duration<double>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        std::lock_guard<std::mutex> lock(mutex);
        wall += spent;
        ran += (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) * 1e-9;
      }
      run.ran = std::min(run.ran, wall > 0 ? ran / wall : 1.0);
    }
  }).join();
  return run;
}

const char* const kTeamReport = "THREAD_TEAM_TEST_REPORT_FD";

// Run only by PinnedProcessCountsOnlyItsOwnCores, in a process started on
// some of the cores: its spinning team's steps, told to the parent through
// the pipe the variable names.
TEST_F(ThreadTeamTest, DISABLED_StepsOfAPinnedProcess) {
  const char* report = std::getenv(kTeamReport);
  ASSERT_NE(report, nullptr);
  const TeamRun run = spinningTeam();
  ASSERT_GT(dprintf(std::atoi(report), "%d %.4f\n", run.team, run.ran), 0);
}

// A process of a team of `team` threads started on `cpus`, as taskset
// starts one, so that the OpenMP runtime starts there too and keeps all its
// threads there: a thread pinned after the runtime started is not enough,
// as LLVM's sets a thread back to the process's cores when it first calls
// it, and starts its workers there. What the process's steps ran.
TeamRun pinnedProcessTeam(const std::vector<int>& cpus, int team) {
  TeamRun run{0, 0.0};
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
      CPU_SET(cpu, &set);
    }
    if (sched_setaffinity(0, sizeof(set), &set) != 0) {
      _exit(126);
    }
    unsetenv("OMP_WAIT_POLICY");
    setenv("OMP_NUM_THREADS", std::to_string(team).c_str(), 1);
    setenv(kTeamReport, std::to_string(fds[1]).c_str(), 1);
    execl("/proc/self/exe", "test_utils",
          "--gtest_filter=ThreadTeamTest.DISABLED_StepsOfAPinnedProcess",
          "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[64];
  for (ssize_t got; (got = read(fds[0], buf, sizeof(buf))) > 0;) {
    text.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the process on " << cpus.size() << " cores failed";
  EXPECT_EQ(std::sscanf(text.c_str(), "%d %lf", &run.team, &run.ran), 2)
      << "it told \"" << text << "\"";
  return run;
}

// Busy processes fill half the cores, twice over. A process started on them
// has its spinning threads wait for their cores, and its team narrows;
// one that may use every core is narrowed by the machine's load. Started on
// the other half, a process keeps its whole team whatever the load of the
// machine, as long as nothing else runs on that half (other work on a
// shared machine may: the check needs the team's threads to have run
// undisturbed).
TEST_F(ThreadTeamTest, PinnedProcessCountsOnlyItsOwnCores) {
  if (rerunSpinning("PinnedProcessCountsOnlyItsOwnCores", true)) {
    return;
  }
  const std::vector<int> cpus = allowedCpus();
  if (cpus.size() < 4 ||
      static_cast<long>(cpus.size()) < sysconf(_SC_NPROCESSORS_ONLN)) {
    GTEST_SKIP() << "needs at least 4 cores, all of them ours";
  }
  const size_t half = cpus.size() / 2;
  const std::vector<int> idle(cpus.begin(), cpus.begin() + half);
  const std::vector<int> busy(cpus.begin() + half, cpus.end());
  const int team = static_cast<int>(half);
  omp_set_num_threads(team);
  BusyLoops loops(2 * static_cast<int>(busy.size()), busy);
  const TeamRun kept = pinnedProcessTeam(idle, team);
  EXPECT_EQ(pinnedProcessTeam(busy, team).team, 1);
  EXPECT_EQ(settledTeam(), 1);
  if (kept.ran < 0.96) {
    GTEST_SKIP() << "other work ran on the idle cores (in one region the "
                 << "team's threads ran " << kept.ran << " of the time; it "
                 << "kept " << kept.team << " of " << team << " threads)";
  }
  EXPECT_EQ(kept.team, team) << "the team's threads ran at least " << kept.ran
                             << " of the time";
}

// Threads that only wait until the object goes, as a server's or a data
// loader's do; every fourth first ran a region of its own and so keeps an
// OpenMP pool beside it.
class IdleThreads {
 public:
  explicit IdleThreads(int count) {
    for (int i = 0; i < count; i++) {
      const bool pooled = i % 4 == 0 && i + 1 < count;
      _threads.emplace_back([this, pooled] {
        if (pooled) {
          std::atomic<int> seen{0};
#pragma omp parallel num_threads(2)
          seen++;
        }
        std::unique_lock<std::mutex> lock(_mutex);
        _started++;
        _changed.notify_all();
        _changed.wait(lock, [this] { return _stop; });
      });
      // A pooled thread's worker counts among the others.
      i += pooled ? 1 : 0;
    }
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [this] { return _started == _threads.size(); });
  }
  ~IdleThreads() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _stop = true;
    }
    _changed.notify_all();
    for (std::thread& thread : _threads) {
      thread.join();
    }
  }
  IdleThreads(const IdleThreads&) = delete;
  IdleThreads& operator=(const IdleThreads&) = delete;

 private:
  std::vector<std::thread> _threads;
  std::mutex _mutex;
  std::condition_variable _changed;
  size_t _started = 0;
  bool _stop = false;
};

// Read calls this process has made so far (/proc/self/io), -1 when unknown.
long readCalls() {
  int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  char buf[512];
  ssize_t got = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (got <= 0) {
    return -1;
  }
  buf[got] = '\0';
  const char* field = std::strstr(buf, "syscr:");
  return field ? std::strtol(field + 6, nullptr, 10) : -1;
}

// A reading reads the caller's team and the machine's few files, never the
// process's other threads: idle ones, other callers' pools. Counted by the
// read calls the process makes over steps 15 ms apart (each takes a reading),
// pinned to two cores and unpinned beside a machine full of busy processes
// (where our own running threads are told apart from the load), with 0, 64
// and 256 other threads.
TEST_F(ThreadTeamTest, ReadingsReadOnlyTheTeamsThreads) {
  if (rerunSpinning("ReadingsReadOnlyTheTeamsThreads")) {
    return;
  }
  if (readCalls() < 0) {
    GTEST_SKIP() << "/proc/self/io cannot be read";
  }
  const std::vector<int> cpus = allowedCpus();
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus.size() < 2) {
    GTEST_SKIP() << "needs at least 2 cores";
  }
  constexpr int kSteps = 12;
  // The team's files, /proc/stat and /proc/loadavg, our own /proc/self/io,
  // and a new member's first reading when the team changes.
  constexpr int kTeam = 2;
  constexpr long kMostReads = kSteps * (2 * kTeam + 4);
  for (bool pinned : {true, false}) {
    if (!pinned && static_cast<long>(cpus.size()) < online) {
      continue;
    }
    omp_set_num_threads(pinned ? kTeam : static_cast<int>(online));
    for (int others : {0, 64, 256}) {
      std::unique_ptr<PinnedTo> pin;
      if (pinned) {
        pin = std::make_unique<PinnedTo>(
            std::vector<int>(cpus.begin(), cpus.begin() + kTeam));
      }
      std::unique_ptr<BusyLoops> busy;
      if (!pinned) {
        busy = std::make_unique<BusyLoops>(2 * static_cast<int>(online),
                                           std::vector<int>{});
      }
      IdleThreads idle(others);
      // One step first: the team's pool exists and is followed.
      settledTeam();
      const long before = readCalls();
      int largest = 0;
      for (int step = 0; step < kSteps; step++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        TeamScope scope;
        std::atomic<int> seen{0};
#pragma omp parallel
        seen++;
        largest = std::max(largest, seen.load());
      }
      const long reads = readCalls() - before;
      const char* where = pinned ? "pinned" : "unpinned, busy machine";
      EXPECT_LE(reads, kMostReads) << where << ", " << others << " others";
      // Unpinned beside the busy loops the team narrows to one thread: the
      // bound above holds for the whole team.
      EXPECT_LE(largest, pinned ? kTeam : static_cast<int>(online)) << where;
    }
  }
}

// Puts `text` in the file at `path`, whole.
void putText(const char* path, const std::string& text) {
  FILE* file = std::fopen(path, "w");
  ASSERT_NE(file, nullptr) << path;
  std::fputs(text.c_str(), file);
  std::fclose(file);
}

std::string loadLine(long runnable) {
  return "0.00 0.00 0.00 " + std::to_string(runnable) + "/400 1\n";
}

const char* const kFakeLoad = "THREAD_TEAM_TEST_LOADAVG";
const char* const kFirstStepDelay = "THREAD_TEAM_TEST_DELAY_MS";

// Run only by LoadTimeReadingNeverNarrowsTheFirstStep, in a process whose
// /proc/loadavg is a file of the test's, showing every core busy twice over
// while the library loaded. The machine is quiet when the first step comes.
TEST_F(ThreadTeamTest, DISABLED_FirstStepAfterALoadTimeCrowd) {
  const char* fake = std::getenv(kFakeLoad);
  const char* delay = std::getenv(kFirstStepDelay);
  ASSERT_NE(fake, nullptr);
  ASSERT_NE(delay, nullptr);
  const int whole = omp_get_max_threads();
  ASSERT_GT(whole, 1);
  putText(fake, loadLine(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  {
    TeamScope scope;
    EXPECT_EQ(omp_get_max_threads(), whole);
  }
  // The readings do come from the file: a crowd now narrows the team.
  putText(fake, loadLine(4 * sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(settledTeam(), 1);
}

// The reading taken when the library loads is only a baseline of a pinned
// process's own threads: a machine crowded at load time, however briefly,
// never narrows the first step of a process that may use every core,
// whether that step comes at once or later. The child gets a /proc/loadavg
// of the test's own in a mount namespace of its own.
TEST_F(ThreadTeamTest, LoadTimeReadingNeverNarrowsTheFirstStep) {
  const std::vector<int> cpus = allowedCpus();
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 2 || static_cast<long>(cpus.size()) < online) {
    GTEST_SKIP() << "needs at least 2 cores, all of them ours";
  }
  char fake[] = "/tmp/thread_team_loadavg_XXXXXX";
  int fd = mkstemp(fake);
  ASSERT_GE(fd, 0);
  close(fd);
  constexpr int kNoNamespace = 99;
  for (int delay_ms : {0, 40}) {
    putText(fake, loadLine(2 * online));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const uid_t uid = getuid();
      const gid_t gid = getgid();
      if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWNS | CLONE_NEWUSER) != 0) {
        _exit(kNoNamespace);
      }
      if (uid != 0) {
        auto put = [](const char* path, const std::string& text) {
          int out = open(path, O_WRONLY);
          bool done =
              out >= 0 && write(out, text.data(), text.size()) ==
                              static_cast<ssize_t>(text.size());
          if (out >= 0) {
            close(out);
          }
          return done;
        };
        if (!put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
          _exit(kNoNamespace);
        }
      }
      // Nothing mounted here reaches the rest of the machine.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(fake, "/proc/loadavg", nullptr, MS_BIND, nullptr) != 0) {
        _exit(kNoNamespace);
      }
      unsetenv("OMP_WAIT_POLICY");
      setenv("OMP_NUM_THREADS", std::to_string(online).c_str(), 1);
      setenv(kFakeLoad, fake, 1);
      setenv(kFirstStepDelay, std::to_string(delay_ms).c_str(), 1);
      execl("/proc/self/exe", "test_utils",
            "--gtest_filter=ThreadTeamTest.DISABLED_FirstStepAfterALoadTimeCrowd",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace) {
      unlink(fake);
      GTEST_SKIP() << "no mount namespace of its own for the child";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "first step " << delay_ms
                                      << " ms after the library loaded";
  }
  unlink(fake);
}

}  // namespace
}  // namespace velmora::parallel

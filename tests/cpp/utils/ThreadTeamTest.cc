#include <velmora/utils/ThreadTeam.h>

#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <ctime>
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

// Threads spinning on the calling thread's cores until stopped; reports the
// share of their time they ran.
class Spinning {
 public:
  explicit Spinning(int threads) {
    for (int i = 0; i < threads; i++) {
      _threads.emplace_back([this] {
        auto start = std::chrono::steady_clock::now();
        timespec cpu0{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
        while (!_stop.load(std::memory_order_relaxed)) {
        }
        timespec cpu1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
        double wall = std::chrono::duration<double>(
                          std::chrono::steady_clock::now() - start)
                          .count();
        double ran =
            (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) * 1e-9;
        std::lock_guard<std::mutex> lock(_mutex);
        _wall += wall;
        _ran += ran;
      });
    }
  }
  ~Spinning() { stop(); }
  // Stops the threads; the share of their time they were running.
  double stop() {
    _stop = true;
    for (std::thread& thread : _threads) {
      if (thread.joinable()) {
        thread.join();
      }
    }
    return _wall > 0 ? _ran / _wall : 1.0;
  }
  Spinning(const Spinning&) = delete;
  Spinning& operator=(const Spinning&) = delete;

 private:
  std::atomic<bool> _stop{false};
  std::vector<std::thread> _threads;
  std::mutex _mutex;
  double _wall = 0;
  double _ran = 0;
};

// Busy processes fill half the cores, twice over. Pinned onto them, a
// process's spinning threads wait for their cores and its team narrows;
// unpinned, the machine's load narrows it. Pinned to the other half, it
// keeps its whole team whatever the load of the machine, as long as nothing
// else runs on that half (other work on a shared machine may: the check
// needs the team's threads to have run undisturbed).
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
  // The idle half first: a fresh team is first judged by its threads' whole
  // lives, which must not hold waits from the busy half.
  double ran = 0;
  int kept = 0;
  int scoped = 0;
  {
    // The calling thread is the team's first member: one spinner less.
    PinnedTo pinned(idle);
    Spinning spinning(team - 1);
    kept = settledTeam();
    {
      TeamScope scope;
      scoped = omp_get_max_threads();
    }
    ran = spinning.stop();
  }
  {
    PinnedTo pinned(busy);
    Spinning spinning(team - 1);
    EXPECT_EQ(settledTeam(), 1);
  }
  EXPECT_EQ(settledTeam(), 1);
  if (ran < 0.96) {
    GTEST_SKIP() << "other work ran on the idle cores (the team's threads "
                 << "ran " << ran << " of the time)";
  }
  EXPECT_EQ(kept, team) << "the team's threads ran " << ran << " of the time";
  EXPECT_EQ(scoped, team);
}

}  // namespace
}  // namespace velmora::parallel

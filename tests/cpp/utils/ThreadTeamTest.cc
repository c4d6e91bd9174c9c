#include <velmora/utils/ThreadTeam.h>

#include <gtest/gtest.h>
#include <omp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
  // A passive team is never narrowed (the suite runs passive): check in a
  // fresh copy of this test under the default policy.
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  if (policy && std::string(policy) == "passive") {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      unsetenv("OMP_WAIT_POLICY");
      execl("/proc/self/exe", "test_utils",
            "--gtest_filter=ThreadTeamTest.BusyMachineLeavesOneThread",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return;
  }
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  ASSERT_GT(cores, 0);
  omp_set_num_threads(static_cast<int>(cores) + 1);
  std::vector<pid_t> busy;
  for (long i = 0; i < 2 * cores; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(30);  // ends the loop should the test die first
      for (volatile uint64_t spin = 0;; spin = spin + 1) {
      }
    }
    busy.push_back(pid);
  }
  // Two samples apart, so the smaller of the last two is a busy one.
  int team = 0;
  for (int i = 0; i < 5; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    team = freeTeam();
  }
  {
    TeamScope scope;
    EXPECT_EQ(omp_get_max_threads(), 1);
  }
  for (pid_t pid : busy) {
    kill(pid, SIGKILL);
  }
  for (pid_t pid : busy) {
    waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(team, 1);
}

}  // namespace
}  // namespace velmora::parallel

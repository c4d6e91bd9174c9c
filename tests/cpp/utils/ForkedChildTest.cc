#include <velmora/utils/ForkedChild.h>

#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <thread>

namespace velmora::parallel {
namespace {

// Threads that took part in one region of `team` threads (0: the default).
int regionThreads(int team) {
  std::atomic<int> seen{0};
  if (team > 0) {
#pragma omp parallel num_threads(team)
    seen++;
  } else {
#pragma omp parallel
    seen++;
  }
  return seen.load();
}

// Exit status of a forked child that runs `body`; 200 when it hung.
template <typename Body>
int inChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// A child's regions get the teams they ask for: the default one whole (the
// parent's setting where the runtime keeps it, as GCC's does; LLVM's starts
// the child afresh), and any other size asked for.
int childChecks(bool fork_again) {
  const int whole = omp_get_max_threads();
  for (int team : {0, 1, 3}) {
    if (regionThreads(team) != (team == 0 ? whole : team)) {
      return 1;
    }
  }
  if (fork_again) {
    return inChild([] { return childChecks(false); });
  }
  return 0;
}

struct Case {
  const char* name;
  bool from_thread;
  bool fork_again;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ForkedChildTest : public ::testing::TestWithParam<Case> {};

TEST_P(ForkedChildTest, RunsWholeTeamsWithoutWaitingForTheParentsPool) {
  omp_set_num_threads(4);
  keepForkedChildrenParallel();
  // The parent's pools are up, in the main thread and in the forking one.
  ASSERT_EQ(regionThreads(0), 4);
  const Case c = GetParam();
  int status = -1;
  auto forkAndCheck = [&] {
    omp_set_num_threads(4);  // a setting of the calling thread
    regionThreads(0);
    status = inChild([&] { return childChecks(c.fork_again); });
  };
  if (c.from_thread) {
    std::thread(forkAndCheck).join();
  } else {
    forkAndCheck();
  }
  EXPECT_EQ(status, 0);
  // The parent keeps its team.
  EXPECT_EQ(regionThreads(0), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Forks, ForkedChildTest,
    ::testing::Values(Case{"MainThread", false, false},
                      Case{"OtherThread", true, false},
                      Case{"ChildForksAgain", false, true},
                      Case{"OtherThreadChildForksAgain", true, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::parallel

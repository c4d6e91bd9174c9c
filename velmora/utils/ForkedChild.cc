#include <velmora/utils/ForkedChild.h>

#include <omp.h>
#include <pthread.h>

#include <mutex>

namespace velmora::parallel {

namespace {

// Runs in the child on the thread that forked, the only one it has.
void narrowTeamsInChild() {
  // No region is active at level 0, so every region, even one that names
  // its team size, gets one thread; this holds for threads the child starts
  // later too.
  omp_set_max_active_levels(0);
  // Code that sizes per-thread work by the default team sees one thread too.
  omp_set_num_threads(1);
}

}  // namespace

void runForkedChildrenOnOneThread() {
  static std::once_flag registered;
  std::call_once(registered,
                 [] { pthread_atfork(nullptr, nullptr, &narrowTeamsInChild); });
}

}  // namespace velmora::parallel

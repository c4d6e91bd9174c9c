#include <velmora/utils/ForkedChild.h>

#include <omp.h>
#include <pthread.h>

#include <mutex>

namespace velmora::parallel {

namespace {

// Set by the forking thread just before fork; in the child that thread reads
// its copy. Per thread, as two threads may fork at once.
thread_local bool pool_released = false;

void releasePoolBeforeFork() {
  // Only the calling thread's pool, the one a child could inherit as its
  // own. It refuses inside a parallel region.
  pool_released = omp_pause_resource_all(omp_pause_soft) == 0;
}

// Runs in the child on the thread that forked, the only one it has.
void narrowTeamsUnlessReleased() {
  if (pool_released) {
    return;
  }
  // No region is active at level 0, so every region, even one that names
  // its team size, gets one thread.
  omp_set_max_active_levels(0);
  omp_set_num_threads(1);
}

}  // namespace

void keepForkedChildrenParallel() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    pthread_atfork(&releasePoolBeforeFork, nullptr,
                   &narrowTeamsUnlessReleased);
  });
}

}  // namespace velmora::parallel

#include <velmora/utils/ForkedChild.h>

#include <omp.h>
#include <pthread.h>

#include <mutex>

namespace velmora::parallel {

namespace {

// Only the calling thread's pool, the one a child could inherit as its own;
// the pools of other threads do not reach the child. A runtime whose
// children start afresh anyway may answer that the pool is paused already.
void releasePoolBeforeFork() { omp_pause_resource_all(omp_pause_soft); }

}  // namespace

void keepForkedChildrenParallel() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    pthread_atfork(&releasePoolBeforeFork, nullptr, nullptr);
  });
}

}  // namespace velmora::parallel

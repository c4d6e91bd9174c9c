#pragma once

namespace velmora::parallel {

// Makes every process forked from this one run its parallel regions on one
// thread. The OpenMP runtime's thread pool does not survive fork: the child
// holds the pool's bookkeeping but none of its threads, and the first region
// that wakes them waits forever. A one-thread region never touches the pool,
// whatever team it asks for, so the child (and its own children) work, on
// one thread each. Registered once per process; later calls do nothing.
void runForkedChildrenOnOneThread();

}  // namespace velmora::parallel

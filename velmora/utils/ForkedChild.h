#pragma once

namespace velmora::parallel {

// Lets processes forked from this one run parallel steps with their whole
// team. The OpenMP runtime's thread pool does not survive fork: a child
// would keep the pool's bookkeeping but none of its threads, and its first
// parallel region would wait for them forever. So the forking thread
// releases its pool just before each fork (the parent starts a new one at
// its next region, a few milliseconds) and the child starts its own. A fork
// from inside a parallel region stays unsupported: the child cannot finish
// that region. Registered once per process; later calls do nothing.
void keepForkedChildrenParallel();

}  // namespace velmora::parallel

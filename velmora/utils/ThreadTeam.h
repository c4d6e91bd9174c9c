#pragma once

namespace velmora::parallel {

// Threads a parallel step may use: the calling thread's default team
// (OMP_NUM_THREADS, omp_set_num_threads) less the cores other processes keep
// busy, at least one. Spinning OpenMP barriers wait for the slowest member,
// so a team larger than the free cores turns every region of a step into a
// wait for descheduled threads. A process that may run on every online core
// reads the machine's load; one restricted to fewer (taskset, cpuset, MPI
// binding) counts only those cores and reads how long the threads of the
// caller's team wait for them, so that work elsewhere never narrows it. A
// reading reads only that team's threads, however many others the process
// has, and comes at most once every few milliseconds; the one taken when the
// library loads is only a baseline. Where nothing can be read it is the
// default team, bounded by the cores it may use. With OMP_WAIT_POLICY=passive it is
// always the default team: sleeping threads lose nothing by waiting.
int freeTeam();

// For its lifetime narrows the calling thread's default team, and so every
// region the step opens, to freeTeam(); the caller's setting comes back
// after. Nested scopes and scopes inside a parallel region change nothing
// more.
class TeamScope {
 public:
  TeamScope();
  ~TeamScope();
  TeamScope(const TeamScope&) = delete;
  TeamScope& operator=(const TeamScope&) = delete;

 private:
  int _saved;
};

}  // namespace velmora::parallel

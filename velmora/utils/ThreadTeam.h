#pragma once

namespace velmora::parallel {

// Threads a parallel step may use: the calling thread's default team
// (OMP_NUM_THREADS, omp_set_num_threads) less the cores other processes keep
// busy, at least one. Spinning OpenMP barriers wait for the slowest member,
// so a team larger than the free cores turns every region of a step into a
// wait for descheduled threads. Reads the machine's load at most once every
// few milliseconds; elsewhere (or where the load cannot be read) it is the
// default team. With OMP_WAIT_POLICY=passive it is always the default team:
// sleeping threads lose nothing by waiting.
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

#pragma once

#include <cstdint>

namespace velmora::parallel {

// Turns successive load readings into the number of cores a team may use,
// with the hysteresis that spares the runtime new threads: the team shrinks
// at once and grows back only when the room lasts. Two kinds of reading:
// - the whole machine's, for a process that may run on every online core:
//   the cores that other processes' runnable tasks leave free;
// - its own threads' run and run-queue wait times, for a process restricted
//   to some cores (affinity, cpuset), where machine-wide load says nothing
//   about the cores it runs on.
// Not thread-safe: one sampler at a time.
class TeamSizer {
 public:
  // Free cores of the whole machine by its load; the smaller of the last
  // two readings.
  int onMachineLoad(int cores, int free);

  // Over `elapsed_ns` (0: over their whole lives), this process's threads ran
  // `run_ns` in `slices` turns on a core and waited for one `wait_ns` in all,
  // on `cores` cores they may use. Waiting is contention, bar the short wait of
  // every wake-up: a fair share of the cores gives the others' runnable tasks
  // on them. Without waiting nobody competes for the team's cores, yet a
  // narrowed team cannot tell whether more are free: it grows back to all
  // of them on trial, less often after each trial that meets contention
  // again.
  int onOwnTimes(int cores, int64_t run_ns, int64_t wait_ns, int64_t slices,
                 int64_t elapsed_ns, int64_t now_ns);

  // The last decision, or 0 before the first reading.
  int team() const { return _team; }

  // Shares and intervals of the own-times reading.
  static constexpr double kQuietWaitShare = 0.04;
  static constexpr int64_t kWakeUpNs = 50'000;
  static constexpr int64_t kMinRunnableNs = 2'000'000;
  static constexpr int64_t kFirstTrialNs = 20'000'000;
  static constexpr int64_t kLongestTrialNs = 2'560'000'000;

 private:
  enum class Reading { kNone, kMachine, kOwn };

  void restart(Reading reading, int cores);

  Reading _reading = Reading::kNone;
  int _cores = 0;
  int _team = 0;
  int _previous = 0;
  bool _trial = false;
  int64_t _trial_wait_ns = kFirstTrialNs;
  int64_t _next_trial_ns = 0;
};

}  // namespace velmora::parallel

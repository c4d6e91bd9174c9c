#pragma once

#include <cstdint>

namespace velmora::parallel {

// Turns successive load readings into the number of cores a team may use,
// with the hysteresis that spares the runtime new threads: by the machine's
// load the team shrinks at once and grows back only when the room lasts; by
// its own threads' times it moves only as far as two readings in a row
// agree. Two kinds of reading:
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

  // What this process's threads did over `elapsed_ns` (0: over their whole
  // lives, a first reading, which only sets the baseline) on the cores they
  // may use.
  struct OwnTimes {
    int64_t run_ns = 0;   // ran, in all
    int64_t wait_ns = 0;  // waited for a core, in all
    int64_t slices = 0;   // turns on a core
    int64_t elapsed_ns = 0;
    // Time those cores were idle over the same interval: kIdleUnknown where
    // it cannot be read, kIdleStarting where this is the first reading.
    int64_t idle_ns = kIdleUnknown;
  };
  static constexpr int64_t kIdleUnknown = -1;
  static constexpr int64_t kIdleStarting = -2;

  // Waiting is contention, bar the short wait of every wake-up: a fair share
  // of the cores gives the others' runnable tasks on them, and the team
  // shrinks once a second reading confirms it, or at once where the others
  // could fill its cores by themselves. Without waiting nobody competes for
  // the team's cores; a narrowed team then grows by the cores that stayed
  // idle beside it for a while. Where idle time cannot be read it grows back to all of them
  // on trial. Either way, less often after each growth that meets
  // contention again.
  int onOwnTimes(int cores, const OwnTimes& times, int64_t now_ns);

  // The last decision, or 0 before the first reading.
  int team() const { return _team; }

  // Whether the last own-times reading awaits another: a baseline, or an
  // estimate the team has not followed yet. The next reading should then
  // come soon, as a team that waits for busy cores loses most of its time
  // until it narrows.
  bool confirming() const { return _confirming; }

  // Shares and intervals of the own-times reading.
  static constexpr double kQuietWaitShare = 0.04;
  static constexpr int64_t kWakeUpNs = 50'000;
  static constexpr int64_t kMinRunnableNs = 2'000'000;
  // Between readings while confirming, and otherwise.
  static constexpr int64_t kConfirmEveryNs = 2'000'000;
  static constexpr int64_t kSampleEveryNs = 10'000'000;
  static constexpr int64_t kFirstTrialNs = 20'000'000;
  static constexpr int64_t kIdleWindowNs = 100'000'000;
  static constexpr int64_t kLongestTrialNs = 2'560'000'000;

 private:
  enum class Reading { kNone, kMachine, kOwn };

  void restart(Reading reading, int cores);
  void grow(int team);

  Reading _reading = Reading::kNone;
  int _cores = 0;
  int _team = 0;
  int _previous = 0;
  bool _trial = false;
  bool _confirming = false;
  int64_t _trial_wait_ns = kFirstTrialNs;
  int64_t _next_trial_ns = 0;
  int64_t _idle_ns = 0;
  int64_t _window_ns = 0;
};

}  // namespace velmora::parallel

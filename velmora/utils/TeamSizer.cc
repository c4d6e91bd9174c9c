#include <velmora/utils/TeamSizer.h>

#include <algorithm>
#include <cmath>

namespace velmora::parallel {

void TeamSizer::restart(Reading reading, int cores) {
  _reading = reading;
  _cores = cores;
  _team = cores;
  _previous = 0;
  _trial = false;
  _confirming = false;
  _trial_wait_ns = kFirstTrialNs;
  _next_trial_ns = 0;
  _idle_ns = 0;
  _window_ns = 0;
}

int TeamSizer::onMachineLoad(int cores, int free) {
  if (_reading != Reading::kMachine || _cores != cores) {
    restart(Reading::kMachine, cores);
  }
  free = std::clamp(free, 1, cores);
  _team = _previous == 0 ? free : std::min(free, _previous);
  _previous = free;
  return _team;
}

void TeamSizer::grow(int team) {
  _team = team;
  _trial = true;
  _idle_ns = 0;
  _window_ns = 0;
}

int TeamSizer::onOwnTimes(int cores, const OwnTimes& times, int64_t now_ns) {
  if (_reading != Reading::kOwn || _cores != cores) {
    restart(Reading::kOwn, cores);
    _previous = cores;
  }
  const int64_t run_ns = times.run_ns;
  const int64_t elapsed_ns = times.elapsed_ns;
  // A first reading only sets the baseline: the threads' past says little
  // about the cores they have now (they may have waited before they were
  // pinned here, or while the process started), and a wrong narrowing would
  // stand until idle cores showed for a while.
  if (elapsed_ns <= 0) {
    _confirming = true;
    return _team;
  }
  // Waking on an idle core takes microseconds; waiting behind another
  // task's turn, milliseconds.
  const int64_t wait_ns = std::max<int64_t>(
      times.wait_ns - std::max<int64_t>(times.slices, 0) * kWakeUpNs, 0);
  const int64_t runnable_ns = run_ns + wait_ns;
  // Too little of our own running to judge by (an idle process): the
  // decision stands.
  if (run_ns < 0 || runnable_ns < kMinRunnableNs) {
    return _team;
  }
  _confirming = false;
  if (wait_ns <= kQuietWaitShare * runnable_ns) {
    if (_trial) {
      _trial = false;
      _trial_wait_ns = kFirstTrialNs;
    }
    if (_team >= cores) {
      _previous = _team;
      return _team;
    }
    if (times.idle_ns == kIdleUnknown) {
      if (now_ns >= _next_trial_ns) {
        grow(cores);
      }
    } else if (times.idle_ns >= 0 && elapsed_ns > 0) {
      _idle_ns += times.idle_ns;
      _window_ns += elapsed_ns;
      if (_window_ns >= kIdleWindowNs && now_ns >= _next_trial_ns) {
        // Tick-counted idle time is coarse: a core must have stayed idle
        // most of the window.
        const int room =
            static_cast<int>(static_cast<double>(_idle_ns) / _window_ns + 0.25);
        _idle_ns = 0;
        _window_ns = 0;
        if (room >= 1) {
          grow(std::min(_team + room, cores));
        }
      }
    }
    _previous = _team;
    return _team;
  }
  // Our k runnable threads beside o others on m cores each run a share
  // m / (k + o) of the time they are runnable, so o = m / share - k. k is
  // our threads' average runnable count, at least the one asking.
  const double share = static_cast<double>(run_ns) / runnable_ns;
  const double ours =
      std::max(static_cast<double>(runnable_ns) / elapsed_ns, 1.0);
  const double others =
      share > 0 ? cores / share - ours : static_cast<double>(cores);
  const int estimate =
      std::clamp(cores - static_cast<int>(std::lround(others)), 1, cores);
  if (_trial) {
    _trial = false;
    _trial_wait_ns = std::min(2 * _trial_wait_ns, kLongestTrialNs);
  }
  // One reading can catch a passing task (a kernel worker, a short job) on
  // our cores: the team moves only as far as two readings in a row agree.
  // Others enough to fill every core again, over a whole sampling
  // interval, are no passing task, and each step until the team narrows
  // costs more than a run on one thread: the team follows at once.
  if (std::lround(others) >= cores && elapsed_ns >= kSampleEveryNs) {
    _team = estimate;
  } else {
    _team = std::clamp(_team, std::min(estimate, _previous),
                       std::max(estimate, _previous));
  }
  _previous = estimate;
  _confirming = _team != estimate;
  _next_trial_ns = now_ns + _trial_wait_ns;
  _idle_ns = 0;
  _window_ns = 0;
  return _team;
}

}  // namespace velmora::parallel

#include <velmora/utils/TeamSizer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmora::parallel {
namespace {

constexpr int64_t kMs = 1'000'000;

int own(TeamSizer& sizer, int cores, int64_t run_ns, int64_t wait_ns,
        int64_t slices, int64_t elapsed_ns, int64_t now_ns,
        int64_t idle_ns = TeamSizer::kIdleUnknown) {
  TeamSizer::OwnTimes times;
  times.run_ns = run_ns;
  times.wait_ns = wait_ns;
  times.slices = slices;
  times.elapsed_ns = elapsed_ns;
  times.idle_ns = idle_ns;
  return sizer.onOwnTimes(cores, times, now_ns);
}

// One reading of our threads' times over 10 ms on 4 cores.
struct OwnCase {
  const char* what;
  double run_ms;
  double wait_ms;
  int slices;
  int team;
  // Others enough to fill the cores by themselves narrow the team at the
  // first reading.
  bool at_once = false;
};

TEST(TeamSizerTest, OwnWaitingGivesTheOthersOnOurCores) {
  const OwnCase cases[] = {
      {"4 threads, nobody else", 40, 0, 4, 4},
      {"4 threads, a little waiting", 39, 1, 4, 4},
      {"4 threads woken 200 times on idle cores", 30, 6, 200, 4},
      {"1 thread woken 100 times on idle cores", 5, 3, 100, 4},
      {"4 threads beside 1 other", 32, 8, 16, 3},
      {"4 threads beside 2 others", 80.0 / 3, 40.0 / 3, 16, 2},
      {"4 threads beside 3 others", 40.0 * 4 / 7, 40.0 * 3 / 7, 16, 1},
      {"4 threads beside 4 others", 20, 20, 16, 1, true},
      {"4 threads beside 12 others", 10, 30, 16, 1, true},
      {"1 thread beside 4 others", 8, 2, 4, 1, true},
      {"1 thread beside 3 others", 10, 0, 4, 4},
      {"starved", 0, 10, 1, 1, true},
      {"too little running to judge", 0.5, 1, 2, 4},
  };
  for (const OwnCase& c : cases) {
    // A single reading moves nothing, unless the others could fill the
    // cores; the same one again confirms it.
    TeamSizer sizer;
    auto read = [&](int64_t now_ns, int64_t elapsed_ns = 10 * kMs) {
      return own(sizer, 4, static_cast<int64_t>(c.run_ms * kMs),
                 static_cast<int64_t>(c.wait_ms * kMs), c.slices, elapsed_ns,
                 now_ns);
    };
    EXPECT_EQ(read(10 * kMs), c.at_once ? c.team : 4) << c.what;
    EXPECT_EQ(sizer.confirming(), c.team != sizer.team()) << c.what;
    EXPECT_EQ(read(20 * kMs), c.team) << c.what;
    EXPECT_FALSE(sizer.confirming()) << c.what;
    // A reading over less than a sampling interval, crowded or not, moves
    // nothing by itself.
    if (c.at_once && c.run_ms + c.wait_ms >= 8) {
      TeamSizer brief;
      EXPECT_EQ(own(brief, 4, static_cast<int64_t>(c.run_ms * kMs / 4),
                    static_cast<int64_t>(c.wait_ms * kMs / 4), c.slices,
                    2500 * 1000, 2500 * 1000),
                4)
          << c.what;
      EXPECT_TRUE(brief.confirming()) << c.what;
    }
  }
}

// The threads' whole lives say little about the cores they have now (they
// may have waited before they were pinned there): the first reading keeps
// the whole team and the next, over an interval, judges.
TEST(TeamSizerTest, FirstReadingOnlySetsTheBaseline) {
  for (int64_t waited_ms : {0, 20, 2000}) {
    TeamSizer sizer;
    EXPECT_EQ(own(sizer, 6, 2000 * kMs, waited_ms * kMs, 1000, 0, 0), 6)
        << waited_ms;
    for (int64_t now_ms : {10, 20}) {
      own(sizer, 6, 30 * kMs, 30 * kMs, 30, 10 * kMs, now_ms * kMs);
    }
    EXPECT_EQ(sizer.team(), 1) << waited_ms;
  }
}

// Readings 10 ms apart; `others` runnable tasks beside our `ours` spinning
// threads on 4 cores, taking turns of 2 ms. With `idle_known` the cores'
// idle time is read too.
class Clock {
 public:
  explicit Clock(bool idle_known = false) : _idle_known(idle_known) {}

  int read(TeamSizer& sizer, int ours, int others) {
    _now += 10 * kMs;
    double share = ours + others <= 4 ? 1.0 : 4.0 / (ours + others);
    int64_t runnable = ours * 10 * kMs;
    int64_t run = static_cast<int64_t>(runnable * share);
    int64_t idle = _idle_known ? std::max(4 - ours - others, 0) * 10 * kMs
                               : TeamSizer::kIdleUnknown;
    return own(sizer, 4, run, runnable - run, run / (2 * kMs), 10 * kMs, _now,
               idle);
  }

 private:
  bool _idle_known;
  int64_t _now = 0;
};

TEST(TeamSizerTest, NarrowedTeamTriesAllCoresLessOftenWhileOthersStay) {
  TeamSizer sizer;
  Clock clock;
  EXPECT_EQ(clock.read(sizer, 4, 2), 4);
  EXPECT_EQ(clock.read(sizer, 4, 2), 2);
  // Two others on four cores stay; each trial of four threads meets them.
  // The team must not grow at the next clean reading, and trials must come
  // further apart each time.
  std::vector<int> trials;
  int team = 2;
  for (int reading = 1; reading <= 200; reading++) {
    int before = team;
    team = clock.read(sizer, team, 2);
    if (team == 4 && before == 2) {
      trials.push_back(reading);
    }
    EXPECT_TRUE(team == 2 || team == 4) << reading;
  }
  ASSERT_GE(trials.size(), 3u);
  EXPECT_GT(trials[0], 1);
  for (size_t i = 2; i < trials.size(); i++) {
    EXPECT_GT(trials[i] - trials[i - 1], trials[i - 1] - trials[i - 2]);
  }
  EXPECT_LE(trials.size(), 8u);
  // The others leave: the next trial holds, and so does the team.
  int reading = 0;
  while (team < 4 && reading++ < 400) {
    team = clock.read(sizer, team, 0);
  }
  EXPECT_EQ(team, 4);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(clock.read(sizer, 4, 0), 4);
  }
  // After a trial that held, the wait for the next one starts short again.
  EXPECT_EQ(clock.read(sizer, 4, 2), 4);
  EXPECT_EQ(clock.read(sizer, 4, 2), 2);
  team = 2;
  for (int i = 0; i < 3 && team == 2; i++) {
    team = clock.read(sizer, team, 0);
  }
  EXPECT_EQ(team, 4);
}

TEST(TeamSizerTest, NarrowedTeamGrowsByTheCoresLeftIdle) {
  TeamSizer sizer;
  Clock clock(/*idle_known=*/true);
  EXPECT_EQ(clock.read(sizer, 4, 2), 4);
  EXPECT_EQ(clock.read(sizer, 4, 2), 2);
  // The others keep their two cores: nothing is idle, no trial is needed.
  for (int reading = 0; reading < 300; reading++) {
    ASSERT_EQ(clock.read(sizer, 2, 2), 2) << reading;
  }
  // One leaves: after a while its core has stayed idle, and the team takes
  // it, but not the core still busy.
  int team = 2;
  int readings = 0;
  while (team == 2 && readings++ < 100) {
    team = clock.read(sizer, team, 1);
  }
  EXPECT_EQ(team, 3);
  EXPECT_GE(readings, 10);
  for (int reading = 0; reading < 300; reading++) {
    ASSERT_EQ(clock.read(sizer, 3, 1), 3) << reading;
  }
}

TEST(TeamSizerTest, GrowsOnlyWhenTwoEstimatesAgree) {
  TeamSizer sizer;
  Clock clock;
  EXPECT_EQ(clock.read(sizer, 4, 4), 1);
  // One thread beside five others still waits: no room.
  EXPECT_EQ(clock.read(sizer, 1, 5), 1);
  // Two others are left: two cores free, but only the second time the
  // team believes it.
  EXPECT_EQ(clock.read(sizer, 4, 2), 1);
  EXPECT_EQ(clock.read(sizer, 4, 2), 2);
}

// A task passing through the team's cores, seen in one reading at a time,
// never costs the team a thread.
TEST(TeamSizerTest, PassingTasksMoveNothing) {
  TeamSizer sizer;
  Clock clock;
  for (int reading = 0; reading < 20; reading++) {
    EXPECT_EQ(clock.read(sizer, 4, reading % 2 == 0 ? 0 : 2), 4) << reading;
  }
}

TEST(TeamSizerTest, MachineLoadTakesTheSmallerOfTwoReadings) {
  TeamSizer sizer;
  EXPECT_EQ(sizer.onMachineLoad(8, 8), 8);
  EXPECT_EQ(sizer.onMachineLoad(8, 2), 2);
  EXPECT_EQ(sizer.onMachineLoad(8, 8), 2);
  EXPECT_EQ(sizer.onMachineLoad(8, 8), 8);
  EXPECT_EQ(sizer.onMachineLoad(8, 0), 1);
}

TEST(TeamSizerTest, OtherCoresStartAfresh) {
  TeamSizer sizer;
  Clock clock;
  EXPECT_EQ(clock.read(sizer, 4, 4), 1);
  // Moved onto two other cores (fewer): nothing measured there yet.
  EXPECT_EQ(own(sizer, 2, 0, 0, 0, 10 * kMs, 1000 * kMs), 2);
  EXPECT_EQ(sizer.onMachineLoad(8, 8), 8);
  EXPECT_EQ(own(sizer, 4, 0, 0, 0, 0, 2000 * kMs), 4);
}

}  // namespace
}  // namespace velmora::parallel

// Linked into every test program: each test starts from the same draws of
// the process-wide generator, so that a figure learned from random weights,
// hashes and shuffles does not depend on the clock a test was started at.
// A test that seeds by itself still does.

#include <velmora/utils/Random.h>

#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

constexpr uint32_t kTestSeed = 1234;

class SeedEachTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { setSeed(kTestSeed); }
};

const bool gRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SeedEachTest);
  return true;
}();

}  // namespace
}  // namespace velmora::testing

/*
 * Runs the process-wide logger against a temporary file and reads back what was written. Each test
 * calls setup with a level and a pattern, logs some messages, and compares the lines. Setup itself
 * logs the version at info level, so that line counts wherever the level lets it through.
 */
#include <velmora/logging/Logger.h>
#include <velmora/Version.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <regex>

namespace velmora::logging {
namespace {

std::vector<std::string> lines(const std::string& path) {
  // Buffered messages must reach the file before it is read. A file that cannot be opened gives an
  // empty list.
  flush();
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _path = (std::filesystem::temp_directory_path() /
             ("velmora_log_" + std::to_string(::getpid()) + ".txt"))
                .string();
    std::filesystem::remove(_path);
  }
  void TearDown() override {
    // The logger outlives the test, so it is switched off before its file is removed.
    setup(false, "", "off", kDefaultPattern, 0);
    std::filesystem::remove(_path);
  }
  std::string _path;
};

TEST_F(LoggerTest, LevelsFilterAndPatternIsDefault) {
  info("before setup");  // no logger yet: nothing, no failure
  setup(false, _path, "error", kDefaultPattern, 0);
  warn("dropped");
  // The braces must come out unchanged: the message is text, not a format string.
  critical("kept {}");
  auto got = lines(_path);
  ASSERT_EQ(got.size(), 1u);  // the version line is below the level
  std::regex pattern(
      R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\] \[critical\] \| kept \{\})");
  EXPECT_TRUE(std::regex_match(got[0], pattern)) << got[0];
}

TEST_F(LoggerTest, UnknownLevelWarnsAndKeepsInfo) {
  // The name "warning" is not an accepted level, so the logger falls back to info and reports this
  // before the version line.
  setup(false, _path, "warning", "%l|%v", 0);
  debug("hidden");
  info("shown");
  auto got = lines(_path);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "warning|Unknown log level 'warning' for logger 'velmora'");
  EXPECT_EQ(got[1], std::string("info|velmora ") + buildVersion());
  EXPECT_EQ(got[2], "info|shown");
}

TEST_F(LoggerTest, OffWritesNothingAndSecondSetupAppends) {
  setup(false, _path, "off", "%v", 0);
  critical("nothing");
  EXPECT_TRUE(lines(_path).empty());
  setup(false, _path, "info", "%v", 0);
  setup(false, _path, "info", "%v", 0);
  // One version line per setup; a second setup that truncated the file would leave just one.
  EXPECT_EQ(lines(_path).size(), 2u);
}

TEST_F(LoggerTest, BadPathReportsAndLogsNothing) {
  testing::internal::CaptureStderr();
  setup(false, "/nonexistent-dir/log.txt", "info", "%v", 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Failed to initialize logger: ", 0), 0u) << err;
  info("goes nowhere");
  flush();
}

}  // namespace
}  // namespace velmora::logging

/*
 * Gives each test a fresh directory and deletes it with its contents afterwards.
 */
#pragma once

// Temporary files of one test, removed with the fixture.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velmora::testing {

class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart.
    _dir = std::filesystem::temp_directory_path() /
           ("velmora_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(_dir);
  }
  void TearDown() override { std::filesystem::remove_all(_dir); }

  std::string write(const std::string& name, const std::string& contents) {
    auto path = (_dir / name).string();
    // The temporary stream closes at the semicolon, so the contents are flushed before the path is
    // returned.
    std::ofstream(path) << contents;
    return path;
  }

  std::filesystem::path _dir;
};

}  // namespace velmora::testing

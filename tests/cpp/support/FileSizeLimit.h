#pragma once

// A file-size limit for the scope of a test, as a full disk would refuse
// bytes: writes past it fail (SIGXFSZ is ignored meanwhile) and the limit and
// signal handler before it come back at the end of the scope.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

namespace velmora::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &_before), 0);
    _handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = _before;
    small.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &_before);
    std::signal(SIGXFSZ, _handler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit _before {};
  void (*_handler)(int) = SIG_DFL;
};

}  // namespace velmora::testing

#include <velmora/core/python/PythonOutputSink.h>
#include <velmora/core/train/ProgressBar.h>
#include <velmora/logging/Logger.h>
#include <velmora/utils/OutputSink.h>

#include "core/python/ScratchModule.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <string>
#include <thread>

namespace velmora::python::testing {
namespace {

// sys.stdout and sys.stderr replaced by StringIO objects for one test, and
// the library's sink pointed at them.
class SysStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    startInterpreter();
    _sys = py::module_::import("sys");
    _saved_out = _sys.attr("stdout");
    _saved_err = _sys.attr("stderr");
    auto io = py::module_::import("io");
    _sys.attr("stdout") = io.attr("StringIO")();
    _sys.attr("stderr") = io.attr("StringIO")();
    installPythonOutputSink();
  }

  void TearDown() override {
    setOutputSink(nullptr);
    _sys.attr("stdout") = _saved_out;
    _sys.attr("stderr") = _saved_err;
  }

  std::string text(const char* stream) {
    return _sys.attr(stream).attr("getvalue")().cast<std::string>();
  }

  py::module_ _sys;
  py::object _saved_out, _saved_err;
};

TEST_F(SysStreams, ProgressAndWarningsReachPythonStreams) {
  ProgressBar bar("load", 2);
  bar.increment();
  bar.close("done");
  writeErr("a warning\n");
  EXPECT_EQ(text("stdout"), "\rload: [" + std::string(50, ' ') + "] 0%" +
                                std::string(10, ' ') + "\rload: [" +
                                std::string(25, '=') + std::string(25, ' ') +
                                "] 50%\rdone" + std::string(59, ' ') + "\n\n");
  EXPECT_EQ(text("stderr"), "a warning\n");
}

TEST_F(SysStreams, ParallelThreadsNeverWaitForTheLockTheCallerHolds) {
  // The caller holds the interpreter lock through the region: a thread that
  // tried to take it would hang the test. Their text comes out at the next
  // write from outside.
  int threads = 0;
#pragma omp parallel num_threads(4)
  {
#pragma omp single
    threads = omp_get_num_threads();
    writeOut("x");
  }
  writeOut("|end");
  EXPECT_EQ(text("stdout"), std::string(threads, 'x') + "|end");
}

TEST_F(SysStreams, ANonPythonThreadWritesOnceTheLockIsFree) {
  // The thread waits for the interpreter lock this thread holds; a write
  // from here meanwhile must not wait for anything the thread holds.
  std::thread other([] { writeErr("thread\n"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  writeErr("holder\n");
  {
    py::gil_scoped_release released;
    other.join();
  }
  EXPECT_EQ(text("stderr"), "holder\nthread\n");
}

TEST_F(SysStreams, LogLinesGoThroughSysStderrFromAnyThread) {
  logging::setup(true, "", "info", "%l|%v", 0);
  logging::info("from the caller");
  int threads = 0;
#pragma omp parallel num_threads(4)
  {
#pragma omp single
    threads = omp_get_num_threads();
    logging::warn("in a region");
  }
  std::thread other([] { logging::info("from a thread"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  logging::info("while it waits");
  {
    py::gil_scoped_release released;
    other.join();
  }
  logging::setup(false, "", "off", "%v", 0);
  std::string got = text("stderr");
  std::string expected = "info|velmora";
  EXPECT_EQ(got.rfind(expected, 0), 0u) << got;
  for (const char* line :
       {"info|from the caller\n", "info|while it waits\n",
        "info|from a thread\n"}) {
    EXPECT_NE(got.find(line), std::string::npos) << line << " in " << got;
  }
  size_t warnings = 0;
  for (size_t at = got.find("warning|in a region\n"); at != std::string::npos;
       at = got.find("warning|in a region\n", at + 1)) {
    warnings++;
  }
  EXPECT_EQ(warnings, static_cast<size_t>(threads));
}

TEST_F(SysStreams, AFailingOrMissingStreamFailsNoCall) {
  py::exec(R"(
import sys
class Broken:
    def write(self, text):
        raise OSError("disk full")
    def flush(self):
        pass
sys.stdout = Broken()
caught = []
sys.unraisablehook = lambda info: caught.append(str(info.exc_value))
)");
  EXPECT_NO_THROW(writeOut("lost\n"));
  EXPECT_NO_THROW(writeOut("lost too\n"));
  EXPECT_EQ(py::eval("caught").cast<std::vector<std::string>>(),
            std::vector<std::string>{"disk full"});
  // Another object is written to, and reported, again.
  py::exec("sys.stdout = Broken()");
  writeOut("lost again\n");
  EXPECT_EQ(py::eval("len(caught)").cast<int>(), 2);
  py::exec("sys.unraisablehook = sys.__unraisablehook__; sys.stdout = None");
  EXPECT_NO_THROW(writeOut("nowhere\n"));

  // A Python error the caller has pending is neither lost nor reported.
  _sys.attr("stdout") = py::module_::import("io").attr("StringIO")();
  PyErr_SetString(PyExc_ValueError, "pending");
  writeOut("kept\n");
  ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
  PyErr_Clear();
  EXPECT_EQ(text("stdout"), "kept\n");
}

}  // namespace
}  // namespace velmora::python::testing

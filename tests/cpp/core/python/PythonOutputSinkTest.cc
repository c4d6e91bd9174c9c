#include <velmora/core/python/PythonOutputSink.h>
#include <velmora/core/train/ProgressBar.h>
#include <velmora/utils/OutputSink.h>

#include "core/python/ScratchModule.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <string>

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
  EXPECT_EQ(py::eval("caught").cast<std::vector<std::string>>(),
            std::vector<std::string>{"disk full"});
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

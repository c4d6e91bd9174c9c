/*
 * Checks that writeOut and writeErr hand their text to an installed sink, in call order and tagged
 * with the stream, and reach stdout and stderr once the sink is removed.
 */
#include <velmora/utils/OutputSink.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace {

class Recorder : public OutputSink {
 public:
  void write(OutputStream stream, std::string_view text) override {
    // The view is copied, so the record does not depend on the caller's buffer.
    written.emplace_back(stream, std::string(text));
  }
  std::vector<std::pair<OutputStream, std::string>> written;
};

TEST(OutputSink, WritesGoToTheInstalledSinkOrTheStandardStreams) {
  Recorder recorder;
  setOutputSink(&recorder);
  writeOut("progress");
  writeErr("warning\n");
  // The sink was given by address and recorder is a local, so it is removed before the test ends.
  setOutputSink(nullptr);
  EXPECT_EQ(
      recorder.written,
      (std::vector<std::pair<OutputStream, std::string>>{
          {OutputStream::Out, "progress"}, {OutputStream::Err, "warning\n"}}));

  // The default flushes each write: the descriptors hold it at once.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  writeOut("out");
  writeErr("err");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "err");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "out");
  EXPECT_EQ(recorder.written.size(), 2u);
}

}  // namespace
}  // namespace velmora

/*
 * Compares the exact bytes that the progress bar writes to standard output with frames rebuilt by
 * a helper. Each step captures the output around one action: construction draws the empty bar,
 * increments redraw it when the whole percentage changes, and close overwrites it with a final
 * text. GoogleTest allows one capture of stdout at a time, so each capture is ended before the
 * next begins.
 */
#include <velmora/core/train/ProgressBar.h>

#include <gtest/gtest.h>
#include <string>

namespace velmora {
namespace {

std::string frame(const std::string& description, uint32_t cells,
                  uint32_t percent) {
  std::string line = "\r" + description + ": [" + std::string(cells, '=');
  // A bar past its total has more than 50 cells; without this check the unsigned subtraction would
  // wrap to a huge length.
  if (cells < 50) {
    line += std::string(50 - cells, ' ');
  }
  return line + "] " + std::to_string(percent) + "%";
}

const std::string kEmptyTrainBar =
    "\rtrain: [" + std::string(50, ' ') + "] 0%" + std::string(10, ' ');

TEST(ProgressBar, FourStepsDrawQuarterFrames) {
  testing::internal::CaptureStdout();
  ProgressBar bar("train", 4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kEmptyTrainBar);

  // A cell stands for 2%, and halves round up: 25% is 12.5 cells and draws 13, 75% is 37.5 and
  // draws 38.
  const uint32_t cells[] = {13, 25, 38, 50};
  for (uint32_t step = 1; step <= 4; step++) {
    testing::internal::CaptureStdout();
    bar.increment();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              frame("train", cells[step - 1], step * 25))
        << "step " << step;
  }

  testing::internal::CaptureStdout();
  bar.close("done");
  // 59 is what a full frame adds to the description: 3 for ": [", 50 cells, 2 for "] " and 4 for
  // "100%". The padding blanks what "done" leaves of that frame.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\rdone" + std::string(5 + 59 - 4, ' ') + "\n\n");
}

TEST(ProgressBar, RedrawsOnlyWhenThePercentageChanges) {
  testing::internal::CaptureStdout();
  ProgressBar bar("validate", 1000);
  testing::internal::GetCapturedStdout();

  testing::internal::CaptureStdout();
  // Nine steps of 1000 are 0.9%, still 0 as a whole percentage.
  for (int i = 0; i < 9; i++) {
    bar.increment();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  // The tenth step reaches 1% and draws; the eleventh does not.
  bar.increment();
  bar.increment();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), frame("validate", 1, 1));

  // 2% still draws one cell, 3% two.
  testing::internal::CaptureStdout();
  for (int i = 0; i < 20; i++) {
    bar.increment();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            frame("validate", 1, 2) + frame("validate", 2, 3));
}

TEST(ProgressBar, StepsPastTheTotalGrowTheBar) {
  testing::internal::CaptureStdout();
  ProgressBar bar("x", 2);
  bar.increment();
  bar.increment();
  bar.increment();
  std::string out = testing::internal::GetCapturedStdout();
  std::string expected = "\rx: [" + std::string(50, ' ') + "] 0" + "%" +
                         std::string(10, ' ') + frame("x", 25, 50) +
                         frame("x", 50, 100) + frame("x", 75, 150);
  EXPECT_EQ(out, expected);
}

TEST(ProgressBar, ZeroTotalDrawsOnlyTheEmptyBarAndTheClosingLine) {
  testing::internal::CaptureStdout();
  ProgressBar bar("train", 0);
  bar.increment();  // must not divide by zero or draw
  bar.close("train | epoch 0");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            kEmptyTrainBar + "\rtrain | epoch 0" +
                std::string(5 + 59 - 15, ' ') + "\n\n");
  EXPECT_EQ(bar.stepsDone(), 1u);
}

TEST(ProgressBar, LongClosingTextIsWrittenUnchanged) {
  std::string text(70, 'z');
  // 64 characters are exactly the 5 + 59 of a full frame and need no padding. With 70 the padding
  // length would be negative.
  for (const std::string& comment : {text, text.substr(0, 64)}) {
    testing::internal::CaptureStdout();
    ProgressBar bar("train", 3);
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    bar.close(comment);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r" + comment + "\n\n");
  }
}

TEST(ProgressBar, OptionalOnlyWhenVerbose) {
  EXPECT_FALSE(ProgressBar::makeOptional(false, "train", 3).has_value());
  testing::internal::CaptureStdout();
  auto bar = ProgressBar::makeOptional(true, "train", 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kEmptyTrainBar);
  EXPECT_TRUE(bar.has_value());
}

}  // namespace
}  // namespace velmora

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// A one-line console progress bar on the library's output stream
// (OutputSink), redrawn in place with carriage returns whenever the whole
// percentage changes.
class ProgressBar {
 public:
  // Draws the empty bar at once.
  ProgressBar(std::string description, uint32_t total_steps);

  // A bar only when output is wanted.
  static std::optional<ProgressBar> makeOptional(bool verbose,
                                                 const std::string& description,
                                                 uint32_t total_steps);

  // One step done. Steps past the total keep growing the bar; a bar with a
  // total of 0 counts but never draws.
  void increment();

  // Replaces the bar's line with the text and ends the line.
  void close(const std::string& comment) const;

  uint32_t stepsDone() const { return _steps_done; }

 private:
  static constexpr uint32_t kWidth = 50;

  uint32_t _steps_done = 0;
  uint32_t _percent_shown = 0;
  uint32_t _total_steps;
  std::string _description;
};

}  // namespace velmora

#include <velmora/core/train/ProgressBar.h>

#include <velmora/utils/OutputSink.h>

#include <limits>
#include <string>
#include <utility>

namespace velmora {

ProgressBar::ProgressBar(std::string description, uint32_t total_steps)
    : _total_steps(total_steps), _description(std::move(description)) {
  writeOut("\r" + _description + ": [" + std::string(kWidth, ' ') + "] " +
           std::to_string(_percent_shown) + "%" + std::string(10, ' '));
}

std::optional<ProgressBar> ProgressBar::makeOptional(
    bool verbose, const std::string& description, uint32_t total_steps) {
  if (!verbose) {
    return std::nullopt;
  }
  return std::make_optional<ProgressBar>(description, total_steps);
}

void ProgressBar::increment() {
  _steps_done++;
  // An empty loop has no percentage to show.
  if (_total_steps == 0) {
    return;
  }
  double exact = static_cast<double>(_steps_done) * 100.0 /
                 static_cast<double>(_total_steps);
  // Far past the total the percentage no longer fits; hold it at the top
  // rather than convert out of range.
  constexpr double kMaxPercent = std::numeric_limits<uint32_t>::max();
  uint32_t percent = exact >= kMaxPercent ? std::numeric_limits<uint32_t>::max()
                                          : static_cast<uint32_t>(exact);
  if (percent == _percent_shown) {
    return;
  }
  uint64_t cells = (static_cast<uint64_t>(percent) + 1) / 2;
  std::string line = "\r" + _description + ": [";
  line.append(cells, '=');
  if (cells < kWidth) {
    line.append(kWidth - cells, ' ');
  }
  line += "] " + std::to_string(percent) + "%";
  writeOut(line);
  _percent_shown = percent;
}

void ProgressBar::close(const std::string& comment) const {
  // The width of the bar's line at 100%, so no rest of the bar stays visible.
  size_t width = _description.size() + 59;
  std::string line = "\r" + comment;
  if (comment.size() < width) {
    line.append(width - comment.size(), ' ');
  }
  writeOut(line + "\n\n");
}

}  // namespace velmora

#pragma once

#include <stdexcept>
#include <string>

namespace velmora {

// A source that was read past what it can give again (a pipe, a FIFO, a
// terminal) and was then asked to start again. `reason` is what asked for
// the second pass, when the caller knows it.
class CannotRewind : public std::invalid_argument {
 public:
  explicit CannotRewind(std::string source, std::string reason = "");

  const std::string& source() const { return _source; }
  bool hasReason() const { return _has_reason; }

 private:
  std::string _source;
  bool _has_reason;
};

// What asks a source for a second pass.
inline constexpr const char* kFurtherEpochPass =
    "a further epoch (the data is read again at each epoch when "
    "max_in_memory_batches is set)";
inline constexpr const char* kFurtherEpochLoopPass = "a further epoch";
inline constexpr const char* kValidationPass =
    "validation on the same source as training";

// Runs restart(); a source that cannot rewind is reported with `reason`,
// unless a deeper caller named one already.
template <typename Restart>
void restartFor(const char* reason, Restart&& restart) {
  try {
    restart();
  } catch (const CannotRewind& e) {
    if (e.hasReason()) {
      throw;
    }
    throw CannotRewind(e.source(), reason);
  }
}

}  // namespace velmora

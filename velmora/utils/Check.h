#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace velmora {

// Throws std::invalid_argument with the formatted message unless the
// condition holds; the message is formatted only on failure. fmt writes
// integers as std::to_string does, but floats differently: keep floats out of
// messages that must stay as they are.
template <class... Args>
void checkArgument(bool condition, fmt::format_string<Args...> message,
                   Args&&... args) {
  if (!condition) {
    throw std::invalid_argument(
        fmt::format(message, std::forward<Args>(args)...));
  }
}

}  // namespace velmora

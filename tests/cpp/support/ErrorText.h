#pragma once

#include <exception>
#include <string>

namespace velmora::testing {

// The message of what f throws, or "<no exception>".
template <typename F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace velmora::testing

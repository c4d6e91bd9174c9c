#pragma once

// A table of calls that must each throw E with exactly the given message.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::tovel::testing {

using MessageCases = std::vector<std::pair<std::function<void()>, std::string>>;

template <typename E>
void expectMessages(const MessageCases& cases) {
  for (const auto& [call, message] : cases) {
    try {
      call();
      ADD_FAILURE() << "expected: " << message;
    } catch (const E& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

}  // namespace velmora::tovel::testing

#pragma once

// Helpers of the older-layout tests: loading written bytes and checking that
// an op's older binary form refuses to be written.

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/Model.h>
#include <velmora/core/Op.h>

#include <gtest/gtest.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <sstream>
#include <stdexcept>
#include <string>

namespace velmora::tovel::legacy_test {

inline ModelPtr loadBytes(const std::string& bytes) {
  std::istringstream in(bytes);
  return Model::loadStream(in);
}

inline void expectLoadOnly(const OpPtr& op) {
  std::ostringstream out;
  ar::BinaryOutputArchive archive(out);
  try {
    archive(op);
    ADD_FAILURE() << op->name() << " was written";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kLoadOnlyMessage) << op->name();
  }
}

}  // namespace velmora::tovel::legacy_test

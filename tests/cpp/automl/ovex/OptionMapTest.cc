/*
 * Stores values of several types under string names and reads them back by exact type. The
 * getter's second argument is the type name shown in errors, and an optional third is returned
 * when the key is absent.
 */
#include <velmora/automl/ovex/OptionMap.h>

#include <gtest/gtest.h>

#include "core/MessageCases.h"

namespace velmora::automl::ovex {
namespace {

using tovel::testing::expectMessages;

// The u and f suffixes and the explicit std::string matter, because the literal's type decides
// which type is stored and so which getter succeeds.
TEST(OptionMap, TypedGetters) {
  OptionMap options{{"flag", true},
                    {"count", 7u},
                    {"rate", 0.5f},
                    {"name", std::string("x")},
                    {"ids", std::vector<int32_t>{-1, 2}}};
  EXPECT_TRUE(options.get<bool>("flag", "boolean"));
  EXPECT_EQ(options.get<uint32_t>("count", "integer"), 7u);
  EXPECT_EQ(options.get<float>("rate", "float"), 0.5f);
  EXPECT_EQ(options.get<std::string>("name", "string"), "x");
  EXPECT_EQ(options.get<std::vector<int32_t>>("ids", "List[int]"),
            (std::vector<int32_t>{-1, 2}));
  EXPECT_EQ(options.get<uint32_t>("absent", "integer", 3u), 3u);

  // No conversion between types, and a default serves only an absent key.
  expectMessages<std::invalid_argument>({
      {[&] { options.get<float>("count", "float", 1.0f); },
       "Expected parameter 'count' to have type float."},
      {[&] { options.get<uint32_t>("rate", "integer"); },
       "Expected parameter 'rate' to have type integer."},
      {[&] { options.get<bool>("count", "bool"); },
       "Expected parameter 'count' to have type bool."},
      {[&] { options.get<std::string>("absent", "string"); },
       "No value specified for parameter 'absent'."},
  });
}

}  // namespace
}  // namespace velmora::automl::ovex

/*
 * Checks that a step written to an archive comes back as the same class with the same settings.
 * One table pairs each type name with a sample step; the step's archive must carry that name in
 * its "type" field, and Transformation::fromArchive then rebuilds a step from it. Comparing the
 * classes catches a name bound to the wrong one, and comparing the serialized forms catches a
 * setting lost or changed on the way.
 */
#include <velmora/data/transformations/CategoricalTemporal.h>
#include <velmora/data/transformations/CountTokens.h>
#include <velmora/data/transformations/CrossColumnPairgrams.h>
#include <velmora/data/transformations/Date.h>
#include <velmora/data/transformations/DeduplicateTokens.h>
#include <velmora/data/transformations/DyadicInterval.h>
#include <velmora/data/transformations/PositionEncoding.h>
#include <velmora/data/transformations/Recurrence.h>
#include <velmora/data/transformations/RegressionBinning.h>
#include <velmora/data/transformations/StringCast.h>
#include <velmora/data/transformations/StringConcat.h>

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

namespace velmora::data {
namespace {

// Every type name rebuilds its own class with the same settings.
TEST(ColumnStepRegistryTest, EachTypeNameRebuildsItsClass) {
  // Each instance of a template is a class of its own and needs its own name, hence the separate
  // entries for CastToValue and CastToArray by element type.
  const std::vector<std::pair<std::string, TransformationPtr>> steps = {
      {"categorical_temporal", std::make_shared<CategoricalTemporal>(
                                   "u", "i", "t", "o", "k", 3, true, false, 0)},
      {"count_tokens", std::make_shared<CountTokens>("i", "o", 4)},
      {"cross_column_pairgrams",
       std::make_shared<CrossColumnPairgrams>(
           std::vector<std::string>{"a", "b"}, "o", 9)},
      {"date", std::make_shared<Date>("i", "o", "%Y")},
      {"dedup_tokens", std::make_shared<DeduplicateTokens>("i", "w", "o", "v")},
      {"dyadic_interval",
       std::make_shared<DyadicInterval>("i", "c", "p", "w_", "t", 2, true)},
      {"hashed_position", std::make_shared<HashPositionTransform>("i", "o", 5)},
      {"encode_position",
       std::make_shared<OffsetPositionTransform>("i", "o", 5)},
      {"recurrence", std::make_shared<Recurrence>("s", "t", "p", "l", 3, 4)},
      {"regression_binning",
       std::make_shared<RegressionBinning>("i", "o", 0, 1, 4, 1)},
      {"cast_to_value_u32",
       std::make_shared<CastToValue<uint32_t>>("i", "o", 3)},
      {"cast_to_value_f32", std::make_shared<CastToValue<float>>("i", "o")},
      {"cast_to_value_i64",
       std::make_shared<CastToValue<int64_t>>("i", "o", "%Y")},
      {"cast_to_array_u32",
       std::make_shared<CastToArray<uint32_t>>("i", "o", ' ', std::nullopt)},
      {"cast_to_array_f32",
       std::make_shared<CastToArray<float>>("i", "o", ',', 2)},
      {"string_concat", std::make_shared<StringConcat>(
                            std::vector<std::string>{"a", "b"}, "o", " ")},
  };
  for (const auto& [type, step] : steps) {
    auto archive = step->toArchive();
    EXPECT_EQ(archive->getAs<std::string>("type"), type);
    auto rebuilt = Transformation::fromArchive(*archive);
    // Dereferencing makes typeid report the class of the object itself; applied to the pointers it
    // would say nothing about which class was rebuilt.
    EXPECT_EQ(typeid(*rebuilt), typeid(*step)) << type;
    // The serialized forms stand in for a field-by-field comparison, which works alike for each
    // class here and includes unset options such as the std::nullopt of cast_to_array_u32.
    EXPECT_EQ(rebuilt->serialize(), step->serialize()) << type;
  }
}

}  // namespace
}  // namespace velmora::data

/*
 * Checks that building a transformation from an archive fails with a clear error when the type
 * name is unknown, missing or cut off. One helper builds a map archive holding just a type name
 * and another turns it into bytes, so the same bad name can be tried on both entry points.
 */
#include <velmora/archive/Archive.h>
#include <velmora/data/transformations/Transformation.h>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace velmora::data {
namespace {

ar::ConstArchivePtr typed(const std::string& type) {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make(type));
  return map;
}

std::string bytesOf(const ar::ConstArchivePtr& archive) {
  std::stringstream stream;
  ar::serialize(archive, stream);
  return stream.str();
}

TEST(TransformationRegistry, UnknownTypesAreRefusedByName) {
  // Names match exactly: a capital letter or a trailing blank is enough to miss, and the quotes in
  // the message make both visible.
  for (const std::string type : {"", "Binning", "binning ", "no_such_step"}) {
    const std::string expected =
        "Invalid transformation type '" + type + "' in fromArchive.";
    try {
      Transformation::fromArchive(*typed(type));
      FAIL() << type;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), expected);
    }
    // The byte form reaches the same registry.
    try {
      Transformation::deserialize(bytesOf(typed(type)));
      FAIL() << type;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

TEST(TransformationRegistry, ArchivesWithoutATypeNameAreRefused) {
  // A missing key is pinned to std::out_of_range; for an archive that is no map, or a cut stream,
  // the kind of exception is left open.
  EXPECT_THROW(Transformation::fromArchive(*ar::Map::make()), std::out_of_range);
  EXPECT_ANY_THROW(Transformation::fromArchive(*ar::Value<uint64_t>::make(3)));
  std::string bytes = bytesOf(typed("binning"));
  EXPECT_ANY_THROW(Transformation::deserialize(bytes.substr(0, bytes.size() / 2)));
}

}  // namespace
}  // namespace velmora::data

#include "support/ErrorText.h"

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchives.h>
#include <velmora/archive/SavedKinds.h>

#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::ar {
namespace {

using testing::errorOf;

const bool kKindsAdded =
    addTreeKind("plain test tree", false, {"test_a", "test_b"}) &&
    addTreeKind("headed test tree", true, {"test_a"}) &&
    addNamedKind("named test form", false, {"velmora::ar::List"});

std::string treeBytes(const std::vector<std::string>& keys) {
  auto map = Map::make();
  for (const auto& key : keys) {
    map->set(key, value<uint64_t>(1));
  }
  std::ostringstream out(std::ios::binary);
  serialize(map, out);
  return out.str();
}

std::string headed(const std::string& version, const std::string& rest) {
  std::ostringstream out(std::ios::binary);
  writeVersionHeader(out, {3, version});
  return out.str() + rest;
}

std::string kindOf(const std::string& bytes) {
  std::istringstream input(bytes, std::ios::binary);
  return savedKind(input);
}

TEST(SavedKinds, VersionsAreDigitsAndDotsWithAnOptionalSuffix) {
  for (const std::string text :
       {"0.7.39+9da477f", "0.7.39", "1", "10.0.1+old", "0.6.1+"}) {
    EXPECT_TRUE(isVersion(text)) << text;
  }
  for (const std::string& text : std::vector<std::string>{
           "", "velmora::ar::Map", "v0.7.39", "0.7.", ".7", "0..7", "+abc",
           "0.7.39 ", "0.7.39+a b", std::string("\x08\x00", 2),
           std::string("0.7.39+\x01", 8)}) {
    EXPECT_FALSE(isVersion(text)) << text;
  }
}

TEST(SavedKinds, FormsAreToldByTheirRootKeysHeaderAndClassName) {
  ASSERT_TRUE(kKindsAdded);
  auto plain = treeBytes({"test_a", "test_b", "other"});
  EXPECT_EQ(kindOf(plain), "plain test tree");
  // The header decides which forms a tree may be; a key missing is none.
  EXPECT_EQ(kindOf(headed("0.1+x", treeBytes({"test_a"}))), "headed test tree");
  EXPECT_EQ(kindOf(headed("0.1+x", plain)), "headed test tree");
  EXPECT_EQ(kindOf(treeBytes({"test_a"})), "");
  EXPECT_EQ(kindOf(headed("no version", treeBytes({"test_a"}))), "");
  std::ostringstream list(std::ios::binary);
  serialize(List::make(), list);
  EXPECT_EQ(kindOf(list.str()), "named test form");
  // Any cut of a tree, or noise, is no kind, and never an error.
  for (size_t n = 0; n < plain.size(); n++) {
    EXPECT_EQ(kindOf(plain.substr(0, n)), "") << n;
  }
  EXPECT_EQ(kindOf(std::string(64, '\xff')), "");
}

TEST(SavedKinds, ALoaderRefusesAnotherKindAfterItsHeader) {
  ASSERT_TRUE(kKindsAdded);
  auto refuse = [](const std::string& rest, const std::string& version,
                   const std::string& kind) {
    std::istringstream input(rest, std::ios::binary);
    BinaryInputArchive archive(input);
    refuseAnotherKind(archive, version, kind);
  };
  auto tree = treeBytes({"test_a"});
  EXPECT_EQ(errorOf([&] { refuse(tree, "0.1", "model"); }),
            "It holds a saved headed test tree, not a saved model.");
  EXPECT_THROW(refuse(tree, "0.1", "model"), std::invalid_argument);
  // Its own kind, a field that is no version, or bytes of no kind: the
  // loader's own refusal follows.
  EXPECT_NO_THROW(refuse(tree, "0.1", "headed test tree"));
  EXPECT_NO_THROW(refuse(tree, "velmora::ar::Map", "model"));
  EXPECT_NO_THROW(refuse(std::string(20, '\x07'), "0.1", "model"));
}

}  // namespace
}  // namespace velmora::ar

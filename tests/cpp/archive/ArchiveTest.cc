#include "support/ErrorText.h"

#include <velmora/archive/Archive.h>

#include <cereal/details/helpers.hpp>
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::ar {
namespace {

using testing::errorOf;

std::string toBytes(const ConstArchivePtr& a) {
  std::ostringstream out(std::ios::binary);
  serialize(a, out);
  return out.str();
}

ConstArchivePtr fromBytes(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  return deserialize(in);
}

uint32_t u32At(const std::string& s, size_t pos) {
  uint32_t v;
  std::memcpy(&v, s.data() + pos, 4);
  return v;
}

uint64_t u64At(const std::string& s, size_t pos) {
  uint64_t v;
  std::memcpy(&v, s.data() + pos, 8);
  return v;
}

TEST(ArchiveTypedAccess, ErrorTexts) {
  auto map = Map::make();
  map->set("signed", value<int64_t>(-3));
  map->set("text", value<std::string>("hello"));
  ConstArchivePtr root = map;
  auto list = List::make();
  ConstArchivePtr plainList = list;
  auto base = std::make_shared<Archive>();

  struct Case {
    std::function<void()> call;
    std::string message;
  };
  std::vector<Case> cases = {
      {[&] { root->getAs<uint64_t>("signed"); },
       "Attempted to convert archive of type 'Value[int64_t]' to type "
       "'Value[uint64_t]'."},
      {[&] { root->as<uint64_t>(); },
       "Attempted to convert archive of type 'Map' to type 'Value[uint64_t]'."},
      {[&] { root->get("missing"); },
       "Map contains no value for key 'missing'."},
      {[&] { Map::make()->get(""); }, "Map contains no value for key ''."},
      {[&] { plainList->getAs<bool>("x"); },
       "'get' can only be called on Map archives."},
      {[&] { plainList->getOr<bool>("x", true); },
       "'contains' can only be called on Map archives."},
      {[&] { plainList->getOpt<bool>("x"); },
       "'contains' can only be called on Map archives."},
      {[&] { root->getOr<uint64_t>("text", 5); },
       "Attempted to convert archive of type 'Value[std::string]' to type "
       "'Value[uint64_t]'."},
      {[&] { map->set("text", value<bool>(true)); },
       "Found duplicate entry for key 'text' in Archive Map."},
      {[&] { base->map(); },
       "Expected to the archive to have type Map but found 'Unknown'."},
      {[&] { value<bool>(true)->list(); },
       "Expected to the archive to have type List but found 'Value[bool]'."},
      {[&] { root->param(); },
       "Expected to the archive to have type ParameterReference but found "
       "'Map'."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(c.call), c.message);
  }
  EXPECT_THROW(root->get("missing"), std::out_of_range);
  EXPECT_EQ(root->getAs<std::string>("text"), "hello");  // first child kept
}

TEST(ArchiveTypedAccess, FallbacksAndCopies) {
  auto map = Map::make();
  map->set("A", value<uint64_t>(1));
  map->set("a", value<uint64_t>(2));
  map->set("s", value<std::string>("kept"));
  EXPECT_EQ(map->size(), 2u + 1u);

  uint64_t fallback = 42;
  EXPECT_EQ(&map->getOr<uint64_t>("absent", fallback), &fallback);
  EXPECT_EQ(map->getOr<uint64_t>("a", fallback), 2u);
  EXPECT_FALSE(map->getOpt<std::string>("absent").has_value());

  std::optional<std::string> copy;
  {
    ConstArchivePtr tree = map;
    map.reset();
    copy = tree->getOpt<std::string>("s");
  }
  EXPECT_EQ(*copy, "kept");
}

TEST(ArchiveParameterReference, SaveableThenLoaded) {
  auto owner = std::make_shared<std::vector<float>>(std::vector<float>{1, 2});
  auto ref = ParameterReference::make(*owner, owner);
  EXPECT_THROW(ref->moveLoadedParameter(), std::runtime_error);

  // The live vector is written, not a snapshot.
  (*owner)[1] = 7;
  auto loaded = fromBytes(toBytes(ref));
  EXPECT_EQ(loaded->param().moveLoadedParameter(), (std::vector<float>{1, 7}));
  EXPECT_TRUE(loaded->param().moveLoadedParameter().empty());
  EXPECT_EQ(errorOf([&] { toBytes(loaded); }),
            "ParameterReference must be in saveable state to save.");
}

// A borrowed leaf writes the live value, byte for byte as a copy would; a
// leaf read from bytes gives its value up once, and a leaf built in memory
// (borrowed or not) gives copies and stays readable.
TEST(ArchiveValue, BorrowedAndTakenValues) {
  auto owner = std::make_shared<std::vector<uint32_t>>(
      std::vector<uint32_t>{1, 2, 3});
  auto borrowed = borrowedValue(*owner, owner);
  (*owner)[2] = 9;
  EXPECT_EQ(toBytes(borrowed), toBytes(value(*owner)));
  EXPECT_EQ(borrowed->as<std::vector<uint32_t>>(), *owner);
  EXPECT_EQ(borrowed->type(), "Value[std::vector<uint32_t>]");

  for (const auto& built : {borrowed, value(*owner)}) {
    auto map = Map::make();
    map->set("v", built);
    EXPECT_EQ(takeValue<std::vector<uint32_t>>(*map, "v"), *owner);
    EXPECT_EQ(takeValue<std::vector<uint32_t>>(*map, "v"), *owner);
    EXPECT_EQ(map->getAs<std::vector<uint32_t>>("v"), *owner);
  }

  // Large enough to be read onto huge pages.
  std::vector<uint32_t> large(3u << 20);
  for (uint32_t i = 0; i < large.size(); i++) large[i] = i * 7;
  auto map = Map::make();
  map->set("small", value(*owner));
  map->set("large", value(large));
  auto loaded = fromBytes(toBytes(map));
  EXPECT_EQ(takeValue<std::vector<uint32_t>>(*loaded, "large"), large);
  EXPECT_EQ(takeValue<std::vector<uint32_t>>(*loaded, "small"), *owner);
  const std::string taken =
      "The archive's Value[std::vector<uint32_t>] was already moved out of it.";
  EXPECT_EQ(errorOf([&] { takeValue<std::vector<uint32_t>>(*loaded, "large"); }),
            taken);
  EXPECT_EQ(errorOf([&] { loaded->getAs<std::vector<uint32_t>>("small"); }),
            taken);
  EXPECT_EQ(errorOf([&] { takeValue<std::vector<uint64_t>>(*loaded, "small"); }),
            "Attempted to convert archive of type "
            "'Value[std::vector<uint32_t>]' to type "
            "'Value[std::vector<uint64_t>]'.");
}

// A tree with every node kind and every value type.
ConstArchivePtr everyKind(const std::shared_ptr<std::vector<float>>& params) {
  auto map = Map::make();
  map->set("bool", value<bool>(true));
  map->set("u64", value<uint64_t>(1ull << 40));
  map->set("i64", value<int64_t>(-5));
  map->set("float", value<float>(1.5f));
  map->set("char", value<char>('z'));
  map->set("string", value<std::string>("some text"));
  map->set("vu32", value(std::vector<uint32_t>{1, 2, 3}));
  map->set("vu64", value(std::vector<uint64_t>{4, 5}));
  map->set("vi64", value(std::vector<int64_t>{-6}));
  map->set("vstr", value(std::vector<std::string>{"a", "", "bc"}));
  map->set("vwstr", value(std::vector<std::wstring>{L"w\u00e9"}));
  map->set("vvu32", value(std::vector<std::vector<uint32_t>>{{1}, {}, {2, 3}}));
  map->set("vvf", value(std::vector<std::vector<float>>{{0.5f}, {1, 2}}));
  map->set("mu64", value(MapU64U64{{1, 2}, {3, 4}}));
  map->set("mu64v", value(MapU64VecU64{{1, {2, 3}}}));
  map->set("mu64f", value(MapU64VecFloat{{9, {0.25f}}}));
  map->set("mstr", value(MapStrU64{{"k", 1}}));
  map->set("mstri", value(MapStrI64{{"k", -1}}));
  map->set("mstrv", value(MapStrVecU64{{"k", {1, 2}}}));
  map->set("mi64", value(MapI64VecStr{{-1, {"x", "y"}}}));
  map->set("params", ParameterReference::make(*params, params));
  auto list = List::make();
  list->append(value<bool>(false));
  list->append(Map::make());
  map->set("list", list);
  map->set("", value<std::string>(""));
  return map;
}

TEST(ArchiveBytes, EveryKindRoundTrips) {
  auto params = std::make_shared<std::vector<float>>(std::vector<float>{3, 4});
  auto tree = fromBytes(toBytes(everyKind(params)));

  EXPECT_EQ(tree->getAs<bool>("bool"), true);
  EXPECT_EQ(tree->getAs<uint64_t>("u64"), 1ull << 40);
  EXPECT_EQ(tree->getAs<int64_t>("i64"), -5);
  EXPECT_EQ(tree->getAs<float>("float"), 1.5f);
  EXPECT_EQ(tree->getAs<char>("char"), 'z');
  EXPECT_EQ(tree->getAs<std::string>("string"), "some text");
  EXPECT_EQ(tree->getAs<std::vector<uint32_t>>("vu32"),
            (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(tree->getAs<std::vector<uint64_t>>("vu64"),
            (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(tree->getAs<std::vector<int64_t>>("vi64"),
            (std::vector<int64_t>{-6}));
  EXPECT_EQ(tree->getAs<std::vector<std::string>>("vstr"),
            (std::vector<std::string>{"a", "", "bc"}));
  EXPECT_EQ(tree->getAs<std::vector<std::wstring>>("vwstr"),
            (std::vector<std::wstring>{L"w\u00e9"}));
  EXPECT_EQ((tree->getAs<std::vector<std::vector<uint32_t>>>("vvu32")),
            (std::vector<std::vector<uint32_t>>{{1}, {}, {2, 3}}));
  EXPECT_EQ((tree->getAs<std::vector<std::vector<float>>>("vvf")),
            (std::vector<std::vector<float>>{{0.5f}, {1, 2}}));
  EXPECT_EQ(tree->getAs<MapU64U64>("mu64"), (MapU64U64{{1, 2}, {3, 4}}));
  EXPECT_EQ(tree->getAs<MapU64VecU64>("mu64v"), (MapU64VecU64{{1, {2, 3}}}));
  EXPECT_EQ(tree->getAs<MapU64VecFloat>("mu64f"),
            (MapU64VecFloat{{9, {0.25f}}}));
  EXPECT_EQ(tree->getAs<MapStrU64>("mstr"), (MapStrU64{{"k", 1}}));
  EXPECT_EQ(tree->getAs<MapStrI64>("mstri"), (MapStrI64{{"k", -1}}));
  EXPECT_EQ(tree->getAs<MapStrVecU64>("mstrv"), (MapStrVecU64{{"k", {1, 2}}}));
  EXPECT_EQ(tree->getAs<MapI64VecStr>("mi64"),
            (MapI64VecStr{{-1, {"x", "y"}}}));
  EXPECT_EQ(tree->get("params")->param().moveLoadedParameter(),
            (std::vector<float>{3, 4}));
  EXPECT_EQ(tree->getAs<std::string>(""), "");

  const auto& list = tree->get("list")->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list.at(0)->as<bool>());
  EXPECT_EQ(list.at(1)->type(), "Map");
}

// A tree built in memory can hold a null node wherever a node stands; every
// typed access that would hand it to a reader throws instead.
TEST(ArchiveTypedAccess, NullNodesAreRefusedWhereANodeIsRequired) {
  auto map = Map::make();
  map->set("null", nullptr);
  auto list = List::make();
  list->append(value<bool>(true));
  list->append(nullptr);
  map->set("list", list);
  ConstArchivePtr tree = map;
  const std::string inMap = "Map holds a null node for key 'null'.";
  const std::string inList = "List holds a null node at position 1.";

  struct Case {
    std::function<void()> call;
    std::string message;
  };
  std::vector<Case> cases = {
      {[&] { tree->get("null"); }, inMap},
      {[&] { tree->getAs<uint64_t>("null"); }, inMap},
      {[&] { tree->getOr<uint64_t>("null", 1); }, inMap},
      {[&] { tree->getOpt<uint64_t>("null"); }, inMap},
      {[&] { tree->get("list")->list().at(1); }, inList},
      {[&] {
         for (const auto& child : tree->get("list")->list()) {
           child->type();
         }
       },
       inList},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(c.call), c.message);
  }
  EXPECT_TRUE(tree->contains("null"));
  EXPECT_TRUE(tree->get("list")->list().at(0)->as<bool>());
}

// The byte form can carry a null node too, but reading refuses it wherever
// it stands, so no tree read from bytes holds one.
TEST(ArchiveBytes, NullNodesAreRefusedWhileReading) {
  auto inMap = Map::make();
  inMap->set("k", value<bool>(true));
  inMap->set("null", nullptr);
  auto list = List::make();
  list->append(value<bool>(true));
  list->append(nullptr);
  auto inList = Map::make();
  inList->set("list", list);

  struct Case {
    ConstArchivePtr tree;
    std::string message;
  };
  std::vector<Case> cases = {
      {nullptr, "The archive's root is a null node."},
      {inMap, "Map holds a null node for key 'null'."},
      {inList, "List holds a null node at position 1."},
  };
  for (const auto& c : cases) {
    std::string bytes = toBytes(c.tree);
    EXPECT_EQ(errorOf([&] { fromBytes(bytes); }), c.message);
  }

  // A damaged key is quoted by its first 100 characters and its length, so
  // the message stays short whatever the key's length.
  std::string key(2996, 'k');
  key += "tail";
  auto longKey = Map::make();
  longKey->set(key, nullptr);
  EXPECT_EQ(errorOf([&] { fromBytes(toBytes(longKey)); }),
            "Map holds a null node for key '" + std::string(100, 'k') +
                "'... (3000 bytes).");
  auto inMemory = Map::make();
  inMemory->set(key, nullptr);
  EXPECT_EQ(errorOf([&] { ConstArchivePtr(inMemory)->get(key); }),
            "Map holds a null node for key '" + std::string(100, 'k') +
                "'... (3000 bytes).");
}

TEST(ArchiveBytes, ExactLayouts) {
  // Null root.
  EXPECT_EQ(toBytes(nullptr), std::string(4, '\0'));

  // Empty map: 40 bytes.
  std::string empty = toBytes(Map::make());
  ASSERT_EQ(empty.size(), 40u);
  EXPECT_EQ(u32At(empty, 0), 0x80000001u);
  EXPECT_EQ(u64At(empty, 4), 16u);
  EXPECT_EQ(empty.substr(12, 16), "velmora::ar::Map");
  EXPECT_EQ(u32At(empty, 28), 0x80000001u);
  EXPECT_EQ(u64At(empty, 32), 0u);

  // One entry "a" -> true: 90 bytes, key scrambled.
  auto one = Map::make();
  one->set("a", value<bool>(true));
  std::string bytes = toBytes(one);
  ASSERT_EQ(bytes.size(), 90u);
  EXPECT_EQ(u64At(bytes, 32), 1u);
  EXPECT_EQ(u64At(bytes, 40), 1u);
  unsigned char k0 = static_cast<unsigned char>(bytes[48]) ^ 0x61;
  EXPECT_EQ(u32At(bytes, 49), 0x80000002u);
  EXPECT_EQ(u64At(bytes, 53), 24u);
  EXPECT_EQ(bytes.substr(61, 24), "velmora::ar::Value<bool>");
  EXPECT_EQ(u32At(bytes, 85), 0x80000002u);
  EXPECT_EQ(bytes[89], '\x01');

  // A string value of the same text scrambles the same way, restarting at
  // the key's first byte for every string; the ninth byte reuses K[0].
  auto s = toBytes(value<std::string>("aaaaaaaaa"));
  size_t payload = 4 + 8 + 31 + 4;
  ASSERT_EQ(u64At(s, payload), 9u);
  EXPECT_EQ(static_cast<unsigned char>(s[payload + 8]) ^ 0x61, k0);
  EXPECT_EQ(s[payload + 8], s[payload + 8 + 8]);

  // Strings inside vectors and map-valued payloads are plain; wide strings
  // are 4 bytes a character.
  auto plain = toBytes(value(std::vector<std::string>{"plainword"}));
  EXPECT_NE(plain.find("plainword"), std::string::npos);
  auto plainKeys = toBytes(value(MapStrU64{{"plainkey", 1}}));
  EXPECT_NE(plainKeys.find("plainkey"), std::string::npos);
  auto wide = toBytes(value(std::vector<std::wstring>{L"a"}));
  EXPECT_EQ(wide.substr(wide.size() - 20),
            std::string("\x01\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0a\0\0\0", 20));
}

TEST(ArchiveBytes, TypeAndObjectNumbering) {
  auto map = Map::make();
  map->set("x", value<uint64_t>(1));
  map->set("y", value<uint64_t>(2));
  std::string bytes = toBytes(map);
  // Second child of the same type: bare type word 2, object word 0x80000003.
  std::string second = std::string("\x02\0\0\0\x03\0\0\x80", 8);
  EXPECT_NE(bytes.find(second), std::string::npos);

  // One shared child under two keys is written once and read back shared.
  auto shared = Map::make();
  auto child = value<std::string>("shared");
  shared->set("first", child);
  shared->set("second", child);
  auto tree = fromBytes(toBytes(shared));
  EXPECT_EQ(tree->get("first").get(), tree->get("second").get());
}

TEST(ArchiveBytes, ReferenceToAnObjectOfAnotherTypeIsRefused) {
  // One node shared twice in a list: the second occurrence is the bare type
  // word of Value<uint64_t> and the object word 3. Pointing that word at
  // object 2, a Value<std::string>, must not yield the string as a number.
  auto shared = value<uint64_t>(7);
  auto list = List::make();
  list->append(value<std::string>("text"));
  list->append(shared);
  list->append(shared);
  std::string bytes = toBytes(list);
  EXPECT_EQ(fromBytes(bytes)->list().at(2)->as<uint64_t>(), 7u);

  std::string second = std::string("\x03\0\0\0\x03\0\0\0", 8);
  size_t at = bytes.rfind(second);
  ASSERT_NE(at, std::string::npos);
  std::string damaged = bytes;
  damaged[at + 4] = 2;
  EXPECT_NE(
      errorOf([&] { fromBytes(damaged); }).find("not of the expected class"),
      std::string::npos);
}

TEST(ArchiveBytes, TwoTreesBackToBack) {
  std::string bytes = toBytes(value<uint64_t>(1)) + toBytes(value<uint64_t>(2));
  std::istringstream in(bytes, std::ios::binary);
  EXPECT_EQ(deserialize(in)->as<uint64_t>(), 1u);
  EXPECT_EQ(deserialize(in)->as<uint64_t>(), 2u);
}

TEST(ArchiveBytes, UnknownNameIsRefused) {
  std::string bytes = toBytes(Map::make());
  bytes.replace(12, 16, "velmora::ar::Max");
  EXPECT_NE(errorOf([&] { fromBytes(bytes); })
                .find("Trying to load an unregistered polymorphic type "
                      "(velmora::ar::Max"),
            std::string::npos);
}

TEST(ArchiveBytes, ALongUnknownNameIsQuotedCut) {
  std::string bytes = toBytes(Map::make());
  std::string name = "velmora::ar::Map" + std::string(2984, 'x');
  // The stored name's length, then the name.
  bytes.replace(4, 8 + 16,
                std::string("\xb8\x0b\0\0\0\0\0\0", 8) + name);
  EXPECT_EQ(errorOf([&] { fromBytes(bytes); }),
            "Trying to load an unregistered polymorphic type (" +
                name.substr(0, 100) + ")... (3000 bytes).");
}

TEST(ArchiveBytes, EveryTruncationThrows) {
  auto params = std::make_shared<std::vector<float>>(std::vector<float>{3, 4});
  std::string bytes = toBytes(everyKind(params));
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    EXPECT_ANY_THROW(fromBytes(bytes.substr(0, cut))) << "cut at " << cut;
  }
}

TEST(ArchiveBytes, HostileCountsFailWithoutHugeAllocation) {
  // A List claiming 2^60 children, and a name claiming 2^40 bytes.
  std::string list = toBytes(List::make());
  std::string hugeList =
      list.substr(0, list.size() - 8) + std::string("\0\0\0\0\0\0\0\x10", 8);
  EXPECT_THROW(fromBytes(hugeList), std::exception);

  std::string map = toBytes(Map::make());
  std::string hugeName = map;
  uint64_t len = 1ull << 40;
  std::memcpy(&hugeName[4], &len, 8);
  EXPECT_THROW(fromBytes(hugeName), std::exception);
}

ConstArchivePtr listOf(uint64_t children) {
  auto list = List::make();
  for (uint64_t i = 0; i < children; i++) {
    list->append(value<bool>(i % 2 == 0));
  }
  return list;
}

ConstArchivePtr mapOf(uint64_t entries) {
  auto map = Map::make();
  for (uint64_t i = 0; i < entries; i++) {
    map->set("k" + std::to_string(i), value<bool>(true));
  }
  return map;
}

// Every array a tree holds, and the tree's own lists and maps, its count
// set past what remains at the element's width (one element past, the bytes
// left as elements, and counts whose byte size wraps): refused by the
// reader, as cereal's error naming the bytes the count needs.
TEST(ArchiveBytes, ArrayCountsPastTheBytesLeftAreRefused) {
  constexpr uint64_t kLength = 1237;  // found in the bytes as the count
  auto params =
      std::make_shared<std::vector<float>>(std::vector<float>(kLength, 2));
  struct Case {
    const char* what;
    ConstArchivePtr node;
    uint64_t width;  // bytes each element takes in the stream, at least
  };
  const std::vector<Case> cases = {
      {"u32", value(std::vector<uint32_t>(kLength, 7)), 4},
      {"u64", value(std::vector<uint64_t>(kLength, 7)), 8},
      {"i64", value(std::vector<int64_t>(kLength, -7)), 8},
      {"string", value(std::string(kLength, 'q')), 1},
      {"strings", value(std::vector<std::string>(kLength, "ab")), 8},
      {"wide strings", value(std::vector<std::wstring>(kLength, L"ab")), 8},
      {"rows", value(std::vector<std::vector<float>>(kLength, {1.0f})), 8},
      {"parameter", ParameterReference::make(*params, params), 4},
      // A child is at least a pointer's class id; an entry a key's count
      // and a child.
      {"list", listOf(kLength), 4},
      {"map", mapOf(kLength), 12},
  };
  for (const auto& c : cases) {
    auto list = List::make();
    list->append(c.node);
    const std::string good = toBytes(list);
    size_t at = good.find(std::string(
        reinterpret_cast<const char*>(&kLength), sizeof(kLength)));
    ASSERT_NE(at, std::string::npos) << c.what;
    EXPECT_NO_THROW(fromBytes(good)) << c.what;
    const uint64_t remaining = good.size() - at - 8;
    for (uint64_t count :
         {remaining / c.width + 1, remaining, uint64_t{1} << 62,
          uint64_t{1} << 63, ~uint64_t{0} / c.width + 1, ~uint64_t{0}}) {
      if (count <= remaining / c.width) {
        continue;
      }
      std::string bytes = good;
      std::memcpy(&bytes[at], &count, sizeof(count));
      EXPECT_THROW(fromBytes(bytes), cereal::Exception)
          << c.what << " as " << count;
      EXPECT_EQ(errorOf([&] { fromBytes(bytes); }),
                testing::countRefusal(count, c.width, remaining))
          << c.what << " as " << count;
    }
  }
}

TEST(ArchiveBytes, DeepNestingAndCyclesAreRefused) {
  // 5000 nested lists: each level is type word, object word, count 1.
  std::string deep;
  std::string header = toBytes(List::make()).substr(0, 4 + 8 + 17);
  deep += header;
  for (uint32_t i = 1; i <= 5000; i++) {
    uint32_t type = i == 1 ? 0 : 1;
    if (i > 1) deep.append(reinterpret_cast<const char*>(&type), 4);
    uint32_t object = 0x80000000u + i;
    deep.append(reinterpret_cast<const char*>(&object), 4);
    uint64_t count = 1;
    deep.append(reinterpret_cast<const char*>(&count), 8);
  }
  deep.append(std::string(4, '\0'));
  EXPECT_THROW(fromBytes(deep), std::exception);

  // A list whose only child is the list itself.
  std::string cycle = header;
  uint32_t object = 0x80000001u;
  cycle.append(reinterpret_cast<const char*>(&object), 4);
  uint64_t count = 1;
  cycle.append(reinterpret_cast<const char*>(&count), 8);
  uint32_t type = 1;
  uint32_t self = 1;
  cycle.append(reinterpret_cast<const char*>(&type), 4);
  cycle.append(reinterpret_cast<const char*>(&self), 4);
  EXPECT_THROW(fromBytes(cycle), std::exception);
}

TEST(ArchiveBytes, RepeatedStoredKeyKeepsFirstChild) {
  auto map = Map::make();
  map->set("k", value<uint64_t>(1));
  map->set("j", value<uint64_t>(2));
  std::string bytes = toBytes(map);
  // Layout: map header (32), count (8), then key length, key byte and the
  // first child (named, 52 bytes), then the second key length and key byte.
  size_t firstKey = 32 + 8 + 8;
  size_t firstValue = firstKey + 1 + 4 + 8 + 28 + 4;
  size_t secondKey = firstKey + 1 + 52 + 8;
  ASSERT_EQ(u64At(bytes, secondKey - 8), 1u);
  bytes[secondKey] = bytes[firstKey];
  auto tree = fromBytes(bytes);
  ASSERT_EQ(tree->map().size(), 1u);
  EXPECT_EQ(tree->map().begin()->second->as<uint64_t>(),
            u64At(bytes, firstValue));
}

}  // namespace
}  // namespace velmora::ar

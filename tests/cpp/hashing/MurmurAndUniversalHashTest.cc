/*
 * Checks MurmurHash against fixed results and its many-seed form against the single-seed one, then
 * UniversalHash against a reference generator. The expected UniversalHash values are rebuilt from
 * the seed alone, which pins both the generator and the order in which its outputs fill the
 * tables. The last test sends a hash through an archive and back, then offers a table of the wrong
 * size.
 */
#include <velmora/hashing/MurmurHash.h>
#include <velmora/hashing/UniversalHash.h>

#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::hashing {
namespace {

TEST(MurmurHash, PublishedTestVectors) {
  struct Case {
    // Keys with raw bytes are built with an explicit length, because four zero bytes taken from
    // the literal alone would give an empty string.
    std::string key;
    uint32_t seed;
    uint32_t expected;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"", 1, 0x514E28B7u},
      {"", 0xFFFFFFFFu, 0x81F16F39u},
      {std::string("\xFF\xFF\xFF\xFF", 4), 0, 0x76293B50u},
      {std::string("\x21\x43\x65\x87", 4), 0, 0xF55B516Bu},
      {std::string("\x21\x43\x65\x87", 4), 0x5082EDEEu, 0x2362F9DEu},
      {std::string("\x21\x43\x65", 3), 0, 0x7E4A8634u},
      {std::string("\x21\x43", 2), 0, 0xA0F7B07Au},
      {std::string("\x21", 1), 0, 0x72661CF4u},
      {std::string("\0\0\0\0", 4), 0, 0x2362F9DEu},
      {"aaaa", 0x9747B28Cu, 0x5A97808Au},
      {"a", 0x9747B28Cu, 0x7FA09EA6u},
      {"Hello, world!", 0x9747B28Cu, 0x24884CBAu},
      {"The quick brown fox jumps over the lazy dog", 0x9747B28Cu, 0x2FA826CDu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MurmurHash(c.key.data(), c.key.size(), c.seed), c.expected)
        << "key of length " << c.key.size() << " seed " << c.seed;
  }
}

TEST(MurmurHash, SeedsAtOnceEqualOneByOne) {
  // The fixed seed gives the same keys and seeds on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string key;
  // Every tail length, keys shorter and longer than a block, and seed
  // counts on both sides of the group of eight.
  for (uint32_t length = 0; length <= 41; length++) {
    // 5 stays below one group, 8 fills it, 9 leaves one seed over, and 17 makes two groups and one
    // over.
    for (uint32_t count : {1u, 5u, 8u, 9u, 17u}) {
      std::vector<uint32_t> seeds(count);
      for (auto& seed : seeds) {
        seed = static_cast<uint32_t>(random());
      }
      key.resize(length);
      for (auto& c : key) {
        c = static_cast<char>(random());
      }
      std::vector<uint32_t> together(count);
      MurmurHashSeeds(key.data(), length, seeds.data(), count,
                      together.data());
      for (uint32_t s = 0; s < count; s++) {
        EXPECT_EQ(together[s], MurmurHash(key.data(), length, seeds[s]))
            << "length " << length << " seed " << s << " of " << count;
      }
    }
  }
}

TEST(UniversalHash, TablesComeFromMt19937_64) {
  UniversalHash a(42);
  UniversalHash b(42);
  std::mt19937_64 reference(42);
  // Eight tables of 256 entries, drawn one table after another, so table i starts at output i *
  // 256.
  std::vector<uint64_t> outputs(2048);
  for (auto& o : outputs) o = reference();
  // Key 0 reads entry 0 of each of the eight tables.
  uint64_t expected_zero = 0;
  for (int i = 0; i < 8; i++) expected_zero ^= outputs[i * 256];
  EXPECT_EQ(a.gethash(0), expected_zero);
  // Byte i of the key selects the entry of table i.
  uint64_t key = 0x0102030405060708ull;
  uint64_t expected = 0;
  // The lowest byte, 0x08, picks outputs[8] from table 0; the highest, 0x01, picks outputs[7 * 256
  // + 1] from table 7.
  for (int i = 0; i < 8; i++)
    expected ^= outputs[i * 256 + ((key >> (8 * i)) & 0xFF)];
  EXPECT_EQ(a.gethash(key), expected);
  EXPECT_EQ(a.gethash(key), b.gethash(key));
  EXPECT_EQ(a.seed(), 42u);
}

TEST(UniversalHash, ArchiveRoundTripAndShortTable) {
  UniversalHash original(7);
  std::stringstream bytes;
  ar::serialize(original.toArchive(), bytes);
  auto tree = ar::deserialize(bytes);
  UniversalHash loaded(*tree);
  EXPECT_EQ(loaded.seed(), 7u);
  for (uint64_t key : {0ull, 1ull, 123456789ull, ~0ull}) {
    EXPECT_EQ(loaded.gethash(key), original.gethash(key));
  }

  auto map = ar::Map::make();
  map->set("seed", ar::value<uint64_t>(1));
  // One entry short of the 8 * 256 that the tables need.
  map->set("table", ar::value(std::vector<uint64_t>(2047, 0)));
  EXPECT_THROW(UniversalHash{*map}, std::out_of_range);
}

}  // namespace
}  // namespace velmora::hashing

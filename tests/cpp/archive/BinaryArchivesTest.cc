#include <velmora/archive/BinaryArchives.h>

#include <gtest/gtest.h>
#include <cereal/archives/binary.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

namespace velmora::ar {
namespace {

struct Fields {
  uint32_t count = 0;
  std::vector<uint32_t> ids;
  float value = 0;
  std::string text;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(count, ids, value, text);
  }
  bool operator==(const Fields& o) const {
    return count == o.count && ids == o.ids && value == o.value &&
           text == o.text;
  }
};

// The portable pair writes and reads the bytes of cereal's own portable
// archives, in either byte order.
TEST(PortableArchives, ReadAndWriteTheBytesOfCerealsPortableArchives) {
  Fields fields{7, {1, 0x01020304}, -2.5f, "text"};
  using Options = cereal::PortableBinaryOutputArchive::Options;
  for (auto options : {Options::LittleEndian(), Options::BigEndian()}) {
    std::stringstream cereal_bytes;
    {
      cereal::PortableBinaryOutputArchive out(cereal_bytes, options);
      out(fields);
    }
    std::istringstream in(cereal_bytes.str(), std::ios::binary);
    PortableBinaryInputArchive archive(in);
    Fields read;
    archive(read);
    EXPECT_EQ(read, fields);
  }

  std::stringstream ours;
  {
    PortableBinaryOutputArchive out(ours);
    out(fields);
  }
  cereal::PortableBinaryInputArchive theirs(ours);
  Fields read;
  theirs(read);
  EXPECT_EQ(read, fields);
}

// A shared pointer that refers back to an object made as another class is
// refused, for plain shared pointers as for polymorphic ones.
// Arrays of numbers read onto huge pages from 2 MiB up: on both sides of
// that size and for every width, cereal's bytes, read back whole, into a
// vector that held something else; a count past the bytes left is refused.
template <typename T>
void expectArraysAcrossTheHugePageSize() {
  const size_t at = (size_t{1} << 21) / sizeof(T);
  for (size_t count : {size_t{0}, size_t{1}, at - 1, at, at + 1, 3 * at}) {
    std::vector<T> values(count);
    for (size_t i = 0; i < count; i++) {
      values[i] = static_cast<T>(i * 7 + 1);
    }
    std::ostringstream ours(std::ios::binary), theirs(std::ios::binary);
    {
      BinaryOutputArchive archive(ours);
      archive(values);
    }
    {
      cereal::BinaryOutputArchive archive(theirs);
      archive(values);
    }
    ASSERT_EQ(ours.str(), theirs.str()) << sizeof(T) << " x " << count;
    std::vector<T> read(5, T{3});
    {
      std::istringstream in(ours.str(), std::ios::binary);
      BinaryInputArchive archive(in);
      archive(read);
    }
    EXPECT_EQ(read, values) << sizeof(T) << " x " << count;
    if (count > 0) {
      std::string cut = ours.str();
      cut.resize(cut.size() - sizeof(T));
      std::istringstream in(cut, std::ios::binary);
      BinaryInputArchive archive(in);
      EXPECT_THROW(archive(read), cereal::Exception)
          << sizeof(T) << " x " << count;
    }
  }
}

TEST(BinaryArchives, ArraysReadAlikeOnBothSidesOfTheHugePageSize) {
  expectArraysAcrossTheHugePageSize<char>();
  expectArraysAcrossTheHugePageSize<uint16_t>();
  expectArraysAcrossTheHugePageSize<uint32_t>();
  expectArraysAcrossTheHugePageSize<int64_t>();
  expectArraysAcrossTheHugePageSize<float>();
  expectArraysAcrossTheHugePageSize<double>();
}

TEST(BinaryArchives, SharedPointersYieldOnlyObjectsOfTheirOwnClass) {
  auto floats = std::make_shared<std::vector<float>>(std::vector<float>{1, 2});
  auto ids = std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{3});
  std::stringstream bytes;
  {
    BinaryOutputArchive out(bytes);
    out(floats, ids, floats);
  }
  std::string stream = bytes.str();
  {
    std::istringstream in(stream, std::ios::binary);
    BinaryInputArchive archive(in);
    std::shared_ptr<std::vector<float>> a, c;
    std::shared_ptr<std::vector<uint32_t>> b;
    archive(a, b, c);
    EXPECT_EQ(a, c);
    EXPECT_EQ(*b, std::vector<uint32_t>{3});
  }
  // The ids vector's object word (0x80000002) now names the floats.
  uint32_t fresh = 0x80000002u;
  size_t at =
      stream.find(std::string(reinterpret_cast<const char*>(&fresh), 4));
  ASSERT_NE(at, std::string::npos);
  uint32_t earlier = 1;
  std::memcpy(&stream[at], &earlier, 4);
  std::istringstream in(stream, std::ios::binary);
  BinaryInputArchive archive(in);
  std::shared_ptr<std::vector<float>> a;
  std::shared_ptr<std::vector<uint32_t>> b;
  archive(a);
  try {
    archive(b);
    FAIL();
  } catch (const cereal::Exception& e) {
    EXPECT_STREQ(
        e.what(),
        "Error while trying to deserialize a smart pointer. The stored "
        "object is not of the expected class.");
  }
}

}  // namespace
}  // namespace velmora::ar

#include <velmora/archive/BinaryArchives.h>

#include <gtest/gtest.h>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <cstring>
#include <sstream>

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

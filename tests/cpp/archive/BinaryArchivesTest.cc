#include "support/ErrorText.h"

#include <velmora/archive/BinaryArchives.h>

#include <gtest/gtest.h>
#include <cereal/archives/binary.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <cereal/types/deque.hpp>
#include <cereal/types/map.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/unordered_set.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::ar {
namespace {

using testing::countRefusal;
using testing::errorOf;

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

// Every byte the containers under test allocate, live and at most.
struct Allocated {
  static inline size_t live = 0;
  static inline size_t peak = 0;
  static void reset() { live = peak = 0; }
};

template <class T>
struct CountingAllocator {
  using value_type = T;
  CountingAllocator() = default;
  template <class U>
  CountingAllocator(const CountingAllocator<U>&) {}
  T* allocate(size_t n) {
    Allocated::live += n * sizeof(T);
    Allocated::peak = std::max(Allocated::peak, Allocated::live);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    Allocated::live -= n * sizeof(T);
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CountingAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const CountingAllocator<U>&) const { return false; }
};

template <class T>
using CountedVector = std::vector<T, CountingAllocator<T>>;

// The bytes `value` is written as by the archive pair of Out.
template <class Out, class T>
std::string written(const T& value) {
  std::ostringstream bytes(std::ios::binary);
  {
    Out archive(bytes);
    archive(value);
  }
  return bytes.str();
}

void setCount(std::string& bytes, size_t at, uint64_t count) {
  std::memcpy(&bytes[at], &count, sizeof(count));
}

// Counts a damaged stream may carry for an array of `width`-byte elements
// whose count field has `remaining` bytes after it: one element past them,
// as many elements as bytes and one more, the last count whose byte size
// fits 64 bits, and counts whose byte size wraps them.
std::vector<uint64_t> damagedCounts(uint64_t remaining, uint64_t width) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> counts = {remaining / width + 1,
                                  remaining / width + 2,
                                  remaining + 1,
                                  (uint64_t{1} << 63) / width + 1,
                                  uint64_t{1} << 63,
                                  (uint64_t{1} << 63) + 1,
                                  kMax - 1,
                                  kMax};
  if (width > 1) {
    counts.push_back(kMax / width);
    counts.push_back(kMax / width + 1);
    counts.push_back(remaining);
    counts.push_back(remaining / width * 2);
  }
  return counts;
}

// A stored count of numbers whose elements need more bytes than remain is
// refused before anything is allocated, by both archives, for every width
// and on both sides of the huge-page size, with the bytes the count needs;
// the true count, which exactly fills what remains, still reads.
template <typename T, class Out, class In>
void expectCountsCheckedAtTheirWidth() {
  const size_t at = (size_t{1} << 21) / sizeof(T);
  // The count field follows the portable archive's byte-order flag.
  const size_t field = std::is_same_v<In, PortableBinaryInputArchive> ? 1 : 0;
  for (size_t count : {size_t{1}, size_t{100}, at - 1, at, at + 1}) {
    CountedVector<T> values(count);
    for (size_t i = 0; i < count; i++) {
      values[i] = static_cast<T>(i % 101);
    }
    const std::string good = written<Out>(values);
    const uint64_t remaining = good.size() - field - sizeof(uint64_t);
    ASSERT_EQ(remaining, count * sizeof(T));
    for (uint64_t damaged : damagedCounts(remaining, sizeof(T))) {
      std::string bytes = good;
      setCount(bytes, field, damaged);
      std::istringstream in(bytes, std::ios::binary);
      In archive(in);
      CountedVector<T> read;
      Allocated::reset();
      EXPECT_EQ(errorOf([&] { archive(read); }),
                countRefusal(damaged, sizeof(T), remaining))
          << sizeof(T) << " x " << count << " as " << damaged;
      EXPECT_EQ(Allocated::peak, 0u)
          << sizeof(T) << " x " << count << " as " << damaged;
    }
    std::istringstream in(good, std::ios::binary);
    In archive(in);
    CountedVector<T> read;
    archive(read);
    EXPECT_TRUE(read == values) << sizeof(T) << " x " << count;
  }
}

template <class Out, class In>
void expectCountsCheckedAtEveryWidth() {
  expectCountsCheckedAtTheirWidth<char, Out, In>();
  expectCountsCheckedAtTheirWidth<uint8_t, Out, In>();
  expectCountsCheckedAtTheirWidth<uint16_t, Out, In>();
  expectCountsCheckedAtTheirWidth<int16_t, Out, In>();
  expectCountsCheckedAtTheirWidth<uint32_t, Out, In>();
  expectCountsCheckedAtTheirWidth<int32_t, Out, In>();
  expectCountsCheckedAtTheirWidth<float, Out, In>();
  expectCountsCheckedAtTheirWidth<uint64_t, Out, In>();
  expectCountsCheckedAtTheirWidth<int64_t, Out, In>();
  expectCountsCheckedAtTheirWidth<double, Out, In>();
}

TEST(BinaryArchives, ArrayCountsAreCheckedAtTheirElementWidth) {
  expectCountsCheckedAtEveryWidth<BinaryOutputArchive, BinaryInputArchive>();
  expectCountsCheckedAtEveryWidth<PortableBinaryOutputArchive,
                                  PortableBinaryInputArchive>();
}

// Strings of every character width, the same way.
template <class C>
void expectStringCountsChecked() {
  using Text = std::basic_string<C, std::char_traits<C>, CountingAllocator<C>>;
  const Text text(5000, C{'a'});
  const std::string good = written<BinaryOutputArchive>(text);
  const uint64_t remaining = good.size() - sizeof(uint64_t);
  for (uint64_t damaged : damagedCounts(remaining, sizeof(C))) {
    std::string bytes = good;
    setCount(bytes, 0, damaged);
    std::istringstream in(bytes, std::ios::binary);
    BinaryInputArchive archive(in);
    Text read;
    Allocated::reset();
    EXPECT_EQ(errorOf([&] { archive(read); }),
              countRefusal(damaged, sizeof(C), remaining))
        << sizeof(C) << " as " << damaged;
    EXPECT_EQ(Allocated::peak, 0u) << sizeof(C) << " as " << damaged;
  }
  std::istringstream in(good, std::ios::binary);
  BinaryInputArchive archive(in);
  Text read;
  archive(read);
  EXPECT_TRUE(read == text);
}

TEST(BinaryArchives, StringCountsAreCheckedAtTheirCharacterWidth) {
  expectStringCountsChecked<char>();
  expectStringCountsChecked<char16_t>();
  expectStringCountsChecked<wchar_t>();
}

// Containers whose elements hold more in memory than they take in the
// stream (strings, arrays, sets) make storage ahead of reading only as far
// as the bytes that remain, and grow with what was read after that: a count
// damaged anywhere up to the bytes that remain fails on the missing bytes
// with no more storage than twice the larger of those bytes and a good read.
template <class Container, class Fill>
void expectElementsMadeAsRead(const char* what, Fill&& fill) {
  Container good_value;
  fill(good_value);
  const uint64_t count = good_value.size();
  const std::string good = written<BinaryOutputArchive>(good_value);
  const uint64_t remaining = good.size() - sizeof(uint64_t);
  size_t good_peak = 0;
  {
    std::istringstream in(good, std::ios::binary);
    BinaryInputArchive archive(in);
    Container read;
    Allocated::reset();
    archive(read);
    good_peak = Allocated::peak;
    EXPECT_TRUE(read == good_value) << what;
  }
  for (uint64_t damaged : {count + 1, 2 * count, remaining / 2, remaining}) {
    std::string bytes = good;
    setCount(bytes, 0, damaged);
    std::istringstream in(bytes, std::ios::binary);
    BinaryInputArchive archive(in);
    Container read;
    Allocated::reset();
    EXPECT_THROW(archive(read), cereal::Exception) << what;
    EXPECT_LE(Allocated::peak, 2 * std::max<size_t>(remaining, good_peak))
        << what << " as " << damaged;
  }
}

TEST(BinaryArchives, ElementsOfLargerContainersAreMadeAsTheyAreRead) {
  expectElementsMadeAsRead<CountedVector<std::string>>(
      "strings", [](auto& v) { v.assign(3000, std::string(3, 'x')); });
  expectElementsMadeAsRead<CountedVector<std::vector<float>>>(
      "arrays", [](auto& v) { v.assign(3000, std::vector<float>{}); });
  expectElementsMadeAsRead<CountedVector<std::vector<uint32_t>>>(
      "id arrays", [](auto& v) { v.assign(3000, std::vector<uint32_t>{4}); });
  using Deque = std::deque<std::string, CountingAllocator<std::string>>;
  expectElementsMadeAsRead<Deque>(
      "deque", [](auto& v) { v.assign(3000, std::string(2, 'y')); });
  using Set = std::unordered_set<uint32_t, std::hash<uint32_t>,
                                 std::equal_to<uint32_t>,
                                 CountingAllocator<uint32_t>>;
  expectElementsMadeAsRead<Set>("set", [](auto& set) {
    for (uint32_t i = 0; i < 3000; i++) set.insert(i * 3);
  });
}

// Containers of other elements check their counts at the fewest bytes an
// element takes, a number's width or a counted container's count, and say
// so: count x that many bytes, from one element past the bytes left up to
// counts whose byte size wraps 64 bits.
template <class Container>
void expectCountsRefusedInBytes(const char* what, uint64_t width,
                                const Container& value) {
  const std::string good = written<BinaryOutputArchive>(value);
  const uint64_t remaining = good.size() - sizeof(uint64_t);
  for (uint64_t damaged : damagedCounts(remaining, width)) {
    std::string bytes = good;
    setCount(bytes, 0, damaged);
    std::istringstream in(bytes, std::ios::binary);
    BinaryInputArchive archive(in);
    Container read;
    EXPECT_EQ(errorOf([&] { archive(read); }),
              countRefusal(damaged, width, remaining))
        << what << " as " << damaged;
  }
}

TEST(BinaryArchives, CountsOfOtherElementsAreRefusedInBytes) {
  expectCountsRefusedInBytes("strings", 8,
                             std::vector<std::string>(30, "ab"));
  expectCountsRefusedInBytes("arrays", 8,
                             std::vector<std::vector<float>>(30, {1.5f}));
  expectCountsRefusedInBytes("deque of shorts", 2,
                             std::deque<uint16_t>(30, 7));
  expectCountsRefusedInBytes("deque of strings", 8,
                             std::deque<std::string>(30, "c"));
  expectCountsRefusedInBytes("set of ids", 4,
                             std::unordered_set<uint32_t>{1, 2, 3, 4, 5});
  expectCountsRefusedInBytes("set of wide ids", 8,
                             std::unordered_set<uint64_t>{1, 2, 3, 4, 5});
  // A map's entry: its key's fewest bytes and its value's.
  expectCountsRefusedInBytes("map of weights", 8,
                             std::map<uint32_t, float>{{1, 0.5f}, {2, 1.5f}});
  expectCountsRefusedInBytes(
      "map of names", 16,
      std::unordered_map<std::string, uint64_t>{{"a", 1}, {"b", 2}});
  expectCountsRefusedInBytes(
      "map of arrays", 12,
      std::map<uint32_t, std::vector<float>>{{1, {1.0f}}, {2, {}}});
  expectCountsRefusedInBytes(
      "map of sets", 10,
      std::unordered_map<uint16_t, std::unordered_set<uint32_t>>{{1, {7}}});
}

// Maps read back what cereal's own reading of them gives.
TEST(BinaryArchives, MapsReadBackWhatWasWritten) {
  const std::map<uint32_t, std::vector<float>> ordered{{3, {1.0f, 2.0f}},
                                                       {1, {}}};
  const std::unordered_map<std::string, uint64_t> named{{"a", 1}, {"bc", 2}};
  std::istringstream in(written<BinaryOutputArchive>(ordered) +
                            written<BinaryOutputArchive>(named),
                        std::ios::binary);
  BinaryInputArchive archive(in);
  std::map<uint32_t, std::vector<float>> ordered_read{{9, {9.0f}}};
  std::unordered_map<std::string, uint64_t> named_read{{"z", 9}};
  archive(ordered_read, named_read);
  EXPECT_EQ(ordered_read, ordered);
  EXPECT_EQ(named_read, named);
}

// A stream that cannot tell its length: a named pipe fed by a thread.
class PipeStream {
 public:
  explicit PipeStream(std::string bytes) {
    char folder[] = "/tmp/velmora-pipe-XXXXXX";
    _folder = ::mkdtemp(folder);
    _path = _folder + "/pipe";
    EXPECT_EQ(::mkfifo(_path.c_str(), 0600), 0);
    _writer = std::thread([this, bytes = std::move(bytes)] {
      std::ofstream out(_path, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    });
    _in.open(_path, std::ios::binary);
  }
  ~PipeStream() {
    // Drain what the reader left, so the writer finishes.
    _in.ignore(std::numeric_limits<std::streamsize>::max());
    _in.close();
    _writer.join();
    std::filesystem::remove_all(_folder);
  }
  std::istream& stream() { return _in; }

 private:
  std::string _folder;
  std::string _path;
  std::thread _writer;
  std::ifstream _in;
};

// Without a length to check counts against, arrays are read in chunks that
// grow with what was read: the true count reads alike on both sides of the
// huge-page size, and a damaged one fails with storage bounded by the bytes
// actually there rather than by the count.
template <typename T>
void expectChunkedReadsOfUnknownLength() {
  const size_t at = (size_t{1} << 21) / sizeof(T);
  for (size_t count : {size_t{10}, at - 1, at + 1, 3 * at + 5}) {
    CountedVector<T> values(count);
    for (size_t i = 0; i < count; i++) {
      values[i] = static_cast<T>(i % 97);
    }
    const std::string good = written<BinaryOutputArchive>(values);
    {
      PipeStream pipe(good);
      BinaryInputArchive archive(pipe.stream());
      ASSERT_FALSE(archive.lengthKnown());
      CountedVector<T> read;
      archive(read);
      EXPECT_TRUE(read == values) << sizeof(T) << " x " << count;
    }
    const uint64_t present = good.size() - sizeof(uint64_t);
    for (uint64_t damaged : damagedCounts(present, sizeof(T))) {
      std::string bytes = good;
      setCount(bytes, 0, damaged);
      PipeStream pipe(bytes);
      BinaryInputArchive archive(pipe.stream());
      CountedVector<T> read;
      Allocated::reset();
      EXPECT_THROW(archive(read), cereal::Exception) << sizeof(T);
      EXPECT_LE(Allocated::peak, 3 * std::max<uint64_t>(present, 1 << 20) +
                                     (size_t{1} << 20))
          << sizeof(T) << " x " << count << " as " << damaged;
    }
  }
}

TEST(BinaryArchives, StreamsOfUnknownLengthAreReadInGrowingChunks) {
  expectChunkedReadsOfUnknownLength<char>();
  expectChunkedReadsOfUnknownLength<uint16_t>();
  expectChunkedReadsOfUnknownLength<float>();
  expectChunkedReadsOfUnknownLength<double>();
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

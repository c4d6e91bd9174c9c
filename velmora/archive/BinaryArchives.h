#pragma once

// The binary archives every saved form of the library goes through: the
// plain binary pair, which writes and reads the same bytes as cereal's own
// binary archives, and the portable pair, which writes and reads the bytes of
// cereal's portable binary archives (a leading byte-order flag, then the
// fields in that byte order). Both input archives read through one bounded
// reader:
// - every count read from a stream is compared with the bytes the stream
//   still holds, so a damaged or hostile stream fails with an exception
//   instead of making the reader allocate whatever a count says;
// - every shared pointer read must yield an object of the class the reader
//   asked for, so a stored reference to an earlier object of another class
//   is refused instead of being used as the wrong class.
// Include this header (not cereal/archives/*.hpp) before registering
// polymorphic types, so the registrations bind to these archives.

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/utils/HugePages.h>
#include <velmora/utils/QuotedText.h>

#include <cereal/cereal.hpp>
#include <cereal/types/memory.hpp>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <istream>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::ar {

namespace detail {

// The text with every byte outside printable ASCII written as \xNN, so that
// a message quoting damaged bytes stays readable text.
std::string escapedText(const std::string& text);

// Writes size bytes or throws cereal's write error.
void writeBytes(std::ostream& stream, const void* data, std::streamsize size);

// The stream state both input archives share.
class BoundedReader {
 public:
  explicit BoundedReader(std::istream& stream);

  // Reads size bytes or throws cereal's read error.
  void read(void* data, std::streamsize size);

  // Throws cereal's read error, naming count x min_bytes_each as the bytes
  // it failed to read, when fewer remain.
  void checkCount(uint64_t count, uint64_t min_bytes_each = 1) const;

  bool lengthKnown() const { return _remaining != kUnknown; }
  size_t allocatableCount(uint64_t count, size_t bytes_each) const;

  // Each shared object the archive makes is recorded with its class.
  void recordPointee(const void* object, const std::type_info& type);
  // A shared pointer of class `type` may only yield an object made as one.
  void checkPointee(const void* object, const std::type_info& type) const;

  static constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();

 private:
  std::istream& _stream;
  uint64_t _remaining;  // kUnknown when the stream cannot tell its length
  std::unordered_map<const void*, std::type_index> _pointees;
};

}  // namespace detail

// Base of both input archives; Derived is the archive cereal dispatches on.
template <class Derived>
class BoundedInputArchive
    : public cereal::InputArchive<Derived, cereal::AllowEmptyClassElision> {
  using Base = cereal::InputArchive<Derived, cereal::AllowEmptyClassElision>;

 public:
  // Every element of a stored container takes at least one byte, so a count
  // above the bytes that remain can only come from a damaged stream.
  void checkCount(uint64_t count) const { _reader.checkCount(count); }

  // The same for elements that take at least min_bytes_each bytes; the
  // failure names the bytes the count needs, count x min_bytes_each, worked
  // out without wrapping.
  void checkCount(uint64_t count, uint64_t min_bytes_each) const {
    _reader.checkCount(count, min_bytes_each);
  }

  // Reads a stored count (a cereal size tag's bytes) of elements that take
  // at least min_bytes_each bytes each, and checks it as checkCount does.
  // Readers of counted fields use this rather than a size tag, whose own
  // check, at one byte an element, would name the count as the bytes.
  uint64_t readCount(uint64_t min_bytes_each) {
    cereal::size_type count = 0;
    (*this)(count);
    _reader.checkCount(count, min_bytes_each);
    return count;
  }

  // False for a stream that cannot tell its length (a pipe), where counts
  // cannot be checked ahead and arrays are read in growing chunks instead.
  bool lengthKnown() const { return _reader.lengthKnown(); }

  // How many of `count` elements, each bytes_each bytes in memory, a reader
  // may make before reading them: all of them if they take no more memory
  // than the bytes that remain, else as many as do (1 MiB's worth when the
  // length is unknown). The rest are made as they are read, so a damaged
  // count costs no more than the elements actually there.
  size_t allocatableCount(uint64_t count, size_t bytes_each) const {
    return _reader.allocatableCount(count, bytes_each);
  }

  // Hides cereal's own: cereal calls it on the archive it dispatches on when
  // it makes a shared object, before reading the object's fields.
  template <class T>
  void registerSharedPointer(std::uint32_t id, const std::shared_ptr<T>& ptr) {
    Base::registerSharedPointer(id, ptr);
    _reader.recordPointee(ptr.get(), typeid(T));
  }

  // Hides cereal's own, like registerSharedPointer: a stored type name that
  // is not text, or longer than any registered one, cannot be a registered
  // one, and cereal would quote it raw and whole.
  void registerPolymorphicName(std::uint32_t id, const std::string& name) {
    if (name.size() > kLongestTypeName || detail::escapedText(name) != name) {
      throw cereal::Exception(
          "Trying to load an unregistered polymorphic type " +
          quotedText(detail::escapedText(name), "(", ")") + ".");
    }
    Base::registerPolymorphicName(id, name);
  }

  template <class T>
  void checkPointee(const std::shared_ptr<T>& ptr) const {
    _reader.checkPointee(ptr.get(), typeid(T));
  }

  static constexpr uint64_t kUnknown = detail::BoundedReader::kUnknown;

 protected:
  // Far above the longest registered name; a longer one is quoted cut.
  static constexpr size_t kLongestTypeName = 100;

  BoundedInputArchive(Derived* self, std::istream& stream)
      : Base(self), _reader(stream) {}

  void readBytes(void* data, std::streamsize size) { _reader.read(data, size); }

 private:
  detail::BoundedReader _reader;
};

class BinaryOutputArchive
    : public cereal::OutputArchive<BinaryOutputArchive,
                                   cereal::AllowEmptyClassElision> {
 public:
  explicit BinaryOutputArchive(std::ostream& stream)
      : OutputArchive(this), _stream(stream) {}

  void saveBinary(const void* data, std::streamsize size) {
    detail::writeBytes(_stream, data, size);
  }

 private:
  std::ostream& _stream;
};

class BinaryInputArchive final
    : public BoundedInputArchive<BinaryInputArchive> {
 public:
  explicit BinaryInputArchive(std::istream& stream)
      : BoundedInputArchive(this, stream) {}

  void loadBinary(void* data, std::streamsize size) { readBytes(data, size); }
};

// Writes in the host's byte order and says so in the leading flag byte, as
// cereal's portable output archive does with its default options.
class PortableBinaryOutputArchive
    : public cereal::OutputArchive<PortableBinaryOutputArchive,
                                   cereal::AllowEmptyClassElision> {
 public:
  explicit PortableBinaryOutputArchive(std::ostream& stream);

  template <std::streamsize DataSize>
  void saveBinary(const void* data, std::streamsize size) {
    detail::writeBytes(_stream, data, size);
  }

 private:
  std::ostream& _stream;
};

// Reads either byte order, as the stream's leading flag byte says.
class PortableBinaryInputArchive final
    : public BoundedInputArchive<PortableBinaryInputArchive> {
 public:
  explicit PortableBinaryInputArchive(std::istream& stream);

  template <std::streamsize DataSize>
  void loadBinary(void* data, std::streamsize size) {
    readBytes(data, size);
    if (_swap && DataSize > 1) {
      auto* bytes = static_cast<unsigned char*>(data);
      for (std::streamsize i = 0; i + DataSize <= size; i += DataSize) {
        for (std::streamsize j = 0; j < DataSize / 2; j++) {
          std::swap(bytes[i + j], bytes[i + DataSize - 1 - j]);
        }
      }
    }
  }

 private:
  bool _swap = false;
};

// cereal's own reading of a shared pointer, then the check that the object it
// yields was made as the class asked for: a reference to an earlier object
// is otherwise taken as whatever class the pointer names.
template <class Archive, class T>
void loadCheckedSharedPointer(
    Archive& archive,
    cereal::memory_detail::PtrWrapper<std::shared_ptr<T>&>& wrapper) {
  cereal::CEREAL_LOAD_FUNCTION_NAME<Archive, T>(archive, wrapper);
  archive.checkPointee(wrapper.ptr);
}

namespace detail {
template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

// The fewest bytes an element of type T takes in a stream: a number its
// width, a counted container its count, anything else a byte.
template <class T>
inline constexpr uint64_t kMinStoredBytes =
    std::is_arithmetic_v<T> ? sizeof(T) : 1;
template <class T, class A>
inline constexpr uint64_t kMinStoredBytes<std::vector<T, A>> =
    sizeof(cereal::size_type);
template <class T, class A>
inline constexpr uint64_t kMinStoredBytes<std::deque<T, A>> =
    sizeof(cereal::size_type);
template <class C, class Traits, class A>
inline constexpr uint64_t kMinStoredBytes<std::basic_string<C, Traits, A>> =
    sizeof(cereal::size_type);
template <class K, class H, class E, class A>
inline constexpr uint64_t kMinStoredBytes<std::unordered_set<K, H, E, A>> =
    sizeof(cereal::size_type);
template <class K, class T, class C, class A>
inline constexpr uint64_t kMinStoredBytes<std::map<K, T, C, A>> =
    sizeof(cereal::size_type);
template <class K, class T, class H, class E, class A>
inline constexpr uint64_t kMinStoredBytes<std::unordered_map<K, T, H, E, A>> =
    sizeof(cereal::size_type);
}  // namespace detail

// Fills `sequence` (a vector or deque) with `count` elements, each read by
// read(element) in order. Storage is made ahead of reading only as far as
// the archive's allocatableCount allows and grows with the elements read
// after that, never past count, so a damaged count fails on the missing
// bytes instead of allocating for elements that are not there.
template <class Archive, class Sequence, class Read>
void readElements(Archive& archive, Sequence& sequence, uint64_t count,
                  Read&& read) {
  using T = typename Sequence::value_type;
  sequence.clear();
  if constexpr (detail::kIsVector<Sequence>) {
    sequence.reserve(archive.allocatableCount(count, sizeof(T)));
  }
  for (uint64_t i = 0; i < count; i++) {
    if constexpr (detail::kIsVector<Sequence>) {
      if (sequence.size() == sequence.capacity()) {
        // By a quarter: a damaged count then costs at most a quarter more
        // than the elements read.
        const uint64_t size = sequence.size();
        sequence.reserve(
            static_cast<size_t>(std::min<uint64_t>(count, size + size / 4 + 16)));
      }
    }
    read(sequence.emplace_back());
  }
}

}  // namespace velmora::ar

namespace cereal {

// ------------------------------------------------------------ binary pair

template <class T>
inline std::enable_if_t<std::is_arithmetic_v<T>, void>
CEREAL_SAVE_FUNCTION_NAME(velmora::ar::BinaryOutputArchive& ar, const T& t) {
  ar.saveBinary(std::addressof(t), sizeof(t));
}

template <class T>
inline std::enable_if_t<std::is_arithmetic_v<T>, void>
CEREAL_LOAD_FUNCTION_NAME(velmora::ar::BinaryInputArchive& ar, T& t) {
  ar.loadBinary(std::addressof(t), sizeof(t));
}

// A stored bool is one byte. Reading it straight into a bool is undefined
// for bytes other than 0 and 1, so the byte is read and any nonzero byte is
// true, as everywhere else in the library's saved forms.
inline void CEREAL_LOAD_FUNCTION_NAME(velmora::ar::BinaryInputArchive& ar,
                                      bool& t) {
  unsigned char byte = 0;
  ar.loadBinary(&byte, 1);
  t = byte != 0;
}

inline void CEREAL_LOAD_FUNCTION_NAME(
    velmora::ar::PortableBinaryInputArchive& ar, bool& t) {
  unsigned char byte = 0;
  ar.template loadBinary<1>(&byte, 1);
  t = byte != 0;
}

template <class T>
inline void CEREAL_SAVE_FUNCTION_NAME(velmora::ar::BinaryOutputArchive& ar,
                                      const BinaryData<T>& bd) {
  ar.saveBinary(bd.data, static_cast<std::streamsize>(bd.size));
}

template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(velmora::ar::BinaryInputArchive& ar,
                                      BinaryData<T>& bd) {
  ar.loadBinary(bd.data, static_cast<std::streamsize>(bd.size));
}

// ---------------------------------------------------------- portable pair

template <class T>
inline std::enable_if_t<std::is_arithmetic_v<T>, void>
CEREAL_SAVE_FUNCTION_NAME(velmora::ar::PortableBinaryOutputArchive& ar,
                          const T& t) {
  static_assert(
      !std::is_floating_point_v<T> || std::numeric_limits<T>::is_iec559,
      "Portable binary only supports IEEE 754 floating point");
  ar.template saveBinary<sizeof(T)>(std::addressof(t), sizeof(t));
}

template <class T>
inline std::enable_if_t<std::is_arithmetic_v<T>, void>
CEREAL_LOAD_FUNCTION_NAME(velmora::ar::PortableBinaryInputArchive& ar, T& t) {
  ar.template loadBinary<sizeof(T)>(std::addressof(t), sizeof(t));
}

template <class T>
inline void CEREAL_SAVE_FUNCTION_NAME(
    velmora::ar::PortableBinaryOutputArchive& ar, const BinaryData<T>& bd) {
  using Element = std::remove_pointer_t<std::remove_reference_t<T>>;
  ar.template saveBinary<sizeof(Element)>(
      bd.data, static_cast<std::streamsize>(bd.size));
}

template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(
    velmora::ar::PortableBinaryInputArchive& ar, BinaryData<T>& bd) {
  using Element = std::remove_pointer_t<std::remove_reference_t<T>>;
  ar.template loadBinary<sizeof(Element)>(
      bd.data, static_cast<std::streamsize>(bd.size));
}

// ------------------------------------------------------------- all four

template <class Archive, class T>
inline std::enable_if_t<velmora::ar::kIsArchive<Archive>, void>
CEREAL_SERIALIZE_FUNCTION_NAME(Archive& ar, NameValuePair<T>& t) {
  ar(t.value);
}

template <class Archive, class T>
inline std::enable_if_t<velmora::ar::kIsArchive<Archive> &&
                            !velmora::ar::kIsInputArchive<Archive>,
                        void>
CEREAL_SAVE_FUNCTION_NAME(Archive& ar, const SizeTag<T>& t) {
  ar(t.size);
}

template <class Archive, class T>
inline std::enable_if_t<velmora::ar::kIsInputArchive<Archive>, void>
CEREAL_LOAD_FUNCTION_NAME(Archive& ar, SizeTag<T>& t) {
  ar(t.size);
  ar.checkCount(static_cast<uint64_t>(t.size));
}

// Counted containers, read the same way by both input archives. The bytes
// are cereal's; what differs is that no count makes the reader allocate more
// than the stream can back. One exact overload per archive type, so these
// win over cereal's own (see the end of this section).
namespace velmora_read {

// Arrays of numbers and strings of characters: count x sizeof(T) bytes must
// remain, checked before anything is allocated. Large arrays are read
// straight into storage the kernel may back with huge pages, so that loaders
// keep what they read (weights, hash-table slots) where it is instead of
// copying it there. A stream of unknown length is read in chunks that grow
// with what was read.
template <class Archive, class Values>
void loadNumbers(Archive& ar, Values& values) {
  using T = typename Values::value_type;
  constexpr size_t kHugePage = size_t{1} << 21;
  const uint64_t count = ar.readCount(sizeof(T));
  if (ar.lengthKnown()) {
    if constexpr (velmora::ar::detail::kIsVector<Values>) {
      if (count >= kHugePage / sizeof(T)) {
        velmora::assignZerosOnHugePages(values, count);
        ar(binary_data(values.data(), count * sizeof(T)));
        return;
      }
    }
    values.resize(count);
    ar(binary_data(values.data(), count * sizeof(T)));
    return;
  }
  values.clear();
  uint64_t done = 0;
  while (done < count) {
    // At least as much again as was read, so a long array takes few steps.
    const uint64_t left = count - done;
    const uint64_t chunk = std::max<uint64_t>(
        ar.allocatableCount(left, sizeof(T)), std::min(left, done));
    values.resize(static_cast<size_t>(done + chunk));
    ar(binary_data(values.data() + done, chunk * sizeof(T)));
    done += chunk;
  }
}

// Any other element: each takes at least kMinStoredBytes, checked with the
// count; storage is made ahead only as far as allocatableCount allows.
template <class Archive, class Sequence>
void loadElements(Archive& ar, Sequence& sequence) {
  using T = typename Sequence::value_type;
  const uint64_t count =
      ar.readCount(velmora::ar::detail::kMinStoredBytes<T>);
  velmora::ar::readElements(ar, sequence, count,
                            [&](auto& element) { ar(element); });
}

template <class Archive, class Set>
void loadUnorderedSet(Archive& ar, Set& set) {
  using Key = typename Set::key_type;
  const uint64_t size =
      ar.readCount(velmora::ar::detail::kMinStoredBytes<Key>);
  set.clear();
  // A bucket and a node per key.
  set.reserve(ar.allocatableCount(size, sizeof(Key) + 3 * sizeof(void*)));
  for (uint64_t i = 0; i < size; ++i) {
    Key key;
    ar(key);
    set.emplace(std::move(key));
  }
}

// A map's entries each take at least their key's and value's fewest bytes.
// Read as cereal reads them, key then value, each placed after the last.
template <class Archive, class Map>
void loadMap(Archive& ar, Map& map) {
  using Key = typename Map::key_type;
  using Value = typename Map::mapped_type;
  const uint64_t size =
      ar.readCount(velmora::ar::detail::kMinStoredBytes<Key> +
                   velmora::ar::detail::kMinStoredBytes<Value>);
  map.clear();
  auto hint = map.begin();
  for (uint64_t i = 0; i < size; ++i) {
    Key key;
    Value value;
    ar(make_map_item(key, value));
    hint = map.emplace_hint(hint, std::move(key), std::move(value));
  }
}

}  // namespace velmora_read

#define VELMORA_COUNTED_LOADS(Archive)                                      \
  template <class T, class A>                                               \
  inline std::enable_if_t<std::is_arithmetic_v<T> &&                        \
                              !std::is_same_v<T, bool>,                     \
                          void>                                             \
  CEREAL_LOAD_FUNCTION_NAME(Archive& ar, std::vector<T, A>& vector) {       \
    velmora_read::loadNumbers(ar, vector);                                  \
  }                                                                         \
  template <class T, class A>                                               \
  inline std::enable_if_t<!std::is_arithmetic_v<T>, void>                   \
  CEREAL_LOAD_FUNCTION_NAME(Archive& ar, std::vector<T, A>& vector) {       \
    velmora_read::loadElements(ar, vector);                                 \
  }                                                                         \
  template <class C, class Traits, class A>                                 \
  inline void CEREAL_LOAD_FUNCTION_NAME(                                    \
      Archive& ar, std::basic_string<C, Traits, A>& text) {                 \
    velmora_read::loadNumbers(ar, text);                                    \
  }                                                                         \
  template <class T, class A>                                               \
  inline void CEREAL_LOAD_FUNCTION_NAME(Archive& ar,                        \
                                        std::deque<T, A>& deque) {          \
    velmora_read::loadElements(ar, deque);                                  \
  }                                                                         \
  template <class K, class H, class E, class A>                             \
  inline void CEREAL_LOAD_FUNCTION_NAME(                                    \
      Archive& ar, std::unordered_set<K, H, E, A>& set) {                   \
    velmora_read::loadUnorderedSet(ar, set);                                \
  }                                                                         \
  template <class K, class T, class C, class A>                             \
  inline void CEREAL_LOAD_FUNCTION_NAME(Archive& ar,                        \
                                        std::map<K, T, C, A>& map) {        \
    velmora_read::loadMap(ar, map);                                         \
  }                                                                         \
  template <class K, class T, class H, class E, class A>                    \
  inline void CEREAL_LOAD_FUNCTION_NAME(                                    \
      Archive& ar, std::unordered_map<K, T, H, E, A>& map) {                \
    velmora_read::loadMap(ar, map);                                         \
  }

VELMORA_COUNTED_LOADS(velmora::ar::BinaryInputArchive)
VELMORA_COUNTED_LOADS(velmora::ar::PortableBinaryInputArchive)
#undef VELMORA_COUNTED_LOADS

// One exact overload per input archive, so these win over cereal's generic
// reading of a shared pointer.
template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(
    velmora::ar::BinaryInputArchive& ar,
    memory_detail::PtrWrapper<std::shared_ptr<T>&>& wrapper) {
  velmora::ar::loadCheckedSharedPointer(ar, wrapper);
}

template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(
    velmora::ar::PortableBinaryInputArchive& ar,
    memory_detail::PtrWrapper<std::shared_ptr<T>&>& wrapper) {
  velmora::ar::loadCheckedSharedPointer(ar, wrapper);
}

}  // namespace cereal

CEREAL_REGISTER_ARCHIVE(velmora::ar::BinaryOutputArchive)
CEREAL_REGISTER_ARCHIVE(velmora::ar::BinaryInputArchive)
CEREAL_REGISTER_ARCHIVE(velmora::ar::PortableBinaryOutputArchive)
CEREAL_REGISTER_ARCHIVE(velmora::ar::PortableBinaryInputArchive)
CEREAL_SETUP_ARCHIVE_TRAITS(velmora::ar::BinaryInputArchive,
                            velmora::ar::BinaryOutputArchive)
CEREAL_SETUP_ARCHIVE_TRAITS(velmora::ar::PortableBinaryInputArchive,
                            velmora::ar::PortableBinaryOutputArchive)

// Instantiates a class's member templates `save` and `load`, defined in its
// .cc, for both archive pairs. Use at global scope after the definitions.
#define VELMORA_INSTANTIATE_ARCHIVE_FORMS(Class)                         \
  template void Class::save<::velmora::ar::BinaryOutputArchive>(         \
      ::velmora::ar::BinaryOutputArchive&) const;                        \
  template void Class::save<::velmora::ar::PortableBinaryOutputArchive>( \
      ::velmora::ar::PortableBinaryOutputArchive&) const;                \
  template void Class::load<::velmora::ar::BinaryInputArchive>(          \
      ::velmora::ar::BinaryInputArchive&);                               \
  template void Class::load<::velmora::ar::PortableBinaryInputArchive>(  \
      ::velmora::ar::PortableBinaryInputArchive&);

namespace velmora::ar {

// The binary stream form of a class cereal serialises: the object alone
// through one archive.
template <class T>
void writeBinary(std::ostream& output, const T& object) {
  BinaryOutputArchive archive(output);
  archive(object);
}

// Reads the binary stream form into `object`, a fresh one, and returns it.
template <class T>
std::shared_ptr<T> readBinary(std::istream& input, std::shared_ptr<T> object) {
  BinaryInputArchive archive(input);
  archive(*object);
  return object;
}

}  // namespace velmora::ar

#pragma once

// The binary archives every saved form of the library goes through. They
// write and read the same bytes as cereal's own binary archives, with one
// difference on input: every count read from a stream is compared with the
// bytes the stream still holds, so a damaged or hostile stream fails with an
// exception instead of making the reader allocate whatever a count says.
// Include this header (not cereal/archives/binary.hpp) before registering
// polymorphic types, so the registrations bind to these two archives.

#include <cereal/cereal.hpp>
#include <cstdint>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <string>

namespace velmora::ar {

class BinaryOutputArchive
    : public cereal::OutputArchive<BinaryOutputArchive,
                                   cereal::AllowEmptyClassElision> {
 public:
  explicit BinaryOutputArchive(std::ostream& stream)
      : OutputArchive(this), _stream(stream) {}

  void saveBinary(const void* data, std::streamsize size);

 private:
  std::ostream& _stream;
};

class BinaryInputArchive
    : public cereal::InputArchive<BinaryInputArchive,
                                  cereal::AllowEmptyClassElision> {
 public:
  explicit BinaryInputArchive(std::istream& stream);

  void loadBinary(void* data, std::streamsize size);

  // Every element of a stored container takes at least one byte, so a count
  // above the bytes that remain can only come from a damaged stream.
  void checkCount(uint64_t count) const;

  // The same for elements that take at least min_bytes_each bytes; a product
  // too large for 64 bits is refused rather than wrapped.
  void checkCount(uint64_t count, uint64_t min_bytes_each) const;

  static constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();

 private:
  std::istream& _stream;
  uint64_t _remaining;  // kUnknown when the stream cannot tell its length
};

}  // namespace velmora::ar

namespace cereal {

template <class T>
inline std::enable_if_t<std::is_arithmetic_v<T>, void> CEREAL_SAVE_FUNCTION_NAME(
    velmora::ar::BinaryOutputArchive& ar, const T& t) {
  ar.saveBinary(std::addressof(t), sizeof(t));
}

template <class T>
inline std::enable_if_t<std::is_arithmetic_v<T>, void> CEREAL_LOAD_FUNCTION_NAME(
    velmora::ar::BinaryInputArchive& ar, T& t) {
  ar.loadBinary(std::addressof(t), sizeof(t));
}

// A stored bool is one byte, 0 or 1; any other byte would make an invalid
// bool, so it marks a damaged stream.
inline void CEREAL_LOAD_FUNCTION_NAME(velmora::ar::BinaryInputArchive& ar,
                                      bool& t) {
  unsigned char byte = 0;
  ar.loadBinary(&byte, 1);
  if (byte > 1) {
    throw cereal::Exception("Stored flag byte " + std::to_string(byte) +
                            " is neither 0 nor 1.");
  }
  t = byte == 1;
}

template <class Archive, class T>
inline CEREAL_ARCHIVE_RESTRICT(velmora::ar::BinaryInputArchive,
                               velmora::ar::BinaryOutputArchive)
    CEREAL_SERIALIZE_FUNCTION_NAME(Archive& ar, NameValuePair<T>& t) {
  ar(t.value);
}

template <class T>
inline void CEREAL_SAVE_FUNCTION_NAME(velmora::ar::BinaryOutputArchive& ar,
                                      const SizeTag<T>& t) {
  ar(t.size);
}

template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(velmora::ar::BinaryInputArchive& ar,
                                      SizeTag<T>& t) {
  ar(t.size);
  ar.checkCount(static_cast<uint64_t>(t.size));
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

}  // namespace cereal

CEREAL_REGISTER_ARCHIVE(velmora::ar::BinaryOutputArchive)
CEREAL_REGISTER_ARCHIVE(velmora::ar::BinaryInputArchive)
CEREAL_SETUP_ARCHIVE_TRAITS(velmora::ar::BinaryInputArchive,
                            velmora::ar::BinaryOutputArchive)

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

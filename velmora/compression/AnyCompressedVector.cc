/*
 * Picks between the two compression schemes at run time, by name when compressing and by the
 * leading field when reading bytes, and returns the result as a variant. From there the concrete
 * vector class does the work and makes its own checks. Joining visits two variants at once, which
 * is where a mixed pair is caught.
 */
#include <velmora/compression/AnyCompressedVector.h>

#include <velmora/compression/ByteForm.h>

#include <fmt/format.h>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace velmora::compression {

CompressionScheme parseCompressionScheme(const std::string& name) {
  // ASCII lower-casing: the names are ASCII, and the process locale (which
  // Python sets) must not change what matches.
  std::string lower = name;
  for (char& c : lower) {
    // The underscore lies outside A to Z and stays, so "Count_Sketch" becomes "count_sketch"; 'D'
    // gives 68 - 65 + 97 = 100, which is 'd'.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (lower == "dragon") {
    return CompressionScheme::Dragon;
  }
  if (lower == "count_sketch") {
    return CompressionScheme::CountSketch;
  }
  throw std::invalid_argument("Invalid compression scheme specified.");
}

AnyCompressedVector compressVector(const float* data, uint64_t n,
                                   const std::string& scheme, float density,
                                   uint32_t seed, uint32_t sampleSize) {
  if (n > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(fmt::format(
        "Cannot compress {} elements; a compressed vector holds at most "
        "4294967295.",
        n));
  }
  auto size = static_cast<uint32_t>(n);
  if (parseCompressionScheme(scheme) == CompressionScheme::Dragon) {
    return DragonVector<float>(data, size, seed, sampleSize, density);
  }
  // Every row takes at least 16 bytes; refuse before building seed lists.
  checkedByteSize(20 + 16 * static_cast<uint64_t>(sampleSize));
  // A sampleSize of 0 passes the size check and gives an empty list; the CountSketch constructor
  // is what refuses it.
  std::vector<uint32_t> seeds(sampleSize);
  for (uint32_t i = 0; i < sampleSize; i++) {
    seeds[i] = seed + i;  // wraps past 2^32 - 1
  }
  // One list serves for both buckets and signs, so forRow finds equal seeds and hashes each
  // position once per row.
  return CountSketch<float>(data, size, sampleSize, seeds, seeds, density);
}

AnyCompressedVector deserializeCompressedVector(const char* bytes,
                                                size_t length) {
  // This temporary reader only peeks at the field; fromSerialized starts again at byte 0. Fewer
  // than 4 bytes throw here.
  uint32_t scheme = ByteReader(bytes, length).readU32();
  switch (scheme) {
    case static_cast<uint32_t>(CompressionScheme::Dragon):
      return DragonVector<float>::fromSerialized(bytes, length);
    case static_cast<uint32_t>(CompressionScheme::CountSketch):
      return CountSketch<float>::fromSerialized(bytes, length);
    default:
      throw std::invalid_argument(
          "Compression Scheme not supported. Only supports dragon and "
          "count_sketch");
  }
}

AnyCompressedVector concatenateCompressedVectors(
    std::vector<AnyCompressedVector> vectors) {
  if (vectors.empty()) {
    throw std::logic_error("No compressed vectors provided for concatenating.");
  }
  // The front is moved out, so the loop starts at 1 and must not read index 0 again.
  AnyCompressedVector result = std::move(vectors.front());
  for (size_t i = 1; i < vectors.size(); i++) {
    std::visit(
        [](auto& into, const auto& next) {
          using Into = std::decay_t<decltype(into)>;
          using Next = std::decay_t<decltype(next)>;
          // Has to be decided at compile time: extend on a CountSketch takes another CountSketch,
          // so a mixed call would not compile.
          if constexpr (std::is_same_v<Into, Next>) {
            into.extend(next);
          } else if constexpr (std::is_same_v<Into, DragonVector<float>>) {
            throw std::invalid_argument(
                "Cannot extend a DragonVector with a CountSketch");
          } else {
            throw std::invalid_argument(
                "Cannot extend a CountSketch with a DragonVector");
          }
        },
        result, vectors[i]);
  }
  return result;
}

}  // namespace velmora::compression

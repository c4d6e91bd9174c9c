/*
 * Backs the archives with byte-level reads and writes that go straight to the stream's buffer and
 * throw cereal exceptions when they fall short. A reader measures once, at construction, how many
 * bytes the stream still holds, then subtracts each successful read from that figure. Counts are
 * checked and storage sized against what is left, so all reading has to pass through the same
 * reader. The portable pair adds a byte-order flag, written or read in the constructor before any
 * field.
 */
#include <velmora/archive/BinaryArchives.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

namespace velmora::ar {

namespace {

uint64_t remainingBytes(std::istream& stream) {
  std::streambuf* buf = stream.rdbuf();
  if (buf == nullptr) {
    return 0;
  }
  auto here = buf->pubseekoff(0, std::ios::cur, std::ios::in);
  if (here != std::streampos(-1)) {
    auto end = buf->pubseekoff(0, std::ios::end, std::ios::in);
    // Finding the end moved the read position; without this step the first read would start there.
    buf->pubseekpos(here, std::ios::in);
    if (end != std::streampos(-1) && end >= here) {
      return static_cast<uint64_t>(end - here);
    }
    return detail::BoundedReader::kUnknown;
  }
  // A file we cannot seek in (a pipe) may hold more than its buffer shows.
  if (dynamic_cast<std::filebuf*>(buf) != nullptr) {
    return detail::BoundedReader::kUnknown;
  }
  // In-memory buffers that refuse seeking expose all they hold as their get
  // area, so what is available is what remains.
  auto avail = buf->in_avail();
  return avail < 0 ? 0 : static_cast<uint64_t>(avail);
}

// Goes digit by digit from the right, since std::to_string has no 128-bit overload: 120 builds
// "0", "20", "120". The do-while makes zero give "0" rather than an empty string.
std::string decimalText(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

bool hostIsLittleEndian() {
  const uint16_t one = 1;
  unsigned char first = 0;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

}  // namespace

namespace detail {

std::string escapedText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a byte such as 0xE9 is negative, and the shift below would index
    // before the table.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

void writeBytes(std::ostream& stream, const void* data, std::streamsize size) {
  auto written =
      stream.rdbuf()->sputn(reinterpret_cast<const char*>(data), size);
  if (written != size) {
    throw cereal::Exception("Failed to write " + std::to_string(size) +
                            " bytes to output stream! Wrote " +
                            std::to_string(written));
  }
}

BoundedReader::BoundedReader(std::istream& stream)
    : _stream(stream), _remaining(remainingBytes(stream)) {}

void BoundedReader::read(void* data, std::streamsize size) {
  // Reading from the buffer leaves the stream's own state flags alone, so a short read shows only
  // as the exception.
  auto read = _stream.rdbuf()->sgetn(reinterpret_cast<char*>(data), size);
  if (read != size) {
    throw cereal::Exception("Failed to read " + std::to_string(size) +
                            " bytes from input stream! Read " +
                            std::to_string(read));
  }
  if (_remaining != kUnknown) {
    // Clamped at zero, because a stream that grew after it was measured would otherwise wrap the
    // figure to a huge one.
    _remaining -= std::min<uint64_t>(_remaining, static_cast<uint64_t>(read));
  }
}

void BoundedReader::checkCount(uint64_t count, uint64_t min_bytes_each) const {
  // In 128 bits, so a count near 2^64 is refused with the bytes it needs
  // rather than a wrapped or capped figure.
  const auto needed = static_cast<unsigned __int128>(count) * min_bytes_each;
  // With 10 bytes left, 3 elements of 4 bytes need 12 and are refused before anything is consumed.
  if (_remaining != kUnknown && needed > _remaining) {
    throw cereal::Exception("Failed to read " + decimalText(needed) +
                            " bytes from input stream! Read " +
                            std::to_string(_remaining));
  }
}

size_t BoundedReader::allocatableCount(uint64_t count,
                                       size_t bytes_each) const {
  constexpr uint64_t kUnknownLengthBytes = uint64_t{1} << 20;
  const uint64_t bytes =
      _remaining == kUnknown ? kUnknownLengthBytes : _remaining;
  // With 100 bytes left and 8-byte elements, 12 fit, so a count of 1000 gives 12 and a count of 5
  // gives 5. An element larger than what is left still gets one slot, unless the count is zero.
  const uint64_t fit = bytes / std::max<size_t>(bytes_each, 1);
  return static_cast<size_t>(std::min(count, std::max<uint64_t>(fit, 1)));
}

void BoundedReader::recordPointee(const void* object,
                                  const std::type_info& type) {
  _pointees.insert_or_assign(object, std::type_index(type));
}

void BoundedReader::checkPointee(const void* object,
                                 const std::type_info& type) const {
  if (object == nullptr) {
    return;
  }
  auto it = _pointees.find(object);
  // The class must match exactly: an object recorded as a derived class is refused when its base
  // is asked for, as is an address never recorded.
  if (it == _pointees.end() || it->second != std::type_index(type)) {
    throw cereal::Exception(
        "Error while trying to deserialize a smart pointer. The stored object "
        "is not of the expected class.");
  }
}

}  // namespace detail

PortableBinaryOutputArchive::PortableBinaryOutputArchive(std::ostream& stream)
    : OutputArchive(this), _stream(stream) {
  uint8_t little = hostIsLittleEndian() ? 1 : 0;
  (*this)(little);
}

PortableBinaryInputArchive::PortableBinaryInputArchive(std::istream& stream)
    : BoundedInputArchive(this, stream) {
  uint8_t little = 0;
  (*this)(little);
  if (little > 1) {
    throw cereal::Exception("Invalid byte-order flag " +
                            std::to_string(little) +
                            " in portable binary stream.");
  }
  // On a little-endian host, flag 1 gives no swapping and flag 0 swaps. The flag itself is one
  // byte, so it reads correctly before this is set.
  _swap = (little == 1) != hostIsLittleEndian();
}

}  // namespace velmora::ar

#include <velmora/utils/FileHelpers.h>

#include <velmora/utils/Random.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace velmora {

std::ofstream openOutputFile(const std::string& path,
                             std::ios_base::openmode mode) {
  std::ofstream file(path, mode | std::ios::out);
  if (file.fail() || !file.is_open()) {
    file.close();
    throw std::runtime_error("Unable to open output file '" + path + "'");
  }
  return file;
}

void requireStreamEnd(std::istream& input) {
  std::streambuf* buffer = input.rdbuf();
  if (buffer == nullptr) {
    return;
  }
  // Counted in blocks rather than by seeking, which not every buffer does.
  char block[4096];
  uint64_t left = 0;
  for (;;) {
    std::streamsize n = buffer->sgetn(block, sizeof(block));
    if (n <= 0) {
      break;
    }
    left += static_cast<uint64_t>(n);
  }
  if (left != 0) {
    throw std::invalid_argument("Unexpected " + std::to_string(left) +
                                " bytes after the saved object.");
  }
}

std::ifstream openInputFile(const std::string& path,
                            std::ios_base::openmode mode) {
  std::ifstream file(path, mode | std::ios::in);
  // A directory opens but fails on the first read, which the stream buffer
  // reports as a bare std::ios_base::failure; reading one byte ahead turns
  // that, and any other unreadable file, into this failure.
  if (file.is_open() && !file.fail()) {
    file.peek();
    if (!file.bad()) {
      file.clear();
      return file;
    }
  }
  file.close();
  throw std::runtime_error("Unable to open input file '" + path + "'");
}

void writeFileAtomically(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".tmp-" + generateRandomHexId(4);
  {
    std::ofstream file(tmp, std::ios::out | std::ios::binary | std::ios::trunc);
    // The temporary name is ours; the caller asked for the path.
    if (file.fail() || !file.is_open()) {
      throw std::runtime_error("Unable to open output file '" + path + "'");
    }
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.flush();
    if (!file) {
      file.close();
      std::remove(tmp.c_str());
      throw std::runtime_error("Unable to write output file '" + path + "'");
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error("Unable to open output file '" + path + "'");
  }
}

}  // namespace velmora

#pragma once

#include <fstream>
#include <ios>
#include <istream>
#include <sstream>
#include <string>

namespace velmora {

// Every save and load opens its file through these, so a file that cannot be
// opened always fails the same way, with the path in the message.
std::ofstream openOutputFile(const std::string& path,
                             std::ios_base::openmode mode = std::ios::out);
std::ifstream openInputFile(const std::string& path,
                            std::ios_base::openmode mode = std::ios::in);

// Writes a file by building its bytes first and then replacing the old file,
// so a save that fails part-way leaves the previous file intact.
void writeFileAtomically(const std::string& path, const std::string& bytes);

// Saving to a path through a class's stream form: write(stream) makes every
// byte, then the file is replaced as writeFileAtomically does.
template <class Write>
void saveThroughStream(const std::string& path, Write&& write) {
  std::ostringstream bytes(std::ios::binary);
  write(bytes);
  writeFileAtomically(path, bytes.str());
}

// A saved object ends where its stream ends: nothing the library writes has
// bytes after it, so any left over mean a damaged or spliced input. Throws
// std::invalid_argument naming how many there are.
void requireStreamEnd(std::istream& input);

// Loading from a path through a class's stream form: read(stream) gets the
// file opened for binary reading and must consume all of it.
template <class Read>
auto loadThroughStream(const std::string& path, Read&& read) {
  auto file = openInputFile(path, std::ios::binary);
  auto loaded = read(file);
  requireStreamEnd(file);
  return loaded;
}

}  // namespace velmora

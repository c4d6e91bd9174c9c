#pragma once

#include <fstream>
#include <ios>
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

}  // namespace velmora

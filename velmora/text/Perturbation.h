#pragma once

#include <velmora/utils/Random.h>

#include <cstdint>
#include <set>
#include <string>

// Typing-error imitations on bytes: spaces, deletions, doubled characters and
// neighbouring QWERTY keys, drawn from the caller's generator.
namespace velmora::text {

std::string perturb(const std::string& text, uint64_t space_count,
                    uint64_t delete_count, uint64_t duplicate_count,
                    uint64_t neighbour_count, Mt19937& generator);

std::string replaceWithSpaces(const std::string& text, uint64_t count,
                              Mt19937& generator);
std::string deleteChars(const std::string& text, uint64_t count,
                        Mt19937& generator);
std::string duplicateChars(const std::string& text, uint64_t count,
                           Mt19937& generator);
std::string replaceWithAdjacentKeys(const std::string& text, uint64_t count,
                                    Mt19937& generator);

// count distinct positions below length, drawn one at a time; repeats are
// drawn again.
std::set<size_t> randomDistinctPositions(uint64_t count, size_t length,
                                         Mt19937& generator);

}  // namespace velmora::text

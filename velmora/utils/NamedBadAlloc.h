#pragma once

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

// A std::bad_alloc that says what asked for the memory: callers still catch
// it as one, and Python still sees a MemoryError, with these words.
class NamedBadAlloc : public std::bad_alloc {
 public:
  explicit NamedBadAlloc(std::string message) : _message(std::move(message)) {}
  const char* what() const noexcept override { return _message.c_str(); }

 private:
  std::string _message;
};

// Runs `make`, whose allocations follow sizes a caller chose; running out of
// memory there comes out as "Not enough memory for <what>." followed by what
// a deeper call named, if it did. `what` is built only then.
template <typename Describe, typename Make>
decltype(auto) withMemoryFor(Describe&& what, Make&& make) {
  try {
    return make();
  } catch (const NamedBadAlloc& e) {
    std::string named = "Not enough memory for " + std::string(what());
    // A check inside that already named the same sizes says it all.
    if (std::string(e.what()).rfind(named, 0) == 0) {
      throw;
    }
    throw NamedBadAlloc(named + ": " + e.what());
  } catch (const std::bad_alloc&) {
    throw NamedBadAlloc("Not enough memory for " + std::string(what()) + ".");
  }
}

// Whether `count` items of `bytes_each` bytes fit in this machine's memory
// (true where the memory cannot be told).
bool fitsInMemory(uint64_t count, uint64_t bytes_each);

// Refuses, as a NamedBadAlloc, `count` items of at least `bytes_each` bytes
// when together they pass this machine's memory: a request that size would
// otherwise fill the memory item by item before failing, or never fail.
// `what` is built only then.
void checkFitsInMemory(uint64_t count, uint64_t bytes_each,
                       const std::function<std::string()>& what);

// "<what> of <name>=<value>, <name>=<value>": the sizes a caller gave, as a
// message on running out of memory names them.
std::string sizesText(
    const std::string& what,
    const std::vector<std::pair<std::string, uint64_t>>& sizes);

}  // namespace velmora

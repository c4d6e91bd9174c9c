/*
 * Fills, copies and serialises the eight 256-entry tables that gethash XORs together. The seed
 * alone determines a newly built table, yet both stored forms carry the entries too, so loading
 * never reruns the generator.
 */
#include <velmora/hashing/UniversalHash.h>

#include <velmora/archive/BinaryArchives.h>
#include <random>
#include <stdexcept>
#include <vector>

namespace velmora::hashing {

UniversalHash::UniversalHash(uint32_t seed) : _seed(seed) {
  // The engine's raw outputs are fixed by the standard.
  std::mt19937_64 gen(static_cast<uint64_t>(seed));
  // Draws go table by table, then byte value by byte value; another order would change the hashes
  // of every seed.
  for (auto& table : _table) {
    for (auto& entry : table) {
      entry = gen();
    }
  }
}

UniversalHash::UniversalHash(const ar::Archive& archive) {
  _seed = static_cast<uint32_t>(archive.getAs<uint64_t>("seed"));
  const auto& table = archive.getAs<std::vector<uint64_t>>("table");
  if (table.size() < 8 * 256) {
    throw std::out_of_range("UniversalHash table must hold 2048 entries.");
  }
  for (uint32_t i = 0; i < 8; i++) {
    for (uint32_t b = 0; b < 256; b++) {
      // Rows lie end to end: table 1, byte 5 is entry 261.
      _table[i][b] = table[i * 256 + b];
    }
  }
}

ar::ConstArchivePtr UniversalHash::toArchive() const {
  auto map = ar::Map::make();
  map->set("seed", ar::value<uint64_t>(_seed));
  std::vector<uint64_t> table(&_table[0][0], &_table[0][0] + 8 * 256);
  map->set("table", ar::value(std::move(table)));
  return map;
}

void UniversalHash::save(ar::BinaryOutputArchive& archive) const {
  archive(_seed);
  // Copies the entries as raw host-order bytes, 8 * 256 * 8 = 16384 of them.
  archive.saveBinary(&_table[0][0], sizeof(_table));
}

void UniversalHash::load(ar::BinaryInputArchive& archive) {
  archive(_seed);
  archive.loadBinary(&_table[0][0], sizeof(_table));
}

}  // namespace velmora::hashing

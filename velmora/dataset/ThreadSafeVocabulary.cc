/*
 * Gives strings consecutive uids and translates both ways through a hash map from string to uid
 * and a list indexed by uid, which must stay inverse to each other. Additions go through getUid,
 * which updates the map, the list and an atomic count, in that order. Once the count reaches the
 * maximum, lookups go straight to the map. Construction from a map, and loading, end in
 * checkConsistent, so contents from outside are held to the same rules as those built by getUid.
 */
#include <velmora/dataset/ThreadSafeVocabulary.h>

#include <velmora/archive/BinaryArchives.h>

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

#include <mutex>
#include <stdexcept>

namespace velmora::dataset {

ThreadSafeVocabulary::ThreadSafeVocabulary(
    std::optional<uint32_t> max_vocab_size)
    : _max_vocab_size(max_vocab_size) {
  // Set before reserving, because reserve sizes the buckets from the load factor. With a maximum,
  // the map can then fill up without rehashing.
  _string_to_uid.max_load_factor(1.0);
  reserveForMaximum();
}

// The count is declared ahead of the map in the class, so it is initialized first and reads the
// size before the argument is moved from.
ThreadSafeVocabulary::ThreadSafeVocabulary(
    std::unordered_map<std::string, uint32_t> string_to_uid_map,
    std::optional<uint32_t> max_vocab_size)
    : _count(static_cast<uint32_t>(string_to_uid_map.size())),
      _max_vocab_size(max_vocab_size),
      _string_to_uid(std::move(string_to_uid_map)) {
  const size_t count = _string_to_uid.size();
  if (_max_vocab_size && count > *_max_vocab_size) {
    throw std::invalid_argument(
        "[ThreadSafeVocabulary] Constructed with a vocabulary with more "
        "elements (" +
        std::to_string(count) + ") than max_vocab_size (" +
        std::to_string(*_max_vocab_size) + ")");
  }
  _string_to_uid.max_load_factor(1.0);
  reserveForMaximum();
  _uid_to_string.resize(count);
  for (const auto& [string, uid] : _string_to_uid) {
    // Checked before the write below, since the uid indexes a list of exactly count slots.
    if (uid >= count) {
      throw std::invalid_argument(
          "[ThreadSafeVocabulary] The provided string_to_uid_map contains a "
          "uid out of the valid range. Provided uid: " +
          std::to_string(uid) + " but expected a uid in the range 0 to " +
          std::to_string(count) + " - 1");
    }
    _uid_to_string[uid] = string;
  }
  // Catches shared uids, which pass the range check. With a and b both at uid 0, slot 0 keeps
  // whichever came last and the other string no longer matches it.
  checkConsistent("The provided string_to_uid_map");
}

void ThreadSafeVocabulary::reserveForMaximum() {
  if (_max_vocab_size) {
    _string_to_uid.reserve(*_max_vocab_size);
    _uid_to_string.reserve(*_max_vocab_size);
  }
}

void ThreadSafeVocabulary::checkConsistent(const char* what) const {
  const uint64_t count = _count.load();
  if (_string_to_uid.size() != count || _uid_to_string.size() != count) {
    throw std::invalid_argument(
        std::string("[ThreadSafeVocabulary] ") + what + " holds " +
        std::to_string(_string_to_uid.size()) + " strings and " +
        std::to_string(_uid_to_string.size()) + " uids but a count of " +
        std::to_string(count) + ".");
  }
  if (_max_vocab_size && count > *_max_vocab_size) {
    throw std::invalid_argument(std::string("[ThreadSafeVocabulary] ") + what +
                                " holds " + std::to_string(count) +
                                " strings, more than max_vocab_size (" +
                                std::to_string(*_max_vocab_size) + ").");
  }
  // The sizes already agree, so if every string finds itself in the slot of its uid, no two
  // strings share a uid and no slot is left over.
  for (const auto& [string, uid] : _string_to_uid) {
    if (uid >= count || _uid_to_string[uid] != string) {
      throw std::invalid_argument(std::string("[ThreadSafeVocabulary] ") +
                                  what + " gives uid " + std::to_string(uid) +
                                  " to more than one string or to none.");
    }
  }
}

uint32_t ThreadSafeVocabulary::getUid(const std::string& string) {
  // A full vocabulary changes no more, so it can be read without the critical section. The count
  // is raised after the map and list are updated, so a thread that sees the maximum here also sees
  // the finished entries.
  if (_max_vocab_size && _count.load() == *_max_vocab_size) {
    return getExistingUid(string);
  }
  uint32_t uid;
#pragma omp critical(streaming_string_lookup)
  {
    auto found = _string_to_uid.find(string);
    if (found != _string_to_uid.end()) {
      uid = found->second;
    } else {
      // The next uid is the current size, which keeps uids dense. It must be read inside the
      // critical section, or two threads could give one uid to different strings.
      uid = static_cast<uint32_t>(_string_to_uid.size());
      // Room is tested again because other threads may have filled the vocabulary since the first
      // check.
      if (!_max_vocab_size || uid < *_max_vocab_size) {
        // Waits until every holdAdditions() lock is released, so findUid never meets a map that is
        // being changed. A thread that still held such a lock here would wait for itself.
        std::unique_lock<std::shared_mutex> adding(_additions);
        _string_to_uid.emplace(string, uid);
        _uid_to_string.push_back(string);
        _count.fetch_add(1);
      }
    }
  }
  // Thrown after the critical section, because an exception may not leave an OpenMP critical
  // region. With a maximum of 3 and three strings held, a new string gets uid 3, is not added and
  // ends up here.
  if (_max_vocab_size && uid >= *_max_vocab_size) {
    throw std::invalid_argument("Expected " + std::to_string(*_max_vocab_size) +
                                " unique classes but found new class '" +
                                string + "'.");
  }
  return uid;
}

// Reads the map unguarded, so no string may be added meanwhile; getUid calls it once the
// vocabulary is full.
uint32_t ThreadSafeVocabulary::getExistingUid(const std::string& string) const {
  auto found = _string_to_uid.find(string);
  if (found == _string_to_uid.end()) {
    throw std::invalid_argument("[ThreadSafeVocabulary] Seeing a new string '" +
                                string +
                                "' after seeing max_vocab_size strings.");
  }
  return found->second;
}

std::optional<uint32_t> ThreadSafeVocabulary::findUid(
    const std::string& string) const {
  auto found = _string_to_uid.find(string);
  if (found == _string_to_uid.end()) {
    return std::nullopt;
  }
  return found->second;
}

// While the returned lock lives, a getUid call adding a string waits inside the critical section,
// and further calls that need that section queue behind it.
std::shared_lock<std::shared_mutex> ThreadSafeVocabulary::holdAdditions()
    const {
  return std::shared_lock<std::shared_mutex>(_additions);
}

std::string ThreadSafeVocabulary::getString(uint32_t uid,
                                            const std::string& unseen) const {
  // With a maximum of 10 and 4 strings held, uid 7 returns the unseen text, while uid 10 could
  // never be given out and throws.
  if (_max_vocab_size && uid >= *_max_vocab_size) {
    throw std::invalid_argument(
        "[ThreadSafeVocabulary] getString() is called with an invalid uid '" +
        std::to_string(uid) + "'; uid >= max_vocab_size (" +
        std::to_string(*_max_vocab_size) + ").");
  }
  if (uid < _uid_to_string.size()) {
    return _uid_to_string[uid];
  }
  return unseen;
}

// Stores just the map and the maximum; the constructor used by fromArchive rebuilds the list and
// the count from them.
ar::ConstArchivePtr ThreadSafeVocabulary::toArchive() const {
  auto map = ar::Map::make();
  ar::MapStrU64 string_to_id;
  for (const auto& [string, uid] : _string_to_uid) {
    string_to_id.emplace(string, uid);
  }
  map->set("string_to_id", ar::value(std::move(string_to_id)));
  if (_max_vocab_size) {
    map->set("max_vocab_size", ar::value<uint64_t>(*_max_vocab_size));
  }
  return map;
}

std::shared_ptr<ThreadSafeVocabulary> ThreadSafeVocabulary::fromArchive(
    const ar::Archive& archive) {
  std::unordered_map<std::string, uint32_t> string_to_uid;
  for (const auto& [string, uid] :
       archive.getAs<ar::MapStrU64>("string_to_id")) {
    string_to_uid.emplace(string, static_cast<uint32_t>(uid));
  }
  std::optional<uint32_t> max_vocab_size;
  if (auto stored = archive.getOpt<uint64_t>("max_vocab_size")) {
    max_vocab_size = static_cast<uint32_t>(*stored);
  }
  return std::make_shared<ThreadSafeVocabulary>(std::move(string_to_uid),
                                                max_vocab_size);
}

// The order of map, list, count and maximum is the format that load reads back, so both must
// change together.
void ThreadSafeVocabulary::save(ar::BinaryOutputArchive& archive) const {
  archive(cereal::make_size_tag(static_cast<uint64_t>(_string_to_uid.size())));
  for (const auto& [string, uid] : _string_to_uid) {
    archive(string, uid);
  }
  archive(cereal::make_size_tag(static_cast<uint64_t>(_uid_to_string.size())));
  for (const auto& string : _uid_to_string) {
    archive(string);
  }
  archive(_count.load(), _max_vocab_size);
}

void ThreadSafeVocabulary::load(ar::BinaryInputArchive& archive) {
  // An entry is at least a string's count and its id; a string its count.
  const uint64_t entries = archive.readCount(sizeof(uint64_t) + 4);
  _string_to_uid.clear();
  _string_to_uid.max_load_factor(1.0);
  for (uint64_t i = 0; i < entries; i++) {
    std::string string;
    uint32_t uid = 0;
    archive(string, uid);
    _string_to_uid.emplace(std::move(string), uid);
  }
  const uint64_t length = archive.readCount(sizeof(uint64_t));
  ar::readElements(archive, _uid_to_string, length,
                   [&](std::string& string) { archive(string); });
  uint32_t count = 0;
  archive(count, _max_vocab_size);
  _count.store(count);
  // Comes last because it compares the map and list with the count and maximum, which are read at
  // the end.
  checkConsistent("The loaded vocabulary");
}

}  // namespace velmora::dataset

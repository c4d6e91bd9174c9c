/*
 * Gives checked access to the state that transformations share and converts it to and from two
 * stored forms. The keyed form is built by toArchive and read back by the archive constructor,
 * with null optional parts left out. The binary form streams the members in one fixed order
 * through save and load. In the keyed form a history tracker is split into item lists and
 * timestamp lists, which the two helpers below take apart and pair up again.
 */
#include "State.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/ThreadSafeVocabulary.h>
#include <velmora/utils/QuotedText.h>

#include <cereal/types/deque.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>

#include <stdexcept>
#include <vector>

namespace velmora::data {

// Throws rather than hand out a null pointer, so callers need no check of their own. The reference
// is to the member itself, so a later setMachIndex shows through it.
const State::MachIndexPtr& State::machIndex() const {
  if (!_machIndex) {
    throw std::invalid_argument(
        "Transformation state does not contain MachIndex.");
  }
  return _machIndex;
}

// Uses find because operator[] would insert a null vocabulary for an unknown key, which toArchive
// would then dereference. The result refers to the map's own slot: assigning to it replaces the
// vocabulary for that key.
dataset::ThreadSafeVocabularyPtr& State::getVocab(const std::string& key) {
  auto found = _vocabs.find(key);
  if (found == _vocabs.end()) {
    throw std::invalid_argument("Cannot find vocab for key " + quotedText(key) +
                                ".");
  }
  return found->second;
}

const MachMemoryPtr& State::machMemory() const {
  if (!_machMemory) {
    throw std::invalid_argument(
        "Transformation state does not contain MachMemory.");
  }
  return _machMemory;
}

const automl::GraphInfoPtr& State::graph() const {
  if (!_graph) {
    throw std::invalid_argument(
        "Transformation state does not contain Graph object.");
  }
  return _graph;
}

namespace {

// Stores each history as two parallel lists under the same key. Entries (5, 100) and (7, 160)
// become items [5, 7] and timestamps [100, 160], so position alone ties an item to its time.
ar::ConstArchivePtr trackerToArchive(const ItemHistoryTracker& tracker) {
  auto items = ar::Map::make();
  auto timestamps = ar::Map::make();
  for (const auto& [key, queue] : tracker) {
    std::vector<uint32_t> key_items;
    std::vector<int64_t> key_times;
    for (const auto& entry : queue) {
      key_items.push_back(entry.item);
      key_times.push_back(entry.timestamp);
    }
    items->set(key, ar::value(std::move(key_items)));
    timestamps->set(key, ar::value(std::move(key_times)));
  }
  auto map = ar::Map::make();
  map->set("items", items);
  map->set("timestamps", timestamps);
  return map;
}

ItemHistoryTracker trackerFromArchive(const ar::Archive& archive) {
  const auto& items = archive.get("items")->map();
  const auto& timestamps = archive.get("timestamps")->map();
  ItemHistoryTracker tracker;
  for (const auto& [key, item_list] : items) {
    const auto& key_items = item_list->as<std::vector<uint32_t>>();
    const auto& key_times = timestamps.getAs<std::vector<int64_t>>(key);
    // The loop below indexes both lists by the item count, so a shorter timestamp list would be
    // read past its end.
    if (key_items.size() != key_times.size()) {
      throw std::invalid_argument(
          "Mismatch between item size and timestamp size deserializing "
          "history tracker.");
    }
    // Makes the entry even when the lists are empty, so a key without history survives a round
    // trip.
    auto& queue = tracker[key];
    queue.clear();
    for (size_t i = 0; i < key_items.size(); i++) {
      queue.push_back({key_items[i], key_times[i]});
    }
  }
  return tracker;
}

}  // namespace

ar::ConstArchivePtr State::toArchive() const {
  auto map = ar::Map::make();
  if (_machIndex) {
    map->set("mach_index", _machIndex->toArchive());
  }
  if (_machMemory) {
    map->set("mach_memory", _machMemory->toArchive());
  }
  // Vocabularies and trackers are written even when empty, because the archive constructor reads
  // both keys without asking whether they exist.
  auto vocabs = ar::Map::make();
  for (const auto& [key, vocab] : _vocabs) {
    vocabs->set(key, vocab->toArchive());
  }
  map->set("vocabs", vocabs);
  auto trackers = ar::Map::make();
  for (const auto& [key, tracker] : _itemHistoryTrackers) {
    trackers->set(key, trackerToArchive(tracker));
  }
  map->set("item_history_trackers", trackers);
  if (_graph) {
    map->set("graph", _graph->toArchive());
  }
  return map;
}

// Answers from the archived index alone, without building a State.
std::optional<uint32_t> State::archivedMachRange(const ar::Archive& archive) {
  if (!archive.contains("mach_index")) {
    return std::nullopt;
  }
  return dataset::mach::MachIndex::archivedOutputRange(
      *archive.get("mach_index"));
}

State::State(const ar::Archive& archive) {
  if (archive.contains("mach_index")) {
    _machIndex =
        dataset::mach::MachIndex::fromArchive(*archive.get("mach_index"));
  }
  if (archive.contains("mach_memory")) {
    _machMemory = MachMemory::fromArchive(*archive.get("mach_memory"));
  }
  for (const auto& [key, vocab] : archive.get("vocabs")->map()) {
    _vocabs[key] = dataset::ThreadSafeVocabulary::fromArchive(*vocab);
  }
  for (const auto& [key, tracker] :
       archive.get("item_history_trackers")->map()) {
    _itemHistoryTrackers[key] = trackerFromArchive(*tracker);
  }
  if (archive.contains("graph")) {
    _graph = automl::GraphInfo::fromArchive(*archive.get("graph"));
  }
}

void State::save(ar::BinaryOutputArchive& archive) const {
  // The record has no keys, so this order must stay equal to the one in load.
  archive(_machIndex, _vocabs, _itemHistoryTrackers, _graph);
}

void State::load(ar::BinaryInputArchive& archive) {
  archive(_machIndex, _vocabs, _itemHistoryTrackers, _graph);
  // A stored pointer may be null. The index and graph accessors check for that on use, but
  // toArchive dereferences each vocabulary unchecked, so a null one is refused here.
  for (const auto& [key, vocab] : _vocabs) {
    if (!vocab) {
      throw std::invalid_argument("Saved state holds no vocabulary for key " +
                                  quotedText(key) + ".");
    }
  }
}

}  // namespace velmora::data

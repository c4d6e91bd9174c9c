#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/sampling/MachIndex.h>
#include <velmora/dataset/ThreadSafeVocabulary.h>
#include <velmora/data/transformations/GraphInfo.h>
#include <velmora/data/transformations/MachMemory.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace velmora::data {

struct ItemHistoryEntry {
  uint32_t item;
  int64_t timestamp;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(item, timestamp);
  }
};

// Per tracking key (a user id, say) the items seen, oldest first.
using ItemHistoryTracker =
    std::unordered_map<std::string, std::deque<ItemHistoryEntry>>;

// What transformations learn while data flows through them; owned by whoever
// drives them and passed to every call.
class State {
 public:
  using MachIndexPtr = std::shared_ptr<dataset::mach::MachIndex>;

  State() = default;
  explicit State(MachIndexPtr mach_index) : _machIndex(std::move(mach_index)) {}
  State(MachIndexPtr mach_index, MachMemoryPtr mach_memory)
      : _machIndex(std::move(mach_index)),
        _machMemory(std::move(mach_memory)) {}
  explicit State(automl::GraphInfoPtr graph) : _graph(std::move(graph)) {}
  explicit State(const ar::Archive& archive);

  static std::shared_ptr<State> fromArchive(const ar::Archive& archive) {
    return std::make_shared<State>(archive);
  }
  // The bucket count of the archived MACH index, if the state holds one.
  static std::optional<uint32_t> archivedMachRange(const ar::Archive& archive);

  const MachIndexPtr& machIndex() const;
  void setMachIndex(MachIndexPtr index) { _machIndex = std::move(index); }

  bool containsVocab(const std::string& key) const {
    return _vocabs.count(key) > 0;
  }
  // An existing vocabulary under key stays.
  void addVocab(const std::string& key,
                dataset::ThreadSafeVocabularyPtr vocab) {
    _vocabs.emplace(key, std::move(vocab));
  }
  dataset::ThreadSafeVocabularyPtr& getVocab(const std::string& key);

  const MachMemoryPtr& machMemory() const;
  const automl::GraphInfoPtr& graph() const;

  // Created empty when absent.
  ItemHistoryTracker& getItemHistoryTracker(const std::string& key) {
    return _itemHistoryTrackers[key];
  }
  void clearHistoryTrackers() { _itemHistoryTrackers.clear(); }

  ar::ConstArchivePtr toArchive() const;

  // The older binary record: index, vocabularies, trackers, graph. The MACH
  // memory is not part of it.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  MachIndexPtr _machIndex;
  MachMemoryPtr _machMemory;
  std::unordered_map<std::string, dataset::ThreadSafeVocabularyPtr> _vocabs;
  std::unordered_map<std::string, ItemHistoryTracker> _itemHistoryTrackers;
  automl::GraphInfoPtr _graph;
};

using StatePtr = std::shared_ptr<State>;

}  // namespace velmora::data

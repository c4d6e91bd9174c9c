#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchivesFwd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::dataset {

// Dense uids for strings in the order they are first seen, optionally capped.
// Additions of every vocabulary of the process pass through one named
// critical section; a full capped vocabulary is read without locking.
class ThreadSafeVocabulary {
 public:
  explicit ThreadSafeVocabulary(
      std::optional<uint32_t> max_vocab_size = std::nullopt);
  // Refuses a map that is not a bijection onto 0 .. size - 1 or that holds
  // more strings than the maximum.
  ThreadSafeVocabulary(
      std::unordered_map<std::string, uint32_t> string_to_uid_map,
      std::optional<uint32_t> max_vocab_size);

  // The uid of the string, adding it when it is new and there is room.
  uint32_t getUid(const std::string& string);
  // The uid of a string already held; takes no lock.
  uint32_t getExistingUid(const std::string& string) const;

  // For lookups spread over threads that must add new strings in an order
  // of their own rather than in whatever order the threads reach them: the
  // uid of a string already held, or none, adding nothing. Many threads may
  // call it at once while one of them keeps a `holdAdditions()` lock; the
  // holder must release it before it calls getUid.
  std::optional<uint32_t> findUid(const std::string& string) const;
  std::shared_lock<std::shared_mutex> holdAdditions() const;
  // The string of a uid, or `unseen` for a uid not given out yet; must not
  // run while strings are being added.
  std::string getString(uint32_t uid,
                        const std::string& unseen = "[UNSEEN CLASS]") const;

  uint32_t size() const { return _count.load(); }
  std::optional<uint32_t> maxSize() const { return _max_vocab_size; }

  ar::ConstArchivePtr toArchive() const;
  static std::shared_ptr<ThreadSafeVocabulary> fromArchive(
      const ar::Archive& archive);

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  void reserveForMaximum();
  // Throws unless the map and the list are inverse over 0 .. count - 1 and
  // the count respects the maximum.
  void checkConsistent(const char* what) const;

  std::atomic<uint32_t> _count{0};
  std::optional<uint32_t> _max_vocab_size;
  std::unordered_map<std::string, uint32_t> _string_to_uid;
  std::vector<std::string> _uid_to_string;
  // Taken shared by holdAdditions() and exclusively to add a string.
  mutable std::shared_mutex _additions;
};

using ThreadSafeVocabularyPtr = std::shared_ptr<ThreadSafeVocabulary>;

}  // namespace velmora::dataset

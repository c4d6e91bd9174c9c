#pragma once

// The draws both balancing-sample stores make: selection sampling over a
// list, and a balanced draw in which every document gives n / D samples and
// n mod D distinct documents one more. Also the byte layout both stores
// share, and the checks they apply to data they did not build themselves.

#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/transformations/MachMemory.h>
#include <velmora/utils/Random.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::automl {

// Uniform in [0, bound), bound >= 1; one below needs no draw.
uint64_t drawBelow(Mt19937& rng, uint64_t bound);

// k of n positions in one pass, in order (selection sampling).
std::vector<size_t> choosePositions(Mt19937& rng, size_t n, size_t k);

// Replacing a sample needs a slot, so a cap of 0 is refused.
void refuseZeroCap(uint64_t max_samples_per_doc);

// What adding keeps true and a draw relies on: a cap of at least 1, at least
// one sample per document, and an id set that is exactly the documents.
// Only damaged or hand-made saved data can break it.
template <typename Sample>
void checkStoreContents(
    uint64_t max_samples_per_doc,
    const std::unordered_map<uint32_t, std::vector<Sample>>& samples,
    const std::unordered_set<uint32_t>& doc_ids) {
  refuseZeroCap(max_samples_per_doc);
  for (const auto& [id, list] : samples) {
    if (list.empty()) {
      throw std::invalid_argument("Invalid balancing samples: document " +
                                  std::to_string(id) + " holds no sample.");
    }
  }
  bool same = doc_ids.size() == samples.size();
  for (auto it = doc_ids.begin(); same && it != doc_ids.end(); ++it) {
    same = samples.count(*it) != 0;
  }
  if (!same) {
    throw std::invalid_argument(
        "Invalid balancing samples: the document ids differ from the "
        "documents that hold samples.");
  }
}

// The documents' byte layout: a count, then per document its id, its sample
// count and each sample as each(sample) writes or reads it. Reading fills an
// empty map, keeps the first list of an id met again, and bounds every count
// by the bytes left, a sample taking at least min_sample_bytes.
template <class Archive, typename Sample, typename Each>
void serializeDocuments(
    Archive& archive,
    std::unordered_map<uint32_t, std::vector<Sample>>& documents,
    uint64_t min_sample_bytes, Each&& each) {
  if constexpr (!ar::kIsInputArchive<Archive>) {
    archive(cereal::make_size_tag(
        static_cast<cereal::size_type>(documents.size())));
    for (auto& [id, list] : documents) {
      archive(id, cereal::make_size_tag(
                      static_cast<cereal::size_type>(list.size())));
      for (auto& sample : list) each(sample);
    }
  } else {
    const uint64_t num_docs =
        archive.readCount(sizeof(uint32_t) + sizeof(uint64_t));
    documents.reserve(num_docs);
    for (uint64_t d = 0; d < num_docs; d++) {
      uint32_t id = 0;
      archive(id);
      const uint64_t num_samples = archive.readCount(min_sample_bytes);
      std::vector<Sample> list;
      ar::readElements(archive, list, num_samples, each);
      documents.emplace(id, std::move(list));
    }
  }
}

// The id set's byte layout: a count, then the ids. Reading fills an empty
// set.
template <class Archive>
void serializeDocIds(Archive& archive, std::unordered_set<uint32_t>& ids) {
  if constexpr (!ar::kIsInputArchive<Archive>) {
    archive(cereal::make_size_tag(static_cast<cereal::size_type>(ids.size())));
    for (uint32_t id : ids) archive(id);
  } else {
    const uint64_t num_ids = archive.readCount(sizeof(uint32_t));
    for (uint64_t i = 0; i < num_ids; i++) {
      uint32_t id = 0;
      archive(id);
      ids.insert(id);
    }
  }
}

// Calls take(id, sample) n times; throws when there is nothing to draw from.
template <typename Sample, typename Take>
void drawBalanced(
    Mt19937& rng,
    const std::unordered_map<uint32_t, std::vector<Sample>>& samples,
    const std::unordered_set<uint32_t>& doc_ids, uint64_t n, Take&& take) {
  if (n == 0) return;
  if (samples.empty()) {
    throw std::runtime_error(data::MachMemory::noBalancingSamples());
  }
  auto one = [&](const std::vector<Sample>& list) -> const Sample& {
    return list.at(choosePositions(rng, list.size(), 1).at(0));
  };
  const uint64_t per_doc = n / samples.size();
  for (uint64_t pass = 0; pass < per_doc; pass++) {
    for (const auto& [id, list] : samples) take(id, one(list));
  }
  std::vector<uint32_t> ids(doc_ids.begin(), doc_ids.end());
  for (size_t position :
       choosePositions(rng, ids.size(), n - per_doc * samples.size())) {
    uint32_t id = ids[position];
    take(id, one(samples.at(id)));
  }
}

}  // namespace velmora::automl

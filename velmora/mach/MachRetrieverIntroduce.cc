// Introducing documents without training: each new id takes buckets that the
// model already predicts for its text, optionally mixed with random buckets
// and steered towards lightly filled ones. Erasing lives in MachRetriever.cc.

#include <velmora/mach/MachRetriever.h>

#include <velmora/automl/ovex/MachModelOps.h>
#include <velmora/core/sampling/MachIndexInsertions.h>
#include <velmora/data/transformations/ColdStartTextAugmentation.h>
#include <velmora/data/transformations/StringConcat.h>
#include <velmora/utils/Random.h>
#include <velmora/utils/RowArithmetic.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace velmora::mach {

namespace {

void checkSamplingSettings(uint32_t count, uint32_t hashes, uint32_t buckets,
                           uint32_t n_random_hashes) {
  if (count < hashes) {
    throw std::invalid_argument(
        "Sampling from fewer buckets than n_hashes is not supported. If "
        "you'd like to introduce using fewer hashes, please reset the number "
        "of hashes for the index.");
  }
  if (buckets < count) {
    throw std::invalid_argument(
        "Cannot sample more buckets than there are in the index.");
  }
  if (n_random_hashes > hashes) {
    throw std::invalid_argument(
        "n_random_hashes cannot be greater than num hashes.");
  }
}

// Greater count first, then greater score, then the smaller bucket, so the
// choice repeats whatever order the candidates were met in.
bool plainBefore(const BucketCandidate& a, const BucketCandidate& b) {
  if (a.count != b.count) {
    return a.count > b.count;
  }
  if (a.score != b.score) {
    return a.score > b.score;
  }
  return a.bucket < b.bucket;
}

// A candidate with its place in the balancing order: buckets below the
// load threshold rank 0, the others 1 + their fill; equal ranks fall back to
// the plain order.
struct Ranked {
  uint64_t rank;
  BucketCandidate candidate;
};

bool rankedBefore(const Ranked& a, const Ranked& b) {
  if (a.rank != b.rank) {
    return a.rank < b.rank;
  }
  return plainBefore(a.candidate, b.candidate);
}

// The first `take` of candidates 0 .. n-1 in the ranked order (total),
// best first: what a partial sort would leave in front, from one pass that
// keeps the best in a heap and compares each newcomer with the worst kept.
// rank_of(b) is bucket b's rank.
template <typename RankOf>
void firstRanked(const BucketCandidate* candidates, size_t n, size_t take,
                 RankOf&& rank_of, std::vector<Ranked>& best) {
  best.clear();
  if (take == 0) {
    return;
  }
  size_t i = 0;
  for (; i < n && best.size() < take; i++) {
    best.push_back({rank_of(candidates[i].bucket), candidates[i]});
    std::push_heap(best.begin(), best.end(), rankedBefore);
  }
  Ranked worst = best.front();
  for (; i < n; i++) {
    const BucketCandidate& candidate = candidates[i];
    const uint64_t rank = rank_of(candidate.bucket);
    if (rank > worst.rank ||
        (rank == worst.rank && !plainBefore(candidate, worst.candidate))) {
      continue;
    }
    std::pop_heap(best.begin(), best.end(), rankedBefore);
    best.back() = {rank, candidate};
    std::push_heap(best.begin(), best.end(), rankedBefore);
    worst = best.front();
  }
  std::sort_heap(best.begin(), best.end(), rankedBefore);
}

// One document's buckets from its first n candidates: the first H - r of
// them, in the balancing order when `balance` is set (they are then the
// `count` best in the plain order), else in the plain order; then r random
// buckets drawn from `generator`. `size(b)` is how many ids bucket b holds.
template <typename SizeOf>
std::vector<uint32_t> chooseBuckets(
    const std::vector<BucketCandidate>& candidates, size_t n, bool balance,
    uint32_t hashes, uint32_t buckets, uint64_t load_threshold,
    uint32_t n_random_hashes, bool load_balancing, bool sort_random_hashes,
    Mt19937& generator, SizeOf&& size) {
  const uint32_t random = sort_random_hashes ? 0 : n_random_hashes;
  const size_t take = std::min<size_t>(hashes - random, n);
  thread_local std::vector<Ranked> kept;
  // With balancing, buckets below the threshold come first, among
  // themselves in the plain order, then the others by fill, equal fills in
  // the plain order; without load balancing every bucket goes by its fill.
  firstRanked(
      candidates.data(), n, take,
      [&](uint32_t bucket) -> uint64_t {
        if (!balance) {
          return 0;
        }
        const uint64_t filled = size(bucket);
        return load_balancing && filled < load_threshold ? 0 : filled + 1;
      },
      kept);

  std::vector<uint32_t> chosen;
  chosen.reserve(hashes);
  for (const Ranked& ranked : kept) {
    chosen.push_back(ranked.candidate.bucket);
  }
  for (uint32_t i = 0; i < random; i++) {
    uint32_t bucket = uniformInt(generator, 0, buckets - 1);
    while (load_balancing && size(bucket) >= load_threshold) {
      bucket = uniformInt(generator, 0, buckets - 1);
    }
    chosen.push_back(bucket);
  }
  return chosen;
}

}  // namespace

uint64_t MachRetriever::loadThreshold(uint64_t buckets, uint64_t hashes,
                                      uint64_t entities, uint64_t new_ids) {
  if (buckets == 0) {
    return 0;
  }
  // 64 bits: in 32 the product wraps, and a load-balanced draw could then
  // find no bucket below the threshold.
  return (buckets + hashes * (entities + new_ids) - 1) / buckets;
}

void MachRetriever::checkDuplicateIds(const data::ColumnMap& chunk) const {
  auto ids = chunk.getValueColumn<uint32_t>(_id_column);
  const auto& mach_index = *index();
  std::unordered_set<uint32_t> seen;
  for (size_t i = 0; i < ids->numRows(); i++) {
    uint32_t id = ids->value(i);
    if (!seen.insert(id).second || mach_index.contains(id)) {
      throw std::invalid_argument("Found duplicate ID " + std::to_string(id));
    }
  }
}

std::vector<std::pair<uint32_t, GatheredScores::mapped_type>>
MachRetriever::collectBucketScores(const tovel::Tensor& output,
                                   const std::vector<uint32_t>& ids,
                                   std::optional<uint32_t> k) {
  // Each row's pairs in its own slot, then gathered in row order.
  GatheredScores::mapped_type pairs(ids.size());
  automl::ovex::mach::forEachRow(
      ids.size(), /* serial_small= */ true, [&](size_t r) {
        const TovelVector& row = output.getVector(r);
        pairs[r] = k ? row.topKNeuronsSorted(*k) : row.activationIdPairs();
      });
  std::vector<std::pair<uint32_t, GatheredScores::mapped_type>> gathered;
  std::unordered_map<uint32_t, size_t> position;
  for (size_t r = 0; r < ids.size(); r++) {
    auto [entry, fresh] = position.try_emplace(ids[r], gathered.size());
    if (fresh) {
      gathered.emplace_back(ids[r], GatheredScores::mapped_type{});
    }
    gathered[entry->second].second.push_back(std::move(pairs[r]));
  }
  return gathered;
}

std::vector<uint32_t> MachRetriever::sampleBuckets(
    const GatheredScores::mapped_type& rows, uint32_t count,
    uint64_t load_threshold, uint32_t n_random_hashes, bool load_balancing,
    bool sort_random_hashes) const {
  const auto& mach_index = *index();
  const uint32_t hashes = mach_index.numHashes();
  const uint32_t buckets = mach_index.outputRange();
  checkSamplingSettings(count, hashes, buckets, n_random_hashes);

  // Candidates in the order first met. `slot` finds a bucket's record; it
  // is kept per thread and handed back cleared, as every bucket may compete.
  thread_local std::vector<uint32_t> slot;
  constexpr uint32_t kNone = UINT32_MAX;
  if (slot.size() < buckets) {
    slot.assign(buckets, kNone);
  }
  std::vector<BucketCandidate> candidates;
  struct Clear {
    std::vector<BucketCandidate>* candidates;
    void now() {
      if (candidates) {
        for (const auto& candidate : *candidates) {
          slot[candidate.bucket] = kNone;
        }
        candidates = nullptr;
      }
    }
    ~Clear() { now(); }
  } clear{&candidates};
  auto add = [&](uint32_t bucket, uint32_t hits, float score) {
    if (bucket >= buckets) {
      mach_index.verifyHash(bucket);
    }
    uint32_t& at = slot[bucket];
    if (at == kNone) {
      at = static_cast<uint32_t>(candidates.size());
      candidates.push_back({bucket, hits, score});
    } else {
      candidates[at].count += hits;
      candidates[at].score += score;
    }
  };
  for (const auto& row : rows) {
    for (const auto& [activation, bucket] : row) {
      add(bucket, 1, activation);
    }
  }

  Mt19937 generator(randomEngineDraw());
  if (n_random_hashes > 0 && sort_random_hashes) {
    for (uint32_t i = 0; i < n_random_hashes; i++) {
      add(uniformInt(generator, 0, buckets - 1), 1, 0.0f);
    }
  }

  clear.now();

  // Only the first `count` records in the plain order compete, and only the
  // first H - r of them are kept. Both orders are total, so selecting the
  // competitors and then the kept records gives what sorting would.
  size_t compete = candidates.size();
  if (count > hashes && count < compete) {
    std::nth_element(candidates.begin(), candidates.begin() + count,
                     candidates.end(), plainBefore);
    compete = count;
  }
  return chooseBuckets(candidates, compete, count > hashes, hashes, buckets,
                       load_threshold, n_random_hashes, load_balancing,
                       sort_random_hashes, generator, [&](uint32_t bucket) {
                         return mach_index.entitiesInBucket(bucket).size();
                       });
}

void MachRetriever::introduce(const data::ColumnMapIteratorPtr& data,
                              const std::vector<std::string>& strong_cols,
                              const std::vector<std::string>& weak_cols,
                              bool text_augmentation,
                              std::optional<uint32_t> n_buckets_to_sample,
                              uint32_t n_random_hashes, bool load_balancing,
                              bool sort_random_hashes) {
  // A count given is held to its range also where load balancing votes
  // over every bucket, so a call refused without it is refused with it.
  if (n_buckets_to_sample) {
    const auto& mach_index = *index();
    checkSamplingSettings(*n_buckets_to_sample, mach_index.numHashes(),
                          mach_index.outputRange(), n_random_hashes);
  }
  // A chunk refused after others went in takes theirs out again: the call
  // introduces all of its documents or none.
  dataset::mach::MachIndexInsertions insertions(*index());
  bool any_chunk = false;
  while (auto chunk = data->next()) {
    introduceBatch(std::move(*chunk), strong_cols, weak_cols, text_augmentation,
                   n_buckets_to_sample, n_random_hashes, load_balancing,
                   sort_random_hashes, insertions);
    any_chunk = true;
  }
  insertions.commit();
  if (any_chunk) {
    updateSamplingStrategy();
  }
}

void MachRetriever::introduceBatch(
    data::ColumnMap chunk, const std::vector<std::string>& strong_cols,
    const std::vector<std::string>& weak_cols, bool text_augmentation,
    std::optional<uint32_t> n_buckets_to_sample, uint32_t n_random_hashes,
    bool load_balancing, bool sort_random_hashes,
    dataset::mach::MachIndexInsertions& insertions) {
  checkDuplicateIds(chunk);
  auto documents = chunk.getValueColumn<uint32_t>(_id_column);

  data::TransformationPtr text;
  if (text_augmentation) {
    text = std::make_shared<data::ColdStartTextAugmentation>(
        strong_cols, weak_cols, _text_column, data::TextAugmentationConfig{},
        randomEngineDraw());
  } else {
    std::vector<std::string> columns = weak_cols;
    columns.insert(columns.end(), strong_cols.begin(), strong_cols.end());
    text = std::make_shared<data::StringConcat>(columns, _text_column, "");
  }
  chunk = text->apply(std::move(chunk), *_state);
  chunk = _text_transform->apply(std::move(chunk), *_state);

  const auto& mach_index = index();
  const uint32_t hashes = mach_index->numHashes();
  const uint32_t buckets = mach_index->outputRange();
  uint32_t count = load_balancing ? buckets
                                  : n_buckets_to_sample.value_or(hashes);
  std::optional<uint32_t> k;
  if (!load_balancing) {
    k = count;
  }

  // Each document's rows, documents in the order they first appear.
  auto row_ids = chunk.getValueColumn<uint32_t>(_id_column);
  std::vector<uint32_t> order;
  std::unordered_map<uint32_t, std::vector<size_t>> rows_of;
  for (size_t r = 0; r < row_ids->numRows(); r++) {
    auto& rows = rows_of[row_ids->value(r)];
    if (rows.empty()) {
      order.push_back(row_ids->value(r));
    }
    rows.push_back(r);
  }
  if (documents->numRows() == 0) {
    return;
  }
  // Everything that can refuse the chunk is checked before any id enters.
  // A chunk whose documents all lack text is refused like one where only
  // some do, not passed over.
  checkSamplingSettings(count, hashes, buckets, n_random_hashes);
  for (size_t i = 0; i < documents->numRows(); i++) {
    if (!rows_of.count(documents->value(i))) {
      throw std::invalid_argument("Document " +
                                  std::to_string(documents->value(i)) +
                                  " has no text to introduce.");
    }
  }
  uint64_t threshold = loadThreshold(buckets, hashes,
                                     mach_index->numEntities(), order.size());

  auto inputs = chunk.selectColumns({kInputIndices, kInputValues});
  for (size_t first = 0; first < order.size();) {
    std::vector<size_t> rows;
    std::vector<uint32_t> ids;
    size_t last = first;
    while (last < order.size() &&
           (rows.empty() || rows.size() + rows_of[order[last]].size() <=
                                kRowsPerPass)) {
      for (size_t r : rows_of[order[last]]) {
        rows.push_back(r);
        ids.push_back(order[last]);
      }
      last++;
    }
    auto output = forwardRows(inputs, rows, /* sparse_inference= */ false);
    if (k) {
      for (auto& [id, entry] : collectBucketScores(*output, ids, k)) {
        insertions.insert(
            id, sampleBuckets(entry, count, threshold, n_random_hashes,
                              load_balancing, sort_random_hashes));
      }
    } else {
      insertOverAllBuckets(insertions, *output, order, first, last, rows_of,
                           threshold, n_random_hashes, load_balancing,
                           sort_random_hashes);
    }
    first = last;
  }
}

// Every bucket is a candidate of every row: a document's candidates are its
// rows summed bucket by bucket, in row order as the tally of sampleBuckets
// adds them, each counted once per row. The sums go into the pass's output,
// each document's into its first row.
void MachRetriever::insertOverAllBuckets(
    dataset::mach::MachIndexInsertions& insertions, tovel::Tensor& output,
    const std::vector<uint32_t>& order, size_t first, size_t last,
    const std::unordered_map<uint32_t, std::vector<size_t>>& rows_of,
    uint64_t threshold, uint32_t n_random_hashes, bool load_balancing,
    bool sort_random_hashes) {
  auto& mach_index = *index();
  const uint32_t hashes = mach_index.numHashes();
  const uint32_t buckets = mach_index.outputRange();
  // Output row of each document's first row.
  std::vector<size_t> start(last - first + 1, 0);
  for (size_t d = first; d < last; d++) {
    start[d - first + 1] = start[d - first] + rows_of.at(order[d]).size();
  }
  automl::ovex::mach::forEachRow(
      last - first, /* serial_small= */ true, [&](size_t d) {
        float* sum = output.getVector(start[d]).activations;
        for (size_t r = start[d] + 1; r < start[d + 1]; r++) {
          addScaledRow(sum, output.getVector(r).activations, 1.0f, buckets);
        }
      });

  // Fills as the index has them, kept up to date as the pass inserts.
  std::vector<uint32_t> filled(buckets);
  for (uint32_t b = 0; b < buckets; b++) {
    filled[b] = static_cast<uint32_t>(mach_index.entitiesInBucket(b).size());
  }
  std::vector<BucketCandidate> candidates(buckets);
  for (size_t d = first; d < last; d++) {
    Mt19937 generator(randomEngineDraw());
    const float* sum = output.getVector(start[d - first]).activations;
    const auto rows = static_cast<uint32_t>(start[d - first + 1] -
                                            start[d - first]);
    for (uint32_t b = 0; b < buckets; b++) {
      candidates[b] = {b, rows, sum[b]};
    }
    if (n_random_hashes > 0 && sort_random_hashes) {
      for (uint32_t i = 0; i < n_random_hashes; i++) {
        candidates[uniformInt(generator, 0, buckets - 1)].count++;
      }
    }
    auto chosen = chooseBuckets(
        candidates, buckets, buckets > hashes, hashes, buckets, threshold,
        n_random_hashes, load_balancing, sort_random_hashes, generator,
        [&](uint32_t bucket) { return filled[bucket]; });
    insertions.insert(order[d], chosen);
    for (uint32_t bucket : chosen) {
      filled[bucket] =
          static_cast<uint32_t>(mach_index.entitiesInBucket(bucket).size());
    }
  }
}

void MachRetriever::updateSamplingStrategy() {
  automl::ovex::mach::updateSamplingStrategy(_model, index(),
                                             _mach_sampling_threshold);
}

}  // namespace velmora::mach

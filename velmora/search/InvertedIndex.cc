#include <velmora/search/InvertedIndex.h>

#include <velmora/text/PorterStemmer.h>
#include <velmora/text/StringManipulation.h>
#include <velmora/utils/FmaClones.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/FloatText.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace velmora::search {

namespace {

float idfOf(uint64_t num_docs, uint64_t doc_freq) {
  float numerator = static_cast<float>(
      static_cast<double>(num_docs - doc_freq) + 0.5);
  float denominator = static_cast<float>(static_cast<double>(doc_freq) + 0.5);
  float ratio = numerator / denominator;
  return static_cast<float>(std::log(1.0 + static_cast<double>(ratio)));
}

// Whether score a ranks strictly above score b; NaN ranks below every
// number.
bool scoresAbove(float a, float b) {
  if (std::isnan(b)) {
    return !std::isnan(a);
  }
  return a > b;
}

// The k best of the entries offered, best first; holds at most k + 1.
class TopK {
 public:
  // What decides among equal scores, on admission, on eviction and in the
  // result's order.
  enum class Ties {
    // The smaller id: for entries offered in an order that carries no
    // meaning (a hash map's), so that answers do not depend on it.
    kSmallerId,
    // The earlier offer: the caller's order.
    kFirstOffered,
  };

  TopK(uint32_t k, size_t max_candidates, Ties ties)
      : _k(k), _ties(ties) {
    _heap.reserve(std::min<size_t>(k, max_candidates) + 1);
  }

  // Most candidates fall below the heap's front, its worst entry; this
  // tells so without their ids. A later offer never beats an equal score
  // held.
  bool rejects(float score) const {
    if (_heap.size() < _k) {
      return false;
    }
    if (_k == 0) {
      return true;
    }
    float lowest = _heap.front().score;
    return _ties == Ties::kFirstOffered ? !scoresAbove(score, lowest)
                                        : scoresAbove(lowest, score);
  }

  void offer(InvertedIndex::DocId id, float score) {
    const uint64_t rank = _ties == Ties::kFirstOffered ? _offers++ : id;
    if (rejects(score)) {
      return;
    }
    Entry entry{score, rank, id};
    if (_heap.size() < _k || better(entry, _heap.front())) {
      _heap.push_back(entry);
      std::push_heap(_heap.begin(), _heap.end(), better);
      if (_heap.size() > _k) {
        std::pop_heap(_heap.begin(), _heap.end(), better);
        _heap.pop_back();
      }
    }
  }

  InvertedIndex::Results finish() {
    std::sort_heap(_heap.begin(), _heap.end(), better);
    InvertedIndex::Results results;
    results.reserve(_heap.size());
    for (const Entry& entry : _heap) {
      results.emplace_back(entry.id, entry.score);
    }
    return results;
  }

 private:
  struct Entry {
    float score;
    uint64_t tie_rank;  // the id, or the offer's sequence number
    InvertedIndex::DocId id;
  };

  // Score descending, then tie rank ascending; a NaN score ranks below every
  // number, so the order is total and heap operations stay well defined.
  static bool better(const Entry& a, const Entry& b) {
    if (scoresAbove(a.score, b.score)) {
      return true;
    }
    if (scoresAbove(b.score, a.score)) {
      return false;
    }
    return a.tie_rank < b.tie_rank;
  }

  size_t _k;
  Ties _ties;
  uint64_t _offers = 0;
  std::vector<Entry> _heap;
};

}  // namespace

void InvertedIndex::checkSettings(uint64_t max_docs_to_score,
                                  float idf_cutoff_frac, float k1, float b) {
  // With no document scored, every query answers nothing.
  if (max_docs_to_score == 0) {
    throw std::invalid_argument(
        "max_docs_to_score must be at least 1, got 0.");
  }
  // A share of 0 or less drops every token once the cutoff is on, and so
  // does NaN; past 1 it is no share of the documents.
  if (!(idf_cutoff_frac > 0.0f && idf_cutoff_frac <= 1.0f)) {
    throw std::invalid_argument(
        "idf_cutoff_frac must be a number above 0 and at most 1, got " +
        floatText(idf_cutoff_frac) + ".");
  }
  if (!std::isfinite(k1) || k1 < 0.0f) {
    throw std::invalid_argument(
        "k1 must be a finite number of at least 0, got " +
        floatText(k1) + ".");
  }
  // b weighs the document's length against 1 in its normaliser: past 1 a
  // long document's normaliser turns negative, and so do its scores.
  if (!(b >= 0.0f && b <= 1.0f)) {
    throw std::invalid_argument(
        "b must be a finite number of at least 0 and at most 1, got " +
        floatText(b) + ".");
  }
}

// The scores of one query, keyed by document slot. When the query may touch
// a large share of the index the scores sit in an array over all slots,
// which the slot-ordered posting lists walk nearly in sequence; otherwise in
// an open-addressing table sized from the query's postings and the scoring
// cap. Either way the memory follows the query's work, not the index alone.
// One per thread, reused across queries: between queries everything is
// empty, and only the entries a query filled are visited and cleared.
class InvertedIndex::ScoreTable {
 public:
  static ScoreTable& forThisThread() {
    static thread_local ScoreTable table;
    return table;
  }

  // bound: most documents the query can score; num_slots: the index's slots.
  void reset(uint64_t bound, uint64_t num_slots) {
    clear();
    _dense = num_slots <= 8 * bound;
    size_t capacity = num_slots;
    if (!_dense) {
      capacity = 16;
      unsigned bits = 4;
      while (capacity < 2 * bound) {
        capacity *= 2;
        bits++;
      }
      _mask = capacity - 1;
      _shift = bits < 32 ? 32 - bits : 0;
    }
    if (_entries.size() < capacity) {
      _entries.assign(capacity, Entry{0, 0.0f});
    }
  }

  float* find(uint32_t slot) {
    if (_dense) {
      Entry& entry = _entries[slot];
      return entry.key != 0 ? &entry.score : nullptr;
    }
    uint32_t key = slot + 1;
    for (size_t i = position(key);; i = (i + 1) & _mask) {
      if (_entries[i].key == key) {
        return &_entries[i].score;
      }
      if (_entries[i].key == 0) {
        return nullptr;
      }
    }
  }

  float* findOrInsert(uint32_t slot) {
    uint32_t key = slot + 1;
    if (_dense) {
      Entry& entry = _entries[slot];
      if (entry.key == 0) {
        entry.key = key;
        _filled.push_back(slot);
      }
      return &entry.score;
    }
    for (size_t i = position(key);; i = (i + 1) & _mask) {
      if (_entries[i].key == key) {
        return &_entries[i].score;
      }
      if (_entries[i].key == 0) {
        _entries[i].key = key;
        _filled.push_back(i);
        return &_entries[i].score;
      }
    }
  }

  uint64_t size() const { return _filled.size(); }

  // Adds one token's BM25 term to every document of its postings that holds
  // a score or, while fewer than `cap` do, gains one.
  VELMORA_FMA_CLONES void addPostings(const std::vector<Posting>& postings,
                                      float weight, float k1,
                                      const float* norms, uint64_t cap) {
    for (const Posting& posting : postings) {
      float* score =
          size() < cap ? findOrInsert(posting.slot) : find(posting.slot);
      if (score == nullptr) {
        continue;
      }
      float tf = static_cast<float>(posting.count);
      *score += (weight * tf) / std::fma(norms[posting.slot], k1, tf);
    }
  }

  // Hands every score to f, in the order the entries were filled, and
  // empties the table on the way.
  template <typename F>
  void drain(F&& f) {
    for (size_t position : _filled) {
      Entry& entry = _entries[position];
      f(entry.key - 1, entry.score);
      entry = Entry{0, 0.0f};
    }
    _filled.clear();
    clear();
  }

  // Empties the filled entries; arrays grown for one very large query are
  // not kept for the next.
  void clear() {
    for (size_t position : _filled) {
      _entries[position] = Entry{0, 0.0f};
    }
    _filled.clear();
    if (_entries.size() > (size_t{1} << 22)) {
      _entries = std::vector<Entry>();
      _filled = std::vector<size_t>();
    }
  }

 private:
  struct Entry {
    uint32_t key;  // slot + 1; 0 marks an empty entry
    float score;
  };

  size_t position(uint32_t key) const {
    return static_cast<size_t>((key * 0x9E3779B1u) >> _shift) & _mask;
  }

  std::vector<Entry> _entries;
  std::vector<size_t> _filled;  // positions in _entries
  bool _dense = false;
  size_t _mask = 0;
  unsigned _shift = 0;
};

InvertedIndex::InvertedIndex(uint64_t max_docs_to_score, float idf_cutoff_frac,
                             float k1, float b, bool stem, bool lowercase)
    : _max_docs_to_score(max_docs_to_score),
      _idf_cutoff_frac(idf_cutoff_frac),
      _k1(k1),
      _b(b),
      _stem(stem),
      _lowercase(lowercase) {
  checkSettings(max_docs_to_score, idf_cutoff_frac, k1, b);
}

std::vector<std::string> InvertedIndex::tokenizeText(std::string text) const {
  // Lowercasing before the split changes nothing the split sees.
  bool lower_bytes = !_stem && _lowercase;
  for (char& c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (text::isAsciiPunctuation(byte)) {
      c = ' ';
    } else if (lower_bytes && byte >= 'A' && byte <= 'Z') {
      c = static_cast<char>(byte - 'A' + 'a');
    }
  }
  auto words = text::splitOnWhitespace(text);
  if (_stem) {
    return text::porter_stemmer::stem(words, _lowercase);
  }
  return words;
}

std::vector<InvertedIndex::TextCounts> InvertedIndex::countTokens(
    const std::vector<std::string>& texts) const {
  std::vector<TextCounts> result(texts.size());
  parallelForEach(texts.size(), /* serial_small= */ false, [&](size_t i) {
    auto tokens = tokenizeText(texts[i]);
    std::sort(tokens.begin(), tokens.end());
    TextCounts& out = result[i];
    out.length = tokens.size();
    for (auto& token : tokens) {
      if (!out.counts.empty() && out.counts.back().first == token) {
        out.counts.back().second++;
      } else {
        out.counts.emplace_back(std::move(token), 1);
      }
    }
  });
  return result;
}

namespace {
// Slot + 1 must fit the score table's 32-bit keys.
constexpr size_t kMaxSlots = std::numeric_limits<uint32_t>::max() - 1;
}  // namespace

uint32_t InvertedIndex::addDocument(DocId id, uint64_t length) {
  uint32_t slot;
  if (!_free_slots.empty()) {
    slot = _free_slots.back();
    _free_slots.pop_back();
    _slot_ids[slot] = id;
    _slot_lengths[slot] = length;
  } else {
    if (_slot_ids.size() >= kMaxSlots) {
      throw std::length_error("InvertedIndex cannot hold more documents.");
    }
    slot = static_cast<uint32_t>(_slot_ids.size());
    _slot_ids.push_back(id);
    _slot_lengths.push_back(length);
  }
  _id_to_slot.emplace(id, slot);
  _sum_doc_lens += length;
  return slot;
}

void InvertedIndex::index(const std::vector<DocId>& ids,
                          const std::vector<std::string>& docs) {
  if (ids.size() != docs.size()) {
    throw std::invalid_argument(
        "Number of ids must match the number of docs in index.");
  }
  // Every id is checked, against the index and against the ids before it in
  // the call, before any document enters: a refused call changes nothing.
  {
    std::unordered_set<DocId> seen;
    seen.reserve(ids.size());
    for (DocId id : ids) {
      if (_id_to_slot.count(id) || !seen.insert(id).second) {
        throw std::runtime_error("Document with id " + std::to_string(id) +
                                 " is already in InvertedIndex.");
      }
    }
  }
  if (ids.size() > _free_slots.size() &&
      ids.size() - _free_slots.size() >
          kMaxSlots - std::min<size_t>(_slot_ids.size(), kMaxSlots)) {
    throw std::length_error("InvertedIndex cannot hold more documents.");
  }
  auto counts = countTokens(docs);
  for (size_t i = 0; i < ids.size(); i++) {
    uint32_t slot = addDocument(ids[i], counts[i].length);
    for (auto& [token, count] : counts[i].counts) {
      _tokens[std::move(token)].postings.push_back({slot, count});
    }
  }
  refreshStatistics();
}

void InvertedIndex::update(const std::vector<DocId>& ids,
                           const std::vector<std::string>& extra_texts,
                           bool ignore_missing_ids) {
  if (ids.size() != extra_texts.size()) {
    throw std::invalid_argument(
        "Number of ids must match the number of docs in index.");
  }
  if (!ignore_missing_ids) {
    for (DocId id : ids) {
      if (!_id_to_slot.count(id)) {
        throw std::runtime_error("Cannot update document with id " +
                                 std::to_string(id) +
                                 " since it's not already in the index.");
      }
    }
  }
  auto counts = countTokens(extra_texts);
  for (size_t i = 0; i < ids.size(); i++) {
    auto found = _id_to_slot.find(ids[i]);
    if (found == _id_to_slot.end()) {
      continue;
    }
    uint32_t slot = found->second;
    for (auto& [token, count] : counts[i].counts) {
      auto& postings = _tokens[std::move(token)].postings;
      auto posting =
          std::find_if(postings.begin(), postings.end(),
                       [slot](const Posting& p) { return p.slot == slot; });
      if (posting != postings.end()) {
        posting->count += count;
      } else {
        postings.push_back({slot, count});
      }
    }
    _slot_lengths[slot] += counts[i].length;
    _sum_doc_lens += counts[i].length;
  }
  refreshStatistics();
}

void InvertedIndex::remove(const std::vector<DocId>& ids) {
  std::vector<bool> removed(_slot_ids.size(), false);
  bool any = false;
  for (DocId id : ids) {
    auto found = _id_to_slot.find(id);
    if (found == _id_to_slot.end()) {
      continue;
    }
    uint32_t slot = found->second;
    _sum_doc_lens -= _slot_lengths[slot];
    _slot_lengths[slot] = 0;
    _id_to_slot.erase(found);
    removed[slot] = true;
    _free_slots.push_back(slot);
    any = true;
  }
  // One pass over all postings serves every removed id; emptied lists stay.
  if (any) {
    for (auto& [token, entry] : _tokens) {
      auto& postings = entry.postings;
      postings.erase(std::remove_if(postings.begin(), postings.end(),
                                    [&](const Posting& p) {
                                      return removed[p.slot];
                                    }),
                     postings.end());
    }
  }
  refreshStatistics();
}

void InvertedIndex::refreshStatistics() {
  computeIdfs();
  _avg_doc_length =
      static_cast<float>(_sum_doc_lens) / static_cast<float>(size());
  refreshNorms();
}

void InvertedIndex::computeIdfs() {
  uint64_t num_docs = size();
  float threshold = std::numeric_limits<float>::lowest();
  if (num_docs > 1000) {
    float product = _idf_cutoff_frac * static_cast<float>(num_docs);
    // N rounded to single precision can lie above N: the count stays within
    // 0..N.
    uint64_t cutoff_count = 0;
    if (product >= static_cast<float>(num_docs)) {
      cutoff_count = num_docs;
    } else if (product > 0.0f) {
      cutoff_count = static_cast<uint64_t>(product);
    }
    threshold = idfOf(num_docs, cutoff_count);
  }
  for (auto& [token, entry] : _tokens) {
    entry.idf = idfOf(num_docs, entry.postings.size());
    entry.scored = !(entry.idf < threshold);
  }
}

void InvertedIndex::refreshNorms() {
  _slot_norms.resize(_slot_lengths.size());
  float base = 1.0f - _b;
  for (size_t slot = 0; slot < _slot_lengths.size(); slot++) {
    _slot_norms[slot] =
        base + (_b * static_cast<float>(_slot_lengths[slot])) / _avg_doc_length;
  }
}

std::optional<float> InvertedIndex::idf(const std::string& token) const {
  auto found = _tokens.find(token);
  if (found == _tokens.end() || !found->second.scored) {
    return std::nullopt;
  }
  return found->second.idf;
}

std::optional<uint64_t> InvertedIndex::docLength(DocId id) const {
  auto found = _id_to_slot.find(id);
  if (found == _id_to_slot.end()) {
    return std::nullopt;
  }
  return _slot_lengths[found->second];
}

void InvertedIndex::scoreDocuments(const std::string& query,
                                   ScoreTable& table) const {
  struct Kept {
    const std::string* token;
    const TokenEntry* entry;
  };
  std::vector<Kept> kept;
  uint64_t postings = 0;
  for (const auto& token : tokenizeText(query)) {
    auto found = _tokens.find(token);
    if (found != _tokens.end() && found->second.scored) {
      kept.push_back({&found->first, &found->second});
      postings += found->second.postings.size();
    }
  }
  // Rarest first; the token's bytes settle equal idfs.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.entry->idf != b.entry->idf) {
      return a.entry->idf > b.entry->idf;
    }
    return *a.token < *b.token;
  });

  uint64_t cap = _max_docs_to_score;
  uint64_t num_slots = _slot_ids.size();
  table.reset(std::min({postings, cap, num_slots}), num_slots);
  if (cap == 0) {
    return;
  }
  for (const Kept& token : kept) {
    table.addPostings(token.entry->postings, token.entry->idf * (_k1 + 1.0f),
                      _k1, _slot_norms.data(), cap);
  }
}

InvertedIndex::Results InvertedIndex::query(const std::string& query,
                                            uint32_t k) const {
  ScoreTable& table = ScoreTable::forThisThread();
  scoreDocuments(query, table);
  TopK top(k, table.size(), TopK::Ties::kSmallerId);
  if (k > 0) {
    table.drain([&](uint32_t slot, float score) {
      if (!top.rejects(score)) {
        top.offer(_slot_ids[slot], score);
      }
    });
  }
  table.clear();
  return top.finish();
}

std::vector<InvertedIndex::Results> InvertedIndex::queryBatch(
    const std::vector<std::string>& queries, uint32_t k) const {
  std::vector<Results> results(queries.size());
  parallelForEach(queries.size(), /* serial_small= */ true,
              [&](size_t i) { results[i] = query(queries[i], k); });
  return results;
}

InvertedIndex::Results InvertedIndex::rank(
    const std::string& query, const std::vector<DocId>& candidates,
    uint32_t k) const {
  ScoreTable& table = ScoreTable::forThisThread();
  scoreDocuments(query, table);
  TopK top(k, std::min<size_t>(candidates.size(), table.size()),
           TopK::Ties::kFirstOffered);
  if (k > 0 && table.size() > 0) {
    for (DocId id : candidates) {
      auto found = _id_to_slot.find(id);
      if (found == _id_to_slot.end()) {
        continue;
      }
      if (const float* score = table.find(found->second)) {
        top.offer(id, *score);
      }
    }
  }
  table.clear();
  return top.finish();
}

std::vector<InvertedIndex::Results> InvertedIndex::rankBatch(
    const std::vector<std::string>& queries,
    const std::vector<std::vector<DocId>>& candidates, uint32_t k) const {
  if (queries.size() != candidates.size()) {
    throw std::invalid_argument(
        "Number of queries must match number of candidate sets for ranking.");
  }
  std::vector<Results> results(queries.size());
  parallelForEach(queries.size(), /* serial_small= */ true, [&](size_t i) {
    results[i] = rank(queries[i], candidates[i], k);
  });
  return results;
}

InvertedIndex::Results InvertedIndex::parallelQuery(
    const std::vector<std::shared_ptr<InvertedIndex>>& indexes,
    const std::string& query, uint32_t k) {
  for (size_t i = 0; i < indexes.size(); i++) {
    if (!indexes[i]) {
      throw std::invalid_argument("Index at position " + std::to_string(i) +
                                  " of parallel_query is None.");
    }
  }
  std::vector<Results> each(indexes.size());
  parallelForEach(indexes.size(), /* serial_small= */ false,
              [&](size_t i) { each[i] = indexes[i]->query(query, k); });
  size_t total = 0;
  for (const auto& results : each) {
    total += results.size();
  }
  TopK top(k, total, TopK::Ties::kFirstOffered);
  for (const auto& results : each) {
    for (const auto& [id, score] : results) {
      top.offer(id, score);
    }
  }
  return top.finish();
}

}  // namespace velmora::search

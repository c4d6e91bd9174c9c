#pragma once

#include <velmora/archive/Archive.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::search {

// An in-memory BM25 keyword index over short texts under caller-chosen
// 64-bit ids. Tokens held by too large a share of the documents are dropped
// once the index holds more than 1000 documents, and one query scores at
// most `max_docs_to_score` documents, rarest tokens first. Batch calls run in
// parallel over their queries; an index must not change while it is queried.
//
// Ties are settled so that answers never depend on the thread count or on
// hash-map order: tokens of equal idf are taken in ascending byte order, and
// equal scores come out smaller id first. Where the caller orders the
// candidates (rank, parallelQuery), the order of offering decides instead,
// whatever the ids: among equal scores the entry offered first is kept over
// a later one and comes first. parallelQuery offers each index's answers in
// the order of the indexes, each index's best first.
class InvertedIndex {
 public:
  using DocId = uint64_t;
  using DocScore = std::pair<DocId, float>;
  using Results = std::vector<DocScore>;

  static constexpr uint64_t kDefaultMaxDocsToScore = 10000;
  static constexpr float kDefaultIdfCutoffFrac = 0.2f;
  static constexpr float kDefaultK1 = 1.2f;
  static constexpr float kDefaultB = 0.75f;

  // max_docs_to_score must be at least 1, idf_cutoff_frac above 0 and at
  // most 1, k1 finite and not negative, b from 0 to 1
  // (std::invalid_argument).
  explicit InvertedIndex(uint64_t max_docs_to_score = kDefaultMaxDocsToScore,
                         float idf_cutoff_frac = kDefaultIdfCutoffFrac,
                         float k1 = kDefaultK1, float b = kDefaultB,
                         bool stem = true, bool lowercase = true);

  void index(const std::vector<DocId>& ids,
             const std::vector<std::string>& docs);
  // Adds the tokens of extra text to documents already indexed.
  void update(const std::vector<DocId>& ids,
              const std::vector<std::string>& extra_texts,
              bool ignore_missing_ids);
  // Ids that are not indexed are ignored.
  void remove(const std::vector<DocId>& ids);
  uint64_t size() const { return _id_to_slot.size(); }

  Results query(const std::string& query, uint32_t k) const;
  std::vector<Results> queryBatch(const std::vector<std::string>& queries,
                                  uint32_t k) const;
  // Only candidates the query scores; one listed twice is offered twice.
  Results rank(const std::string& query, const std::vector<DocId>& candidates,
               uint32_t k) const;
  std::vector<Results> rankBatch(
      const std::vector<std::string>& queries,
      const std::vector<std::vector<DocId>>& candidates, uint32_t k) const;
  // Each index answers with its own statistics; ids are not merged.
  static Results parallelQuery(
      const std::vector<std::shared_ptr<InvertedIndex>>& indexes,
      const std::string& query, uint32_t k);

  std::vector<std::string> tokenizeText(std::string text) const;

  // The archive tree holds postings, lengths and settings; the statistics
  // are recomputed on loading.
  ar::ConstArchivePtr toArchive() const;
  static std::shared_ptr<InvertedIndex> fromArchive(const ar::Archive& archive);
  void save(const std::string& path) const;
  static std::shared_ptr<InvertedIndex> load(const std::string& path);
  void saveStream(std::ostream& output) const;
  static std::shared_ptr<InvertedIndex> loadStream(std::istream& input);
  // The older binary layout, read only: it stored the idf table and the
  // average length, which are kept as stored.
  static std::shared_ptr<InvertedIndex> loadCerealStream(std::istream& input);
  // Whether bytes begin as a tree's byte form does: the root's type word
  // carries the mark of a type named for the first time. The older layout
  // never begins so, since its first count would then pass 2^31 tokens.
  static bool beginsAsTree(std::string_view bytes);

  uint64_t maxDocsToScore() const { return _max_docs_to_score; }
  float idfCutoffFrac() const { return _idf_cutoff_frac; }
  float k1() const { return _k1; }
  float b() const { return _b; }
  bool stem() const { return _stem; }
  bool lowercase() const { return _lowercase; }
  uint64_t sumDocLens() const { return _sum_doc_lens; }
  float avgDocLength() const { return _avg_doc_length; }
  // The idf of a token that queries use; none for unknown or cut tokens.
  std::optional<float> idf(const std::string& token) const;
  std::optional<uint64_t> docLength(DocId id) const;

 private:
  // Documents live in dense slots so that scoring reads lengths by position.
  struct Posting {
    uint32_t slot;
    uint32_t count;
  };
  struct TokenEntry {
    std::vector<Posting> postings;  // in the order they were added
    float idf = 0.0f;
    bool scored = false;  // passes the idf cutoff
  };
  struct TextCounts {
    uint64_t length = 0;
    std::vector<std::pair<std::string, uint32_t>> counts;  // distinct tokens
  };
  class ScoreTable;

  std::vector<TextCounts> countTokens(
      const std::vector<std::string>& texts) const;
  // The one check of the settings, on every road that sets them: values
  // outside their ranges would answer every query with nothing, or make
  // every score NaN or meaningless (std::invalid_argument).
  static void checkSettings(uint64_t max_docs_to_score, float idf_cutoff_frac,
                            float k1, float b);
  uint32_t addDocument(DocId id, uint64_t length);
  // Takes a loaded sum of document lengths, refusing one that differs from
  // the lengths held.
  void setStoredSumOfLengths(uint64_t stored);
  // Rebuilds the idf table, the average length and the per-document
  // normalisers after every change, failed ones included.
  void refreshStatistics();
  void computeIdfs();
  void refreshNorms();
  void scoreDocuments(const std::string& query, ScoreTable& table) const;

  std::unordered_map<std::string, TokenEntry> _tokens;
  std::unordered_map<DocId, uint32_t> _id_to_slot;
  std::vector<DocId> _slot_ids;
  std::vector<uint64_t> _slot_lengths;
  // (1 - b) + (b * length) / avg_doc_length, per slot.
  std::vector<float> _slot_norms;
  std::vector<uint32_t> _free_slots;

  uint64_t _max_docs_to_score;
  float _idf_cutoff_frac;
  uint64_t _sum_doc_lens = 0;
  float _avg_doc_length = 0.0f;
  float _k1;
  float _b;
  bool _stem;
  bool _lowercase;
};

}  // namespace velmora::search

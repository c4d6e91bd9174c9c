// The saved forms of the inverted index: the archive tree it writes and
// reads, and the older binary layout it only reads.

#include <velmora/search/InvertedIndex.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/archive/SavedKinds.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/QuotedText.h>
#include <velmora/utils/FloatText.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace velmora::search {

// Writes documents by id, not by slot, so slot numbers need not survive a reload. Position links
// the two token maps: ids {7, 9} beside counts {2, 1} mean that document 7 holds the token twice
// and document 9 once.
ar::ConstArchivePtr InvertedIndex::toArchive() const {
  ar::MapStrVecU64 token_to_docs;
  ar::MapStrVecU64 token_to_doc_cnts;
  for (const auto& [token, entry] : _tokens) {
    // Lists that removals emptied are left out.
    if (entry.postings.empty()) {
      continue;
    }
    auto& ids = token_to_docs[token];
    auto& cnts = token_to_doc_cnts[token];
    ids.reserve(entry.postings.size());
    cnts.reserve(entry.postings.size());
    for (const Posting& posting : entry.postings) {
      ids.push_back(_slot_ids[posting.slot]);
      cnts.push_back(posting.count);
    }
  }
  ar::MapU64U64 doc_lengths;
  // Walking the id map rather than the slots leaves out freed slots, which still have an entry in
  // _slot_lengths.
  for (const auto& [id, slot] : _id_to_slot) {
    doc_lengths.emplace(id, _slot_lengths[slot]);
  }

  auto map = ar::Map::make();
  map->set("token_to_docs", ar::value(std::move(token_to_docs)));
  map->set("token_to_doc_cnts", ar::value(std::move(token_to_doc_cnts)));
  map->set("doc_lengths", ar::value(std::move(doc_lengths)));
  // fromArchive asks for each setting by the same key and C++ type, so the two must change
  // together.
  map->set("max_docs_to_score", ar::value(_max_docs_to_score));
  map->set("idf_cutoff_frac", ar::value(_idf_cutoff_frac));
  map->set("sum_doc_lens", ar::value(_sum_doc_lens));
  map->set("k1", ar::value(_k1));
  map->set("b", ar::value(_b));
  map->set("stem", ar::value(_stem));
  map->set("lowercase", ar::value(_lowercase));
  return map;
}

namespace {

std::runtime_error missingLength(uint64_t id) {
  return std::runtime_error("Posting for document " + std::to_string(id) +
                            " has no document length.");
}

// A stored statistic that scores divide by or multiply with.
void checkStoredStatistic(const std::string& what, float value) {
  // The finite test comes first because NaN would pass the comparison with 0; zero itself is
  // accepted.
  if (!std::isfinite(value) || value < 0.0f) {
    throw std::runtime_error("The stored " + what + " is " +
                             floatText(value) +
                             ", not a finite number of at least 0.");
  }
}

}  // namespace

// Call this once all documents have been added, since it compares the stored sum with the lengths
// held at that moment. Lengths 3 and 5 accept only a stored 8.
void InvertedIndex::setStoredSumOfLengths(uint64_t stored) {
  // Every score divides by the average length that this sum gives.
  uint64_t sum = 0;
  bool overflow = false;
  for (uint64_t length : _slot_lengths) {
    // The flag stays set after the first overflow, because a wrapped sum can look right: 2^64 - 1
    // and 1 add up to 0, which would match a stored 0.
    overflow |= __builtin_add_overflow(sum, length, &sum);
  }
  if (overflow || sum != stored) {
    throw std::runtime_error(
        "The stored sum of document lengths, " + std::to_string(stored) +
        ", differs from the sum of the stored lengths" +
        (overflow ? std::string(", which exceeds 64 bits.")
                  : ", " + std::to_string(sum) + "."));
  }
  _sum_doc_lens = stored;
}

// Rebuilds the index in dependency order: settings, documents, postings, then statistics. A throw
// at any step discards the partly built index.
std::shared_ptr<InvertedIndex> InvertedIndex::fromArchive(
    const ar::Archive& archive) {
  const auto& doc_lengths = archive.getAs<ar::MapU64U64>("doc_lengths");
  uint64_t max_docs_to_score = archive.getAs<uint64_t>("max_docs_to_score");
  float idf_cutoff_frac = archive.getAs<float>("idf_cutoff_frac");
  uint64_t sum_doc_lens = archive.getAs<uint64_t>("sum_doc_lens");
  float k1 = archive.getAs<float>("k1");
  float b = archive.getAs<float>("b");
  bool stem = archive.getAs<bool>("stem");
  bool lowercase = archive.getAs<bool>("lowercase");
  // The constructor checks the settings, so values out of range are refused before any document is
  // added.
  auto index = std::make_shared<InvertedIndex>(
      max_docs_to_score, idf_cutoff_frac, k1, b, stem, lowercase);
  const auto& token_to_docs = archive.getAs<ar::MapStrVecU64>("token_to_docs");
  const auto& token_to_doc_cnts =
      archive.getAs<ar::MapStrVecU64>("token_to_doc_cnts");

  // Documents come before postings, because a posting needs the slot that addDocument assigns. The
  // new index has no free slots, so they are numbered from 0 without gaps.
  for (const auto& [id, length] : doc_lengths) {
    index->addDocument(id, length);
  }
  index->setStoredSumOfLengths(sum_doc_lens);

  for (const auto& [token, ids] : token_to_docs) {
    auto cnts = token_to_doc_cnts.find(token);
    // The loop below indexes the counts by the position of each id, so a shorter count list would
    // be read past its end.
    if (cnts == token_to_doc_cnts.end() || cnts->second.size() < ids.size()) {
      throw std::invalid_argument("Token " + quotedText(token) +
                                  " has fewer counts than documents.");
    }
    auto& postings = index->_tokens[token].postings;
    postings.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); i++) {
      auto slot = index->_id_to_slot.find(ids[i]);
      if (slot == index->_id_to_slot.end()) {
        throw missingLength(ids[i]);
      }
      postings.push_back(
          {slot->second, static_cast<uint32_t>(cnts->second[i])});
    }
  }
  // This has to follow the postings: a token's idf comes from the length of its list, and the
  // normalisers divide by the new average length.
  index->refreshStatistics();
  return index;
}

void InvertedIndex::saveStream(std::ostream& output) const {
  ar::serialize(toArchive(), output);
}

std::shared_ptr<InvertedIndex> InvertedIndex::loadStream(std::istream& input) {
  auto archive = ar::deserialize(input);
  if (!archive) {
    throw std::invalid_argument("InvertedIndex archive is empty.");
  }
  return fromArchive(*archive);
}

void InvertedIndex::save(const std::string& path) const {
  saveThroughStream(path,
                    [this](std::ostream& output) { saveStream(output); });
}

namespace {

const char* const kKindName = "inverted index";
// The initialiser is run for its side effect, registering the kind during static initialisation;
// the bool only gives the call a place to stand. The keys listed are ones toArchive writes, so a
// renamed key must change here too.
[[maybe_unused]] const bool kKindAdded = ar::addTreeKind(
    kKindName, /* headed= */ false,
    {"token_to_docs", "token_to_doc_cnts", "doc_lengths"});

}  // namespace

std::shared_ptr<InvertedIndex> InvertedIndex::load(const std::string& path) {
  return loadThroughStream(path, kKindName, &InvertedIndex::loadStream);
}

// Fewer than four bytes count as no tree. A word 0x80000001 is stored as 01 00 00 80, so the top
// bit is found in the fourth byte.
bool InvertedIndex::beginsAsTree(std::string_view bytes) {
  // The root's type word is little-endian; its top bit is the mark.
  return bytes.size() >= 4 && (static_cast<unsigned char>(bytes[3]) & 0x80);
}

namespace {

std::string readString(ar::BinaryInputArchive& archive) {
  std::string text(archive.readCount(1), '\0');
  archive(cereal::binary_data(text.data(), text.size()));
  return text;
}

}  // namespace

// Reads the sections in their stored order: postings, idfs, document lengths, then settings. The
// postings are buffered until the documents have slots, and the token table is filled last.
std::shared_ptr<InvertedIndex> InvertedIndex::loadCerealStream(
    std::istream& input) {
  auto index = std::make_shared<InvertedIndex>();
  ar::BinaryInputArchive archive(input);

  // Postings name documents by id; slots exist once the lengths are read.
  using IdPostings = std::vector<std::pair<uint64_t, uint32_t>>;
  std::vector<std::pair<std::string, IdPostings>> token_postings;
  std::unordered_map<std::string, size_t> seen;
  // Each entry holds at least a string length and a posting count.
  uint64_t num_tokens = archive.readCount(16);
  for (uint64_t t = 0; t < num_tokens; t++) {
    std::string token = readString(archive);
    // A posting takes 12 bytes, 8 for the id and 4 for the count.
    uint64_t num_postings = archive.readCount(12);
    IdPostings postings;
    ar::readElements(archive, postings, num_postings, [&](auto& posting) {
      archive(posting.first, posting.second);
    });
    // A repeated key keeps its first value.
    if (seen.emplace(token, token_postings.size()).second) {
      token_postings.emplace_back(std::move(token), std::move(postings));
    }
  }

  uint64_t num_idfs = archive.readCount(12);
  std::unordered_map<std::string, float> idfs;
  for (uint64_t t = 0; t < num_idfs; t++) {
    std::string token = readString(archive);
    float idf = 0.0f;
    archive(idf);
    checkStoredStatistic("idf of a token", idf);
    idfs.emplace(std::move(token), idf);
  }

  uint64_t num_docs = archive.readCount(16);
  for (uint64_t d = 0; d < num_docs; d++) {
    uint64_t id = 0;
    uint64_t length = 0;
    archive(id, length);
    // A repeated id keeps its first length. Calling addDocument again would take a second slot and
    // count the length twice, while the id still pointed to the first slot.
    if (!index->_id_to_slot.count(id)) {
      index->addDocument(id, length);
    }
  }

  uint64_t sum_doc_lens = 0;
  archive(index->_idf_cutoff_frac, sum_doc_lens, index->_avg_doc_length,
          index->_k1, index->_b, index->_stem, index->_lowercase);
  index->_max_docs_to_score = kDefaultMaxDocsToScore;
  // The constructor checked only the defaults; these values were read straight into the fields, so
  // they need their own check.
  checkSettings(index->_max_docs_to_score, index->_idf_cutoff_frac,
                index->_k1, index->_b);
  index->setStoredSumOfLengths(sum_doc_lens);
  checkStoredStatistic("average document length", index->_avg_doc_length);

  for (auto& [token, postings] : token_postings) {
    auto& entry = index->_tokens[token].postings;
    entry.reserve(postings.size());
    for (const auto& [id, count] : postings) {
      auto slot = index->_id_to_slot.find(id);
      if (slot == index->_id_to_slot.end()) {
        throw missingLength(id);
      }
      entry.push_back({slot->second, count});
    }
  }
  // The stored idf table and average length are kept as they are.
  for (auto& [token, idf] : idfs) {
    // A stored idf is what marks a token as scored. One with postings but no idf keeps scored
    // false and is skipped by queries; one with an idf but no postings gets an empty list.
    TokenEntry& entry = index->_tokens[token];
    entry.idf = idf;
    entry.scored = true;
  }
  // Only the normalisers are rebuilt, from the stored average; refreshStatistics would overwrite
  // that average and the stored idfs.
  index->refreshNorms();
  return index;
}

}  // namespace velmora::search

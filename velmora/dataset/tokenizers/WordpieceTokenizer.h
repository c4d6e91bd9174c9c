#pragma once

#include <velmora/dataset/tokenizers/TextTokenizer.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::dataset {

// Ids of the longest vocabulary pieces of each word ("##" marks a piece that
// continues a word); the vocabulary file holds one token per line.
class WordpieceTokenizer final : public TextTokenizer {
 public:
  WordpieceTokenizer(const std::string& vocab_file, bool to_lower);
  // Refuses a vocabulary without "[UNK]", which every unmatched word needs.
  explicit WordpieceTokenizer(const ar::Archive& archive);

  std::vector<uint32_t> tokenize(const std::string& text) const final;
  // The decoded token of `token`; the text is not looked at.
  std::string getResponsibleWord(const std::string& text,
                                 uint32_t token) const final;
  ar::ConstArchivePtr toArchive() const final;

  std::string decode(const std::vector<uint32_t>& ids) const;
  uint32_t id(const std::string& token) const;
  std::string idToToken(uint32_t id) const;

  uint32_t size() const { return static_cast<uint32_t>(_token_to_id.size()); }
  uint32_t unkId() const;
  uint32_t maskId() const;

  // The piece strings of a text, before they become ids.
  std::vector<std::wstring> tokenizeToPieces(const std::string& text) const;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  WordpieceTokenizer() = default;

  std::vector<std::wstring> basicTokenize(const std::string& text) const;
  void wordpieceTokenize(const std::wstring& token,
                         std::vector<std::wstring>& pieces) const;
  const std::wstring& checkedToken(uint32_t id) const;
  uint32_t idOf(const std::wstring& token) const;

  std::unordered_map<std::wstring, uint64_t> _token_to_id;
  std::vector<std::wstring> _id_to_token;
  bool _to_lower = false;
};

}  // namespace velmora::dataset

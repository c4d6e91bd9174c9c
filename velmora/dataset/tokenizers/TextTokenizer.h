#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchivesFwd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::dataset {

// Turns a text into 32-bit token ids. Tokenizers never change after
// construction and are called from parallel row loops without locks; ids are
// never reduced into a range, their consumer does that.
class TextTokenizer {
 public:
  virtual std::vector<uint32_t> tokenize(const std::string& text) const = 0;
  // The piece of `text` whose id is `token`.
  virtual std::string getResponsibleWord(const std::string& text,
                                         uint32_t token) const = 0;
  virtual ar::ConstArchivePtr toArchive() const = 0;
  virtual ~TextTokenizer() = default;

  static std::shared_ptr<TextTokenizer> fromArchive(const ar::Archive& archive);

  void save(ar::BinaryOutputArchive& archive) const { (void)archive; }
  void load(ar::BinaryInputArchive& archive) { (void)archive; }
};

using TextTokenizerPtr = std::shared_ptr<TextTokenizer>;

// Hashes of the runs of bytes between occurrences of one delimiter.
class NaiveSplitTokenizer final : public TextTokenizer {
 public:
  explicit NaiveSplitTokenizer(char delimiter = ' ') : _delimiter(delimiter) {}

  std::vector<uint32_t> tokenize(const std::string& text) const final;
  std::string getResponsibleWord(const std::string& text,
                                 uint32_t token) const final;
  ar::ConstArchivePtr toArchive() const final;

  char delimiter() const { return _delimiter; }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  char _delimiter;
};

// Hashes of word runs and single punctuation characters.
class WordPunctTokenizer final : public TextTokenizer {
 public:
  WordPunctTokenizer() = default;

  std::vector<uint32_t> tokenize(const std::string& text) const final;
  std::string getResponsibleWord(const std::string& text,
                                 uint32_t token) const final;
  ar::ConstArchivePtr toArchive() const final;

  void save(ar::BinaryOutputArchive& archive) const { (void)archive; }
  void load(ar::BinaryInputArchive& archive) { (void)archive; }
};

// Hashes of every run of k consecutive bytes of the whole text. A k of 0 is
// accepted here and refused on use.
class CharKGramTokenizer final : public TextTokenizer {
 public:
  explicit CharKGramTokenizer(uint32_t k) : _k(k) {}

  std::vector<uint32_t> tokenize(const std::string& text) const final;
  std::string getResponsibleWord(const std::string& text,
                                 uint32_t token) const final;
  ar::ConstArchivePtr toArchive() const final;

  uint32_t k() const { return _k; }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  CharKGramTokenizer() = default;

  uint32_t _k = 0;
};

}  // namespace velmora::dataset

#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchivesFwd.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace velmora::dataset {

// Turns the token ids of one text into its feature ids, adding ids for
// combinations of tokens. Immutable; called from parallel loops.
class TextEncoder {
 public:
  // Takes the ids by value so that a caller done with them can move them in.
  virtual std::vector<uint32_t> encode(std::vector<uint32_t> tokens) const = 0;
  // The token whose feature the caller reduced (modulo dim) to `index`.
  virtual uint32_t explain(const std::vector<uint32_t>& tokens, uint32_t index,
                           uint32_t dim) const = 0;
  virtual ar::ConstArchivePtr toArchive() const = 0;
  virtual ~TextEncoder() = default;

  static std::shared_ptr<TextEncoder> fromArchive(const ar::Archive& archive);

  void save(ar::BinaryOutputArchive& archive) const { (void)archive; }
  void load(ar::BinaryInputArchive& archive) { (void)archive; }
};

using TextEncoderPtr = std::shared_ptr<TextEncoder>;

// The tokens followed by one combined id per run of n consecutive tokens;
// n of 0 or 1 adds nothing.
class NGramEncoder final : public TextEncoder {
 public:
  explicit NGramEncoder(uint32_t n) : _n(n) {}

  std::vector<uint32_t> encode(std::vector<uint32_t> tokens) const final;
  uint32_t explain(const std::vector<uint32_t>& tokens, uint32_t index,
                   uint32_t dim) const final;
  ar::ConstArchivePtr toArchive() const final;

  uint32_t n() const { return _n; }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  NGramEncoder() = default;

  uint32_t _n = 1;
};

// One combined id for every pair of tokens (each with itself included); the
// tokens themselves are not repeated.
class PairGramEncoder final : public TextEncoder {
 public:
  PairGramEncoder() = default;

  std::vector<uint32_t> encode(std::vector<uint32_t> tokens) const final;
  uint32_t explain(const std::vector<uint32_t>& tokens, uint32_t index,
                   uint32_t dim) const final;
  ar::ConstArchivePtr toArchive() const final;

  void save(ar::BinaryOutputArchive& archive) const { (void)archive; }
  void load(ar::BinaryInputArchive& archive) { (void)archive; }
};

}  // namespace velmora::dataset

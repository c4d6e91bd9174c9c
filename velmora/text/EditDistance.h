#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::text {

// Edit distances on byte strings: every byte is one character, compared for
// equality only.
class IDistance {
 public:
  virtual double distance(std::string_view a, std::string_view b) = 0;
  // The distance if it does not exceed maxDistance, else -1.
  virtual double distance(std::string_view a, std::string_view b,
                          double maxDistance) = 0;
};

class ISimilarity {
 public:
  virtual double similarity(std::string_view a, std::string_view b) = 0;
  // The similarity if it reaches minSimilarity, else -1.
  virtual double similarity(std::string_view a, std::string_view b,
                            double minSimilarity) = 0;
};

// Insertions, deletions and substitutions, each costing 1.
class Levenshtein : public IDistance, public ISimilarity {
 public:
  double distance(std::string_view a, std::string_view b) override;
  double distance(std::string_view a, std::string_view b,
                  double maxDistance) override;
  double similarity(std::string_view a, std::string_view b) override;
  double similarity(std::string_view a, std::string_view b,
                    double minSimilarity) override;

 private:
  // Kept from call to call so that repeated calls do not allocate.
  std::vector<int32_t> rowCosts;
};

// Optimal string alignment: Levenshtein plus adjacent transpositions, no
// substring edited twice.
class DamerauOSA : public IDistance {
 public:
  double distance(std::string_view a, std::string_view b) override;
  double distance(std::string_view a, std::string_view b,
                  double maxDistance) override;

 private:
  std::vector<int32_t> rowCosts;
  std::vector<int32_t> transpositionCosts;
};

enum class DistanceAlgorithm : int32_t { Levenshtein = 0, DamerauOSA = 1 };

// One object of each distance for the length of one call, applying the one
// the dictionary names; its results are whole numbers, -1 beyond the bound.
class DistanceSelector {
 public:
  explicit DistanceSelector(DistanceAlgorithm algorithm);

  int32_t distance(std::string_view a, std::string_view b, int32_t bound) {
    return static_cast<int32_t>(
        _chosen->distance(a, b, static_cast<double>(bound)));
  }

 private:
  DamerauOSA _osa;
  Levenshtein _levenshtein;
  IDistance* _chosen;
};

}  // namespace velmora::text

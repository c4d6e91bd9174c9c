/*
 * Computes Levenshtein and optimal string alignment distances, and similarities from the former,
 * keeping one row of the cost table instead of all of it. Each call first tries shortcuts: empty
 * strings, too large a length difference, and a shared prefix and suffix. What remains goes
 * through the full table or, when the bound is smaller than the longer remainder, through a band
 * around the diagonal. The row buffers belong to the distance object and are overwritten by its
 * calls, so one object serves one call at a time.
 */
#include <velmora/text/EditDistance.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace velmora::text {

namespace {

// The two strings ordered shorter first, with their common suffix and prefix
// skipped in place.
struct Stripped {
  std::string_view s1, s2;
  int32_t len1, len2;  // full lengths after ordering
  // The part left to compare is rem1 bytes of s1 and rem2 bytes of s2, both from start, with rem1
  // <= rem2.
  int32_t start, rem1, rem2;
};

// Swapping is allowed because the costs are symmetric. Later code depends on the order: strip
// checks only the shorter length, and the rows are sized for the longer string.
Stripped orderOnly(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) {
    std::swap(a, b);
  }
  Stripped r;
  r.s1 = a;
  r.s2 = b;
  r.len1 = static_cast<int32_t>(a.size());
  r.len2 = static_cast<int32_t>(b.size());
  r.start = 0;
  r.rem1 = r.len1;
  r.rem2 = r.len2;
  return r;
}

// The prefix loop runs on what the suffix loop left, so no byte is skipped twice. For "aa" and
// "aaa" the suffix takes two bytes, leaving rem1 = 0 and rem2 = 1. If rem1 stays above 0, the
// remainders differ in their first and last bytes.
void strip(Stripped& r) {
  int32_t len1 = r.len1, len2 = r.len2;
  while (len1 > 0 && r.s1[len1 - 1] == r.s2[len2 - 1]) {
    len1--;
    len2--;
  }
  int32_t start = 0;
  if (len1 > 0) {
    while (start < len1 && r.s1[start] == r.s2[start]) {
      start++;
    }
    len1 -= start;
    len2 -= start;
  }
  r.start = start;
  r.rem1 = len1;
  r.rem2 = len2;
}

// Only grows, and drops the old costs, because each calculation fills the row before reading it.
void prepare(std::vector<int32_t>& costs, int32_t length) {
  if (static_cast<int32_t>(costs.size()) < length) {
    costs = std::vector<int32_t>(length, 0);
  }
}

int32_t min3(int32_t a, int32_t b, int32_t c) {
  return std::min(a, std::min(b, c));
}

// Converting a double beyond the int32_t range is undefined, so large and infinite bounds are
// clamped to INT_MAX before the cast.
int32_t boundOf(double maxDistance) {
  double k = std::ceil(maxDistance);
  return k >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int32_t>(k);
}

// One Levenshtein row over columns [jStart, jEnd), starting from `edge` (the
// row's own index) on the left and the diagonal. With `t`, also records each
// column's diagonal for the transposition test of the next row.
inline void plainRow(char c1, const char* s2, int32_t* v, int32_t* t,
                     int32_t edge, int32_t jStart, int32_t jEnd, int32_t& cur) {
  // In column 0 the real left neighbour is edge + 1, but it could never beat the diagonal's edge
  // in the minimum, so one value serves for both.
  int32_t left = edge, diag = edge;
  for (int32_t j = jStart; j < jEnd; j++) {
    if (t != nullptr) {
      t[j] = diag;
    }
    // v[j] still holds the previous row here; it must be read before being overwritten, as it is
    // also the next column's diagonal.
    int32_t above = v[j];
    cur = c1 == s2[j] ? diag : 1 + min3(above, left, diag);
    v[j] = cur;
    left = cur;
    diag = above;
  }
}

// Before row i, v[j] is the cost of turning the first i bytes of s1 into the first j + 1 of s2.
// For "ab" and "ca" the row goes from 1 2 to 1 1 to 2 2, so the distance is 2.
int32_t levenshteinFull(const Stripped& r, int32_t* v) {
  const char* s1 = r.s1.data() + r.start;
  const char* s2 = r.s2.data() + r.start;
  for (int32_t j = 0; j < r.rem2; j++) {
    v[j] = j + 1;
  }
  int32_t cur = 0;
  for (int32_t i = 0; i < r.rem1; i++) {
    plainRow(s1[i], s2, v, nullptr, i, 0, r.rem2, cur);
  }
  return cur;
}

// Runs `row` over the band of every row and stops as soon as the diagonal
// that ends at the last column leaves the bound.
template <typename Row>
int32_t banded(const Stripped& r, int32_t k, int32_t* v, Row row) {
  const int32_t len1 = r.rem1, len2 = r.rem2;
  const int32_t lenDiff = len2 - len1;
  const int32_t jStartOffset = k - lenDiff;
  int32_t jStart = 0, jEnd = k;
  for (int32_t j = 0; j < len2; j++) {
    // Columns the band has not reached yet read as k + 1, just over the bound: for k = 2 and five
    // columns, 1 2 3 3 3.
    v[j] = j < k ? j + 1 : k + 1;
  }
  int32_t cur = 0;
  for (int32_t i = 0; i < len1; i++) {
    if (i > jStartOffset) {
      jStart++;
    }
    if (jEnd < len2) {
      jEnd++;
    }
    row(i, jStart, jEnd, cur);
    // Costs never fall along a diagonal, and this one ends in the result cell, so once it is over
    // k the result must be too.
    if (v[i + lenDiff] > k) {
      return -1;
    }
  }
  return cur <= k ? cur : -1;
}

int32_t levenshteinBanded(const Stripped& r, int32_t k, int32_t* v) {
  const char* s1 = r.s1.data() + r.start;
  const char* s2 = r.s2.data() + r.start;
  return banded(r, k, v,
                [&](int32_t i, int32_t jStart, int32_t jEnd, int32_t& cur) {
                  plainRow(s1[i], s2, v, nullptr, i, jStart, jEnd, cur);
                });
}

// Needs rem1 of at least 1, since the first row is run before the loop; the shortcuts settle the
// other case. For "ab" and "ba" the swap gives 1, where Levenshtein gives 2.
int32_t osaFull(const Stripped& r, int32_t* v, int32_t* t) {
  const char* s1 = r.s1.data() + r.start;
  const char* s2 = r.s2.data() + r.start;
  int32_t len1 = r.rem1, len2 = r.rem2;
  for (int32_t j = 0; j < len2; j++) {
    v[j] = j + 1;
  }
  int32_t cur = 0;
  plainRow(s1[0], s2, v, t, 0, 0, len2, cur);
  for (int32_t i = 1; i < len1; i++) {
    char c1 = s1[i];
    char p1 = s1[i - 1];
    // t[j] holds the diagonal the previous row saw in column j. Read one column later as tc, it is
    // the cost before both bytes of a possible swap.
    int32_t tc = t[0];
    t[0] = i;
    int32_t above = v[0];
    // Column 0 is handled apart because a transposition needs an earlier byte in s2.
    cur = c1 == s2[0] ? i : 1 + std::min(above, i);
    v[0] = cur;
    int32_t diag = above;
    char p2 = s2[0];
    for (int32_t j = 1; j < len2; j++) {
      int32_t tn = t[j];
      t[j] = diag;
      above = v[j];
      char c2 = s2[j];
      int32_t m = min3(cur, diag, above);
      // The last two bytes match crosswise, so a swap may replace the other edits. Its cost of 1
      // is added below, along with theirs.
      if (tc < m && p1 == c2 && c1 == p2) {
        m = tc;
      }
      cur = c1 == c2 ? diag : m + 1;
      v[j] = cur;
      tc = tn;
      diag = above;
      p2 = c2;
    }
  }
  return cur;
}

int32_t osaBanded(const Stripped& r, int32_t k, int32_t* v, int32_t* t) {
  const char* s1 = r.s1.data() + r.start;
  const char* s2 = r.s2.data() + r.start;
  return banded(r, k, v,
                [&](int32_t i, int32_t jStart, int32_t jEnd, int32_t& cur) {
                  const char c1 = s1[i];
                  // The first row has no earlier byte of s1 to swap with, but must still record
                  // its diagonals in t for the second.
                  if (i == 0) {
                    plainRow(c1, s2, v, t, 0, jStart, jEnd, cur);
                    return;
                  }
                  const char p1 = s1[i - 1];
                  int32_t left = i, diag = i, tc = 0;
                  char p2 = ' ';
                  for (int32_t j = jStart; j < jEnd; j++) {
                    int32_t tn = t[j];
                    t[j] = diag;
                    int32_t above = v[j];
                    char c2 = s2[j];
                    int32_t m = min3(left, diag, above);
                    if (tc < m && p1 == c2 && c1 == p2 && j != 0) {
                      m = tc;
                    }
                    cur = c1 == c2 ? diag : m + 1;
                    v[j] = cur;
                    left = cur;
                    tc = tn;
                    diag = above;
                    p2 = c2;
                  }
                });
}

// The checks shared by both bounded distances; returns true with `result` set
// when they decide, else leaves `r` stripped and `k` set.
bool boundedShortcuts(std::string_view a, std::string_view b,
                      double maxDistance, Stripped& r, int32_t& k,
                      double& result) {
  // Against an empty string, the distance is the other string's length.
  if (a.empty() || b.empty()) {
    double n = static_cast<double>(a.empty() ? b.size() : a.size());
    result = n == 0 ? 0 : (n <= maxDistance ? n : -1);
    return true;
  }
  // With no edits allowed only equality counts, so no table is needed.
  if (maxDistance <= 0) {
    result = a == b ? 0 : -1;
    return true;
  }
  r = orderOnly(a, b);
  k = boundOf(maxDistance);
  // Each edit changes the length by at most one, so the length difference is a lower bound for the
  // distance.
  if (r.len2 - r.len1 > k) {
    result = -1;
    return true;
  }
  strip(r);
  // The shorter string is used up, so only the rem2 extra bytes remain, one insertion each.
  if (r.rem1 == 0) {
    result = r.rem2 <= k ? r.rem2 : -1;
    return true;
  }
  return false;
}

// The same for the unbounded distances.
bool unboundedShortcuts(std::string_view a, std::string_view b, Stripped& r,
                        double& result) {
  if (a.empty() || b.empty()) {
    result = static_cast<double>(a.empty() ? b.size() : a.size());
    return true;
  }
  r = orderOnly(a, b);
  strip(r);
  if (r.rem1 == 0) {
    result = r.rem2;
    return true;
  }
  return false;
}

}  // namespace

double Levenshtein::distance(std::string_view a, std::string_view b) {
  Stripped r;
  double result = 0;
  if (unboundedShortcuts(a, b, r, result)) {
    return result;
  }
  prepare(rowCosts, r.rem2);
  return levenshteinFull(r, rowCosts.data());
}

double Levenshtein::distance(std::string_view a, std::string_view b,
                             double maxDistance) {
  Stripped r;
  int32_t k = 0;
  double result = 0;
  if (boundedShortcuts(a, b, maxDistance, r, k, result)) {
    return result;
  }
  prepare(rowCosts, r.rem2);
  // The distance cannot exceed rem2, so a bound of at least rem2 needs no checking and the full
  // table will do.
  return k < r.rem2 ? levenshteinBanded(r, k, rowCosts.data())
                    : levenshteinFull(r, rowCosts.data());
}

double Levenshtein::similarity(std::string_view a, std::string_view b) {
  if (a.empty()) {
    return b.empty() ? 1 : 0;
  }
  if (b.empty()) {
    return 0;
  }
  Stripped r = orderOnly(a, b);
  strip(r);
  if (r.rem1 == 0) {
    return 1.0 - static_cast<double>(r.rem2) / r.len2;
  }
  prepare(rowCosts, r.rem2);
  double d = levenshteinFull(r, rowCosts.data());
  // Divides by the full longer length, not the stripped one: "cart" and "card" differ in one byte
  // of four, giving 0.75.
  return 1.0 - d / r.len2;
}

double Levenshtein::similarity(std::string_view a, std::string_view b,
                               double minSimilarity) {
  // Written as a negation so that nan, which fails both comparisons, is refused too.
  if (!(minSimilarity >= 0 && minSimilarity <= 1)) {
    throw std::invalid_argument("minSimilarity must be in range 0 to 1.0");
  }
  if (a.empty() || b.empty()) {
    return a.empty() && b.empty() ? 1 : 0;
  }
  Stripped r = orderOnly(a, b);
  // Turns the similarity into the largest allowed distance. The 1e-10 offsets rounding: for 0.8
  // and length 5 the product falls just below 1 and would be cut to 0, refusing a single edit that
  // gives exactly 0.8.
  auto k = static_cast<int64_t>(
      std::fma(1.0 - minSimilarity, static_cast<double>(r.len2), 1e-10));
  if (r.len2 - r.len1 > k) {
    return -1;
  }
  if (k == 0) {
    return a == b ? 1 : -1;
  }
  strip(r);
  // rem2 is now the length difference, which was already compared with k.
  if (r.rem1 == 0) {
    return 1.0 - static_cast<double>(r.rem2) / r.len2;
  }
  prepare(rowCosts, r.rem2);
  auto bound = static_cast<int32_t>(std::min<int64_t>(k, INT_MAX));
  int32_t d = bound < r.rem2 ? levenshteinBanded(r, bound, rowCosts.data())
                             : levenshteinFull(r, rowCosts.data());
  return d == -1 ? -1 : 1.0 - static_cast<double>(d) / r.len2;
}

namespace {

// Both vectors grow together, so the size of v speaks for t as well.
void prepareBoth(std::vector<int32_t>& v, std::vector<int32_t>& t,
                 int32_t length) {
  if (static_cast<int32_t>(v.size()) < length) {
    v = std::vector<int32_t>(length, 0);
    t = std::vector<int32_t>(length, 0);
  }
}

}  // namespace

double DamerauOSA::distance(std::string_view a, std::string_view b) {
  Stripped r;
  double result = 0;
  if (unboundedShortcuts(a, b, r, result)) {
    return result;
  }
  prepareBoth(rowCosts, transpositionCosts, r.rem2);
  return osaFull(r, rowCosts.data(), transpositionCosts.data());
}

double DamerauOSA::distance(std::string_view a, std::string_view b,
                            double maxDistance) {
  Stripped r;
  int32_t k = 0;
  double result = 0;
  if (boundedShortcuts(a, b, maxDistance, r, k, result)) {
    return result;
  }
  prepareBoth(rowCosts, transpositionCosts, r.rem2);
  return k < r.rem2
             ? osaBanded(r, k, rowCosts.data(), transpositionCosts.data())
             : osaFull(r, rowCosts.data(), transpositionCosts.data());
}

// _chosen points at a member of this same object, so the selector has to stay where it was built.
// The default case catches integers cast to the enum that name no algorithm.
DistanceSelector::DistanceSelector(DistanceAlgorithm algorithm) {
  switch (algorithm) {
    case DistanceAlgorithm::Levenshtein:
      _chosen = &_levenshtein;
      break;
    case DistanceAlgorithm::DamerauOSA:
      _chosen = &_osa;
      break;
    default:
      throw std::invalid_argument("Unknown distance algorithm.");
  }
}

}  // namespace velmora::text

/*
 * Pins down the arithmetic of the Adam and SGD updates, their archives, and the check that refuses
 * an update before it writes values that are not finite. Adam is held bit for bit to a scalar step
 * written out here, for dense updates and for marked rows, columns or both. An optimizer carries
 * its moments from one call to the next, so the reference moments have to be stepped alongside it,
 * in the same order. Updates add the step to the parameters and zero the gradients they used, so
 * tests refill the gradients before a further step or rely on the zeros.
 */
#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/Adam.h>
#include <velmora/core/Input.h>
#include <velmora/core/SGD.h>
#include "core/MessageCases.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

namespace velmora::tovel {
namespace {

// The Adam step written out independently, with explicit fused multiply-adds.
void referenceAdam(std::vector<float>& params, std::vector<float>& grads,
                   std::vector<float>& m, std::vector<float>& v, float lr,
                   uint32_t steps) {
  // These have to equal the defaults of AdamFactory(), since the tests compare this step with
  // optimizers made from it.
  const float b1 = 0.9f, b2 = 0.999f, eps = 1e-7f;
  // The powers are taken in double and narrowed to float last; doing it all in float could change
  // the final bits. At step 1, c1 is about 0.1 and c2 about 0.001. Step 0 would make both 0, and
  // both end up in a divisor.
  float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(b1), steps));
  float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(b2), steps));
  for (size_t j = 0; j < params.size(); j++) {
    float g = grads[j];
    // In exact arithmetic this is b1 * m + (1 - b1) * g, but the fused form rounds once, so
    // another spelling can differ in the last bit. From m = 0 and g = 0.1 it gives 0.9 * -0.1 +
    // 0.1 = 0.01.
    m[j] = fmaf(b1, m[j] - g, g);
    v[j] = fmaf(b2, v[j] - g * g, g * g);
    // Order matters for the bits: v is corrected before the root, and c1 scales the divisor
    // instead of dividing m. For a first step with g = 0.1 and lr = 0.01, m is 0.01 and v is 1e-5,
    // so the step is 0.0001 / (0.1 * 0.1) = 0.01: about the rate, whatever the size of g.
    params[j] = params[j] + (m[j] * lr) / ((sqrtf(v[j] / c2) + eps) * c1);
    grads[j] = 0.0f;
  }
}

TEST(Adam, StepsMatchReferenceBitForBit) {
  std::vector<float> params = {0.5f, -1.25f, 3.0f, 0.0f, 1e-3f, -7.5f};
  std::vector<float> grads = {0.1f, -0.3f, 0.0f, 2.5f, -1e-5f, 0.77f};
  auto refParams = params;
  auto refGrads = grads;
  std::vector<float> m(6, 0.0f), v(6, 0.0f);

  auto adam = AdamFactory().makeOptimizer(2, 3);
  adam->updateDense(params, grads, 0.01f, 1);
  referenceAdam(refParams, refGrads, m, v, 0.01f, 1);
  EXPECT_EQ(params, refParams);
  EXPECT_EQ(grads, std::vector<float>(6, 0.0f));
  EXPECT_EQ(params[2], 3.0f);  // a zero gradient moves nothing at first
  EXPECT_NEAR(params[0], 0.5f + 0.01f, 1e-6);

  // A later zero gradient still moves a parameter with momentum.
  float afterFirst = params[0];
  // The first step zeroed the gradients, so the moments alone drive this one. For element 0,
  // momentum falls from 0.01 to 0.009 and stays positive, so the parameter keeps rising.
  adam->updateDense(params, grads, 0.01f, 2);
  referenceAdam(refParams, refGrads, m, v, 0.01f, 2);
  EXPECT_EQ(params, refParams);
  EXPECT_GT(params[0], afterFirst);
  // The cast to a reference throws if the factory made another type, so a wrong optimizer fails
  // the test here.
  auto& state = dynamic_cast<Adam&>(*adam);
  EXPECT_EQ(state.momentum(), m);
  EXPECT_EQ(state.velocity(), v);
}

// Marked rows alone and in runs, long enough for full vectors and a tail,
// and marked columns, most of them (taken under a mask) or few (taken from a
// list), on several threads: every updated element gets the reference's
// bits.
TEST(Adam, SparseUpdatesMatchReferenceBitForBit) {
  // 67 is prime, so no vector width divides a row evenly and a tail is left over.
  const uint64_t rows = 37, cols = 67;
  std::vector<bool> usedRows(rows), usedCols(cols);
  // The rule marks row 0 alone and then pairs such as 2-3 and 5-6. Row 19 fills the gap between
  // 17-18 and 20-21, which gives one run of five rows.
  for (uint64_t r = 0; r < rows; r++) usedRows[r] = r % 3 != 1 || r == 19;
  enum Kind { Rows, Cols, Both, FewCols, BothFewCols };
  int before = omp_get_max_threads();
  omp_set_num_threads(8);
  for (Kind kind : {Rows, Cols, Both, FewCols, BothFewCols}) {
    SCOPED_TRACE(kind);
    const bool few = kind == FewCols || kind == BothFewCols;
    for (uint64_t c = 0; c < cols; c++) {
      // Of the 67 columns, the first rule marks 14 and the second 50, which brings out the two
      // ways of picking columns.
      usedCols[c] = few ? c % 5 == 1 : c % 4 != 2;
    }
    std::vector<float> params(rows * cols), grads(rows * cols);
    for (size_t j = 0; j < params.size(); j++) {
      params[j] = std::sin(static_cast<float>(j) * 0.11f);
    }
    auto refParams = params;
    std::vector<float> m(rows * cols), v(rows * cols);
    auto adam = AdamFactory().makeOptimizer(rows, cols);
    for (uint32_t step = 1; step <= 3; step++) {
      for (size_t j = 0; j < grads.size(); j++) {
        // Unmarked elements get gradients too, so an update that strays outside the selection
        // changes a parameter or a moment and is noticed.
        grads[j] = std::cos(static_cast<float>(j * step) * 0.37f);
      }
      auto refGrads = grads;
      if (kind == Rows) {
        adam->updateSparseRows(params, grads, usedRows, 0.01f, step, false);
      } else if (kind == Cols || kind == FewCols) {
        adam->updateSparseCols(params, grads, usedCols, 0.01f, step);
      } else {
        adam->updateSparseRowsAndCols(params, grads, usedRows, usedCols, 0.01f,
                                      step);
      }
      for (uint64_t j = 0; j < params.size(); j++) {
        // The first half is the row condition, which holds trivially when columns alone are
        // marked; the second is the column condition, which holds trivially for Rows.
        bool marked = (kind == Cols || kind == FewCols || usedRows[j / cols]) &&
                      (kind == Rows || usedCols[j % cols]);
        // Skipped elements keep their old reference values, so the comparison of whole arrays
        // after the steps also proves that unmarked elements were left alone.
        if (!marked) continue;
        // Vectors of one element let the reference step run on a single position. Its parameter
        // and moments are written back below; the gradient is not, as the next step refills it.
        std::vector<float> p{refParams[j]}, g{refGrads[j]}, rm{m[j]}, rv{v[j]};
        referenceAdam(p, g, rm, rv, 0.01f, step);
        refParams[j] = p[0];
        m[j] = rm[0];
        v[j] = rv[0];
      }
    }
    EXPECT_EQ(params, refParams);
    auto& state = dynamic_cast<Adam&>(*adam);
    EXPECT_EQ(state.momentum(), m);
    EXPECT_EQ(state.velocity(), v);
  }
  omp_set_num_threads(before);
}

TEST(Optimizers, SparseUpdatesTouchOnlyMarkedElements) {
  const uint64_t rows = 67, cols = 13;
  // Five bits more than there are rows: a longer bit vector is accepted, and its extra bits stay
  // unset.
  std::vector<bool> rowBits(rows + 5), colBits(cols);
  // Row 64 breaks the pattern, as 64 % 3 = 1, and is the first row past 64 bits, where a walk over
  // packed bits moves on to the next word.
  for (uint64_t r = 0; r < rows; r++) rowBits[r] = (r % 3 == 0) || r == 64;
  for (uint64_t c = 0; c < cols; c++) colBits[c] = (c % 4 == 1);

  enum Kind { Rows, Cols, Both };
  // Makers and not optimizers, so that each kind starts from a fresh one; the momentum check
  // further down needs moments that start at zero.
  std::vector<std::function<OptimizerPtr()>> makers = {
      [&] { return AdamFactory().makeOptimizer(rows, cols); },
      [&] { return SGDFactory(0.5f).makeOptimizer(rows, cols); }};

  int before = omp_get_max_threads();
  omp_set_num_threads(8);
  for (auto& make : makers) {
    for (Kind kind : {Rows, Cols, Both}) {
      std::vector<float> params(rows * cols), grads(rows * cols);
      for (size_t j = 0; j < params.size(); j++) {
        params[j] = static_cast<float>(j % 17) * 0.25f - 2.0f;
        // Gradients run from 0.125 to 2.125 and are never zero, because on a first step a zero
        // gradient would leave a marked element unmoved and fail the EXPECT_NE below.
        grads[j] = static_cast<float>(j % 5) * 0.5f + 0.125f;
      }
      auto oldParams = params;
      auto oldGrads = grads;
      auto opt = make();
      // The row update may clear the bits it is given, so it gets a copy. With false as the last
      // argument the copy must come back unchanged; with true, further down, its row bits must
      // come back cleared.
      auto bits = rowBits;
      if (kind == Rows) {
        opt->updateSparseRows(params, grads, bits, 0.1f, 1, false);
        EXPECT_EQ(bits, rowBits);
      } else if (kind == Cols) {
        opt->updateSparseCols(params, grads, colBits, 0.1f, 1);
      } else {
        opt->updateSparseRowsAndCols(params, grads, rowBits, colBits, 0.1f, 1);
      }
      for (uint64_t r = 0; r < rows; r++) {
        for (uint64_t c = 0; c < cols; c++) {
          size_t j = r * cols + c;
          bool marked = kind == Rows   ? rowBits[r]
                        : kind == Cols ? colBits[c]
                                       : rowBits[r] && colBits[c];
          if (marked) {
            EXPECT_NE(params[j], oldParams[j]) << kind << " " << r << " " << c;
            EXPECT_EQ(grads[j], 0.0f);
          } else {
            EXPECT_EQ(params[j], oldParams[j]) << kind << " " << r << " " << c;
            EXPECT_EQ(grads[j], oldGrads[j]);
          }
        }
      }
      if (auto* adam = dynamic_cast<Adam*>(opt.get())) {
        for (size_t j = 0; j < params.size(); j++) {
          // Moments began at zero and the gradients are nonzero, so momentum must be nonzero
          // exactly where the parameter moved.
          EXPECT_EQ(adam->momentum()[j] != 0.0f, params[j] != oldParams[j]);
        }
      }
    }
    auto opt = make();
    std::vector<float> params(rows * cols, 1.0f), grads(rows * cols, 1.0f);
    auto bits = rowBits;
    opt->updateSparseRows(params, grads, bits, 0.1f, 1, true);
    for (uint64_t r = 0; r < rows; r++) EXPECT_FALSE(bits[r]);
    EXPECT_EQ(bits.size(), rowBits.size());
  }
  omp_set_num_threads(before);
}

TEST(Optimizers, DenseUpdateIsIndependentOfThreads) {
  auto run = [](int threads) {
    int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    // 10007 elements cannot be shared out evenly among 8 threads, so the shares or their last
    // vectors differ from those of a single thread.
    std::vector<float> params(10007), grads(10007);
    for (size_t j = 0; j < params.size(); j++) {
      params[j] = std::sin(static_cast<float>(j));
      grads[j] = std::cos(static_cast<float>(j) * 0.37f);
    }
    auto adam = AdamFactory().makeOptimizer(1, params.size());
    // The caller supplies the step number, so a new optimizer can start at step 3.
    adam->updateDense(params, grads, 0.001f, 3);
    omp_set_num_threads(before);
    return params;
  };
  EXPECT_EQ(run(1), run(8));
}

TEST(Optimizers, VectorisedDenseAdamHasTheElementLoopsBits) {
  // Two full pieces of the dense update and a partial one, against the row
  // loop updating every row element by element.
  constexpr uint64_t kRows = 3, kCols = 12001;
  std::vector<float> results[2];
  for (bool dense : {true, false}) {
    std::vector<float> params(kRows * kCols), grads(kRows * kCols);
    auto adam = AdamFactory().makeOptimizer(kRows, kCols);
    for (uint32_t step = 1; step <= 3; step++) {
      for (size_t j = 0; j < params.size(); j++) {
        // Parameters are set before the first step and then carry over, while the gradients are
        // refilled each time because the update zeroes them.
        params[j] = step == 1 ? std::sin(static_cast<float>(j)) : params[j];
        // Every fifth gradient is zero in all three steps, so its moments stay at zero and the
        // step is 0 / (eps * c1) = 0: eps keeps the divisor off zero.
        grads[j] =
            j % 5 == 0 ? 0.0f : std::cos(static_cast<float>(j * step) * 0.37f);
      }
      std::vector<bool> all(kRows, true);
      if (dense) {
        adam->updateDense(params, grads, 0.001f, step);
      } else {
        adam->updateSparseRows(params, grads, all, 0.001f, step, false);
      }
    }
    // The bool is the index: results[1] holds the dense update, results[0] the row loop.
    results[dense] = params;
  }
  EXPECT_EQ(results[0], results[1]);
}

TEST(SGD, ClippingAndSteps) {
  struct Case {
    std::optional<float> clip;
    float grad;
    float moved;
  };
  // The expected move is the rate times the clipped gradient: 5 is clipped to 1 and moves 0.5,
  // without a clip it moves 2.5, and -5 is clipped to -1 and moves -0.5. The clip therefore bounds
  // both signs. Step 7 plays no part in the result.
  for (const auto& c : std::vector<Case>{{1.0f, 5.0f, 0.5f},
                                         {std::nullopt, 5.0f, 2.5f},
                                         {1.0f, -5.0f, -0.5f}}) {
    std::vector<float> params = {1.0f}, grads = {c.grad};
    SGD(1, 1, c.clip).updateDense(params, grads, 0.5f, 7);
    EXPECT_EQ(params[0], 1.0f + c.moved);
    EXPECT_EQ(grads[0], 0.0f);
  }
}

TEST(Optimizers, RefuseMismatchedArrays) {
  auto adam = AdamFactory().makeOptimizer(2, 2);
  std::vector<float> params(5), grads(5), grads3(3);
  testing::expectMessages<std::invalid_argument>({
      {[&] { adam->updateDense(params, grads, 0.1f, 1); },
       "Expected parameters and gradients of 4 values in optimizer update but "
       "received 5 parameters and 5 gradients."},
      {[&] { checkUpdateSizes(params, grads3, 5, 1); },
       "Expected parameters and gradients of 5 values in optimizer update but "
       "received 5 parameters and 3 gradients."},
  });
  std::vector<float> p4(4), g4(4);
  // One bit for two rows is refused, whereas the sparse test above passes more bits than rows.
  std::vector<bool> shortBits(1);
  EXPECT_THROW(adam->updateSparseRows(p4, g4, shortBits, 0.1f, 1, true),
               std::invalid_argument);
  // Step 0 is refused because the bias corrections 1 - beta^0 would be zero, and Adam divides by
  // them.
  EXPECT_THROW(adam->updateDense(p4, g4, 0.1f, 0), std::invalid_argument);

  // An optimizer without rows has nothing to update even with all five columns marked. The calls
  // need no expectations: they must return without throwing.
  auto empty = AdamFactory().makeOptimizer(0, 5);
  std::vector<float> none;
  std::vector<bool> noBits, colBits(5, true);
  empty->updateSparseRows(none, none, noBits, 0.1f, 1, true);
  empty->updateSparseCols(none, none, colBits, 0.1f, 1);
}

// Serializes the tree and reads it back, which gives a tree that no longer depends on the live
// arrays. Adam's state can be loaded from such a tree but not from the one toArchive() returns.
ar::ConstArchivePtr throughBytes(const ar::ConstArchivePtr& archive) {
  std::stringstream bytes;
  ar::serialize(archive, bytes);
  return ar::deserialize(bytes);
}

TEST(Optimizers, Archives) {
  // Each value differs from the default, so a field that was dropped on the way could not pass by
  // falling back to it.
  auto adamFactory = OptimizerFactory::fromArchive(
      *throughBytes(AdamFactory(0.8f, 0.99f, 1e-5f).toArchive()));
  auto& af = dynamic_cast<AdamFactory&>(*adamFactory);
  EXPECT_EQ(af.beta1(), 0.8f);
  EXPECT_EQ(af.beta2(), 0.99f);
  EXPECT_EQ(af.eps(), 1e-5f);

  auto plain = SGDFactory().toArchive();
  // A single entry shows that an unset clip is left out of the archive; loading then has to take
  // its absence as no clip.
  EXPECT_EQ(dynamic_cast<const ar::Map&>(*plain).size(), 1u);
  auto sgdBack = OptimizerFactory::fromArchive(*throughBytes(plain));
  EXPECT_FALSE(dynamic_cast<SGDFactory&>(*sgdBack).gradClip().has_value());
  auto clipped = OptimizerFactory::fromArchive(*SGDFactory(2.0f).toArchive());
  EXPECT_EQ(dynamic_cast<SGDFactory&>(*clipped).gradClip(), 2.0f);

  // Adam state goes through bytes with its owner kept alive by the tree.
  auto owner = Input::make(1)->op();
  auto adam = AdamFactory().makeOptimizer(2, 3);
  std::vector<float> params(6, 1.0f), grads = {1, 2, 3, 4, 5, 6};
  // One update fills the moments, as a restored optimizer whose moments were all zero would
  // otherwise compare equal.
  adam->updateDense(params, grads, 0.1f, 1);
  auto back = Optimizer::fromArchive(*throughBytes(adam->toArchive(owner)));
  auto& a = dynamic_cast<Adam&>(*adam);
  auto& b = dynamic_cast<Adam&>(*back);
  EXPECT_EQ(b.momentum(), a.momentum());
  EXPECT_EQ(b.velocity(), a.velocity());
  EXPECT_EQ(b.rows(), 2u);
  // The same tree without the trip through bytes is refused. SGD, just below, loads straight from
  // its tree.
  EXPECT_THROW(Optimizer::fromArchive(*adam->toArchive(owner)),
               std::runtime_error);

  auto sgd = Optimizer::fromArchive(*SGD(3, 4, 1.5f).toArchive(owner));
  EXPECT_EQ(dynamic_cast<SGD&>(*sgd).gradClip(), 1.5f);

  // Tags are matched by case: the archive made further down uses "adam", so "Adam" is as unknown
  // as "rmsprop". Optimizers and factories report it with the same message.
  for (std::string tag : {"Adam", "SGD", "rmsprop"}) {
    auto map = ar::Map::make();
    map->set("type", ar::value(tag));
    std::string message =
        "Invalid optimizer type specifier '" + tag + "' in fromArchive.";
    try {
      Optimizer::fromArchive(*map);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message);
    }
    try {
      OptimizerFactory::fromArchive(*map);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message);
    }
  }

  // Saved moments that do not fit rows x cols are refused on load.
  std::vector<float> three(3, 0.0f), four(4, 0.0f);
  // Builds an Adam archive by hand in which everything but the moment sizes fits a 2 x 2
  // optimizer, so a refusal can be put down to those sizes. The referenced vectors live until the
  // bytes are written.
  auto forged = [&](const std::vector<float>& momentum,
                    const std::vector<float>& velocity) {
    auto map = ar::Map::make();
    map->set("type", ar::value(std::string("adam")));
    map->set("momentum", ar::ParameterReference::make(momentum, owner));
    map->set("velocity", ar::ParameterReference::make(velocity, owner));
    map->set("rows", ar::value<uint64_t>(2));
    map->set("cols", ar::value<uint64_t>(2));
    map->set("beta1", ar::value(0.9f));
    map->set("beta2", ar::value(0.999f));
    map->set("eps", ar::value(1e-7f));
    return throughBytes(map);
  };
  try {
    Optimizer::fromArchive(*forged(three, four));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Size of momentum doesn't match rows and cols.");
  }
  // Momentum fits the 4 elements here, so the first check passes and velocity, which is compared
  // with momentum, gives the second message.
  try {
    Optimizer::fromArchive(*forged(four, three));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Size of momentum and velocity don't match in adam.");
  }
}

TEST(Adam, FromLegacyMoments) {
  std::string bytes;
  {
    std::ostringstream out(std::ios::binary);
    ar::BinaryOutputArchive archive(out);
    // The byte works the other way round from its name: 0 means that the state follows, and the 1
    // used further down means that there is none.
    uint8_t present = 0;
    std::vector<float> m = {1, 2}, unused = {9}, v = {3, 4};
    archive(present);
    archive(cereal::make_size_tag(static_cast<cereal::size_type>(2)));
    archive(m[0], m[1]);
    // The middle vector has to be read to reach the velocity behind it, but its content is not
    // used: its length of 1 fits nothing and is still accepted.
    archive(cereal::make_size_tag(static_cast<cereal::size_type>(1)));
    archive(unused[0]);
    archive(cereal::make_size_tag(static_cast<cereal::size_type>(2)));
    archive(v[0], v[1]);
    bytes = out.str();
  }
  std::istringstream in(bytes, std::ios::binary);
  ar::BinaryInputArchive archive(in);
  auto state = AdamLegacyState::load(archive);
  ASSERT_TRUE(state.has_value());
  auto adam = Adam::fromMoments(*state, 1, 2);
  EXPECT_EQ(adam->momentum(), (std::vector<float>{1, 2}));
  EXPECT_EQ(adam->velocity(), (std::vector<float>{3, 4}));

  std::istringstream absent(std::string("\x01", 1), std::ios::binary);
  ar::BinaryInputArchive absentArchive(absent);
  EXPECT_FALSE(AdamLegacyState::load(absentArchive).has_value());

  // Both sizes are wrong here, and the message about momentum has to win, which fixes the order of
  // the checks. The next case has a fitting momentum and so reaches the velocity check.
  AdamLegacyState bothWrong{{1, 2, 3}, {}, {1}};
  try {
    Adam::fromMoments(bothWrong, 2, 2);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Size of momentum doesn't match rows and cols.");
  }
  AdamLegacyState velocityWrong{{1, 2, 3, 4}, {}, {1}};
  try {
    Adam::fromMoments(velocityWrong, 2, 2);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Size of momentum and velocity don't match in adam.");
  }
}

}  // namespace
}  // namespace velmora::tovel

namespace velmora::tovel {
namespace {

// What an update would write, from running it on copies.
bool updateWritesFinite(Optimizer& optimizer, std::vector<float> params,
                        std::vector<float> grads, const UpdateSelection& sel,
                        float lr, uint32_t step) {
  // The arrays are copies, so the caller's stay as they were, but the optimizer is a reference and
  // its moments do move on. Pass a twin, not the optimizer still to be checked.
  optimizer.update(params, grads, sel, lr, step);
  for (float p : params) {
    if (!std::isfinite(p)) return false;
  }
  // For SGD the cast gives null and the parameters alone decide. For Adam a moment can overflow
  // while the parameters stay finite, so both arrays are read too.
  if (auto* adam = dynamic_cast<Adam*>(&optimizer)) {
    for (size_t j = 0; j < params.size(); j++) {
      if (!std::isfinite(adam->momentum()[j]) ||
          !std::isfinite(adam->velocity()[j])) {
        return false;
      }
    }
  }
  return true;
}

// The check refuses an update exactly when it would write a value that is
// not finite into a parameter or the state (or its gradients are not
// finite), over every kind of selection,
// from gradients, rates and parameters at and around the float range's end:
// the bound it takes for ordinary rates never hides one, and never refuses
// a finite one.
TEST(UpdateCheck, RefusesExactlyTheUpdatesThatWriteValuesThatAreNotFinite) {
  const float big = std::numeric_limits<float>::max();
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The middle values straddle the point where a square leaves the float range, which matters to
  // Adam's velocity: 1.8e19 squared is 3.24e38 and still fits below 3.4e38, while 1.9e19 squared
  // is 3.61e38 and does not.
  const std::vector<float> gradients = {0.5f,   -2.0f, 1e18f, 1.8e19f, 1.9e19f,
                                        1e30f, big,   inf,   -inf,    nan};
  const std::vector<float> rates = {1e-3f, 1.0f, 0x1p63f, 1e25f, 1e30f, big};
  // The largest float alone does not force a refusal: adding a small step to it rounds back to the
  // same value.
  const std::vector<float> starts = {0.25f, -3e38f, big};
  const uint64_t rows = 4, cols = 3;
  // Row 3 and column 1 are both marked, so index 3 * 3 + 1 = 10, where the gradient under test
  // goes, lies inside all four selections.
  std::vector<bool> row_bits = {true, false, false, true};
  std::vector<bool> col_bits = {false, true, false};
  const std::vector<UpdateSelection> selections = {
      {}, {&row_bits, nullptr}, {nullptr, &col_bits}, {&row_bits, &col_bits}};
  // An eps of 0 takes away the term that keeps Adam's divisor off zero, and SGD with a clip can
  // turn even an infinite gradient into a finite step.
  std::vector<OptimizerFactoryPtr> factories = {
      AdamFactory::make(), AdamFactory::make(0.9f, 0.999f, 0.0f),
      SGDFactory::make(), SGDFactory::make(1.0f)};
  // The loops make 4 * 10 * 6 * 3 * 4 = 2880 cases. The limits at the end ask for more than 576
  // and fewer than 2304 refusals, so a check that gives one answer throughout cannot pass.
  uint64_t refused = 0, cases = 0;
  for (const auto& factory : factories) {
    for (float g : gradients) {
      for (float lr : rates) {
        for (float start : starts) {
          for (size_t s = 0; s < selections.size(); s++) {
            SCOPED_TRACE(::testing::Message() << "g " << g << " lr " << lr
                                            << " p " << start << " sel " << s);
            // A first ordinary update leaves moments to start from.
            auto optimizer = factory->makeOptimizer(rows, cols);
            std::vector<float> params(rows * cols, start);
            std::vector<float> grads(rows * cols, 0.01f);
            optimizer->update(params, grads, {}, 1e-3f, 1);
            // The element of the selection in row 3, column 1 holds g.
            grads.assign(rows * cols, 0.5f);
            grads[3 * cols + 1] = g;
            // The expectation from a twin in the same state.
            auto replay = factory->makeOptimizer(rows, cols);
            std::vector<float> replay_params(rows * cols, start);
            std::vector<float> replay_grads(rows * cols, 0.01f);
            replay->update(replay_params, replay_grads, {}, 1e-3f, 1);
            // The twin had the same first update, so its moments match, and it gets the very
            // arrays that the check below sees. The real update runs on the twin, which leaves
            // optimizer at the state before step 2.
            bool expected = updateWritesFinite(*replay, params, grads,
                                               selections[s], lr, 2);
            UpdateCheck check =
                optimizer->checkUpdate(params, grads, selections[s], lr, 2);
            // Gradients that are not finite are refused even where a clamp
            // would make the step finite.
            EXPECT_EQ(!check.refused(), expected && std::isfinite(g));
            // A bound the backward pass kept, exact or loose, changes no
            // answer: it only spares reading the gradients.
            float largest = std::isnan(g) ? inf : std::max(0.5f, std::fabs(g));
            // The loose bound overflows to infinity for the largest gradients, and even that must
            // not change the answer.
            for (float kept : {largest, largest * 1e3f}) {
              UpdateSelection bounded = selections[s];
              bounded.kept_bound = kept;
              UpdateCheck with_bound =
                  optimizer->checkUpdate(params, grads, bounded, lr, 2);
              EXPECT_EQ(with_bound.cause, check.cause) << "kept " << kept;
              // The reported value has to be the true largest gradient, not the looser bound that
              // was handed in.
              EXPECT_EQ(with_bound.largest_gradient, check.largest_gradient);
            }
            refused += check.refused();
            cases++;
          }
        }
      }
    }
  }
  // Both answers occur often.
  EXPECT_GT(refused, cases / 5);
  EXPECT_LT(refused, cases * 4 / 5);
}

TEST(UpdateCheck, KeptBoundHoldsWhatWasWrittenOrAdded) {
  const float inf = std::numeric_limits<float>::infinity();
  // With the sign bit cleared, floats sort by their bits as integers, with infinity and NaN above
  // every finite value, so one maximum can speak for a whole array.
  auto bits = [](std::vector<float> values) {
    return largestMagnitudeBits(values.data(), values.size());
  };
  KeptGradientBound bound;
  EXPECT_EQ(bound.bound(), 0.0f);
  bound.note(bits({0.5f, -3.0f, 2.0f}));
  bound.note(bits({1.0f}));
  // note() keeps the maximum magnitude: -3 counts as 3, and the later 1 does not lower it.
  EXPECT_EQ(bound.bound(), 3.0f);
  // What an add bounds comes on top, rounded up.
  bound.add(0.1);
  // The sum 3.1 is checked in double and must lie strictly below the bound, since a float rounded
  // down would no longer cover the true value.
  EXPECT_GT(static_cast<double>(bound.bound()), 3.1);
  EXPECT_LT(bound.bound(), 3.1001f);
  EXPECT_EQ(largestMagnitude(std::vector<float>{1.0f, 7.0f, -9.0f}.data(), 3),
            9.0f);
  // A NaN or infinity written leaves no finite bound.
  bound.note(bits({std::numeric_limits<float>::quiet_NaN()}));
  EXPECT_EQ(bound.bound(), inf);
  bound.reset();
  // 1e300 does not fit a float, so the bound has to become infinity, which still covers it.
  bound.add(1e300);
  EXPECT_EQ(bound.bound(), inf);
  // Handed out for writing, it is unknown until zeroed, whatever is noted.
  bound.reset();
  bound.forget();
  bound.note(bits({1.0f}));
  bound.add(1.0);
  // A negative bound stands for unknown, apart from 0 for zeroed gradients and infinity for no
  // finite bound. Neither note() nor add() may lift it; reset() does.
  EXPECT_LT(bound.bound(), 0.0f);
  bound.reset();
  EXPECT_EQ(bound.bound(), 0.0f);
}

TEST(UpdateCheck, NamesTheCause) {
  const uint64_t n = 8;
  // This optimizer is checked but not updated, so its moments stay at zero and step 1 is right for
  // each call.
  auto adam = AdamFactory::make()->makeOptimizer(1, n);
  std::vector<float> params(n, 0.5f), grads(n, 0.25f);
  EXPECT_FALSE(adam->checkUpdate(params, grads, {}, 1e-3f, 1).refused());
  grads[5] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(adam->checkUpdate(params, grads, {}, 1e-3f, 1).cause,
            UpdateCheck::Cause::GradientsNotFinite);
  // 1e30 is a finite float, but its square of 1e60 is not, so Adam blames the size of the gradient
  // and not the rate. The size is reported without its sign.
  grads[5] = -1e30f;
  auto check = adam->checkUpdate(params, grads, {}, 1e-3f, 1);
  EXPECT_EQ(check.cause, UpdateCheck::Cause::GradientsTooLarge);
  EXPECT_EQ(check.largest_gradient, 1e30f);
  // Adam's first step is about the rate: from 3e38 it leaves the range.
  grads[5] = 0.25f;
  std::vector<float> high(n, 3e38f);
  // From 0.5 a step of about 3e38 stays below the float limit of 3.4e38; from 3e38 the same step
  // would reach 6e38. The gradients are ordinary, so the rate is named.
  EXPECT_FALSE(adam->checkUpdate(params, grads, {}, 3e38f, 1).refused());
  EXPECT_EQ(adam->checkUpdate(high, grads, {}, 3e38f, 1).cause,
            UpdateCheck::Cause::Rate);
  // SGD takes 1e30 gradients at an ordinary rate: the step is finite.
  auto sgd = SGDFactory::make()->makeOptimizer(1, n);
  grads[5] = -1e30f;
  // SGD does not square the gradient: 1e30 * 1e-3 = 1e27 fits, while 1e30 * 1e10 = 1e40 does not
  // and is put down to the rate.
  EXPECT_FALSE(sgd->checkUpdate(params, grads, {}, 1e-3f, 1).refused());
  EXPECT_EQ(sgd->checkUpdate(params, grads, {}, 1e10f, 1).cause,
            UpdateCheck::Cause::Rate);
}

}  // namespace
}  // namespace velmora::tovel

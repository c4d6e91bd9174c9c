#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/Adam.h>
#include <velmora/core/Input.h>
#include <velmora/core/SGD.h>
#include "core/MessageCases.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <sstream>

namespace velmora::tovel {
namespace {

// The Adam step written out independently, with explicit fused multiply-adds.
void referenceAdam(std::vector<float>& params, std::vector<float>& grads,
                   std::vector<float>& m, std::vector<float>& v, float lr,
                   uint32_t steps) {
  const float b1 = 0.9f, b2 = 0.999f, eps = 1e-7f;
  float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(b1), steps));
  float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(b2), steps));
  for (size_t j = 0; j < params.size(); j++) {
    float g = grads[j];
    m[j] = fmaf(b1, m[j] - g, g);
    v[j] = fmaf(b2, v[j] - g * g, g * g);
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
  adam->updateDense(params, grads, 0.01f, 2);
  referenceAdam(refParams, refGrads, m, v, 0.01f, 2);
  EXPECT_EQ(params, refParams);
  EXPECT_GT(params[0], afterFirst);
  auto& state = dynamic_cast<Adam&>(*adam);
  EXPECT_EQ(state.momentum(), m);
  EXPECT_EQ(state.velocity(), v);
}

// Marked rows alone and in runs, long enough for full vectors and a tail,
// and marked columns, most of them (taken under a mask) or few (taken from a
// list), on several threads: every updated element gets the reference's
// bits.
TEST(Adam, SparseUpdatesMatchReferenceBitForBit) {
  const uint64_t rows = 37, cols = 67;
  std::vector<bool> usedRows(rows), usedCols(cols);
  for (uint64_t r = 0; r < rows; r++) usedRows[r] = r % 3 != 1 || r == 19;
  enum Kind { Rows, Cols, Both, FewCols, BothFewCols };
  int before = omp_get_max_threads();
  omp_set_num_threads(8);
  for (Kind kind : {Rows, Cols, Both, FewCols, BothFewCols}) {
    SCOPED_TRACE(kind);
    const bool few = kind == FewCols || kind == BothFewCols;
    for (uint64_t c = 0; c < cols; c++) {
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
        bool marked = (kind == Cols || kind == FewCols || usedRows[j / cols]) &&
                      (kind == Rows || usedCols[j % cols]);
        if (!marked) continue;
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
  std::vector<bool> rowBits(rows + 5), colBits(cols);
  for (uint64_t r = 0; r < rows; r++) rowBits[r] = (r % 3 == 0) || r == 64;
  for (uint64_t c = 0; c < cols; c++) colBits[c] = (c % 4 == 1);

  enum Kind { Rows, Cols, Both };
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
        grads[j] = static_cast<float>(j % 5) * 0.5f + 0.125f;
      }
      auto oldParams = params;
      auto oldGrads = grads;
      auto opt = make();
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
    std::vector<float> params(10007), grads(10007);
    for (size_t j = 0; j < params.size(); j++) {
      params[j] = std::sin(static_cast<float>(j));
      grads[j] = std::cos(static_cast<float>(j) * 0.37f);
    }
    auto adam = AdamFactory().makeOptimizer(1, params.size());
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
        params[j] = step == 1 ? std::sin(static_cast<float>(j)) : params[j];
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
  std::vector<bool> shortBits(1);
  EXPECT_THROW(adam->updateSparseRows(p4, g4, shortBits, 0.1f, 1, true),
               std::invalid_argument);
  EXPECT_THROW(adam->updateDense(p4, g4, 0.1f, 0), std::invalid_argument);

  auto empty = AdamFactory().makeOptimizer(0, 5);
  std::vector<float> none;
  std::vector<bool> noBits, colBits(5, true);
  empty->updateSparseRows(none, none, noBits, 0.1f, 1, true);
  empty->updateSparseCols(none, none, colBits, 0.1f, 1);
}

ar::ConstArchivePtr throughBytes(const ar::ConstArchivePtr& archive) {
  std::stringstream bytes;
  ar::serialize(archive, bytes);
  return ar::deserialize(bytes);
}

TEST(Optimizers, Archives) {
  auto adamFactory = OptimizerFactory::fromArchive(
      *throughBytes(AdamFactory(0.8f, 0.99f, 1e-5f).toArchive()));
  auto& af = dynamic_cast<AdamFactory&>(*adamFactory);
  EXPECT_EQ(af.beta1(), 0.8f);
  EXPECT_EQ(af.beta2(), 0.99f);
  EXPECT_EQ(af.eps(), 1e-5f);

  auto plain = SGDFactory().toArchive();
  EXPECT_EQ(dynamic_cast<const ar::Map&>(*plain).size(), 1u);
  auto sgdBack = OptimizerFactory::fromArchive(*throughBytes(plain));
  EXPECT_FALSE(dynamic_cast<SGDFactory&>(*sgdBack).gradClip().has_value());
  auto clipped = OptimizerFactory::fromArchive(*SGDFactory(2.0f).toArchive());
  EXPECT_EQ(dynamic_cast<SGDFactory&>(*clipped).gradClip(), 2.0f);

  // Adam state goes through bytes with its owner kept alive by the tree.
  auto owner = Input::make(1)->op();
  auto adam = AdamFactory().makeOptimizer(2, 3);
  std::vector<float> params(6, 1.0f), grads = {1, 2, 3, 4, 5, 6};
  adam->updateDense(params, grads, 0.1f, 1);
  auto back = Optimizer::fromArchive(*throughBytes(adam->toArchive(owner)));
  auto& a = dynamic_cast<Adam&>(*adam);
  auto& b = dynamic_cast<Adam&>(*back);
  EXPECT_EQ(b.momentum(), a.momentum());
  EXPECT_EQ(b.velocity(), a.velocity());
  EXPECT_EQ(b.rows(), 2u);
  EXPECT_THROW(Optimizer::fromArchive(*adam->toArchive(owner)),
               std::runtime_error);

  auto sgd = Optimizer::fromArchive(*SGD(3, 4, 1.5f).toArchive(owner));
  EXPECT_EQ(dynamic_cast<SGD&>(*sgd).gradClip(), 1.5f);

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
    uint8_t present = 0;
    std::vector<float> m = {1, 2}, unused = {9}, v = {3, 4};
    archive(present);
    archive(cereal::make_size_tag(static_cast<cereal::size_type>(2)));
    archive(m[0], m[1]);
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

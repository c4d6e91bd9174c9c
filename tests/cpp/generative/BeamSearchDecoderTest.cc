/*
 * Tests beam search decoding and the training call of a generative model against a backend with
 * scripted rows. The model creates a decoder for a request, and next() runs up to one chunk of
 * steps and returns the ids generated so far. generate answers the same request in one go. Scores
 * are sums of negative log probabilities, so lower is better, and the beams are listed worst
 * first. The backend records its calls, which lets the tests check what reached it and what was
 * refused beforehand.
 */
#include "generative/ScriptedBackend.h"
#include "support/ErrorText.h"
#include "support/LineSource.h"

#include <velmora/generative/GenerativeModel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::tovel {
namespace {

using testing::ScriptedBackend;
using Ids = std::vector<uint32_t>;
using Beams = std::vector<Ids>;

// A row of `vocab` entries peaking at the id after the sequence's last.
ScriptedBackend::Row countingRow(const Ids& sequence, uint32_t vocab = 16) {
  // After an empty sequence the peak is at id 0, after 3 at id 4, and after 15 it wraps round to
  // 0. Greedy decoding therefore counts upwards.
  ScriptedBackend::Row row(vocab, 0.01f);
  row[(sequence.empty() ? 0 : sequence.back() + 1) % vocab] = 0.9f;
  return row;
}

// The cases below fill this by position, so the order of the fields is part of the table.
struct DecoderCase {
  std::string name;
  Ids input;
  // Next-token rows by full sequence, input ids included. default_row serves the sequences not
  // listed here.
  std::map<Ids, ScriptedBackend::Row> rows;
  ScriptedBackend::Row default_row;
  bool counting = false;
  // Ids that were already used are zeroed before the choice. Exempt ids escape this, and gated ids
  // are kept when their probability reaches the threshold.
  std::unordered_set<uint32_t> exempt, gated;
  float threshold = 0.0f;
  size_t chunk, max_predictions, width;
  std::optional<float> temperature;
  std::vector<std::optional<Ids>> results;  // one per next() call
  Beams beams;                              // final beams, worst first
  std::vector<double> scores;               // final scores, when checked
};

// In the last case both beams stand at ln 2 after step one. In step two the repeated id is zeroed,
// so [0] offers 1 and 2 and [1] offers 0 and 2, each at 2 ln 2. The offers of [0] fill the set,
// and the equal ones of [1] stay out.
TEST(BeamSearchDecoderTest, DecodesEachCaseAsDefined) {
  // An id with probability 0 costs -log 0, which is +infinity.
  const double inf = std::numeric_limits<double>::infinity();
  const double ln2 = std::log(2.0f), ln4 = std::log(4.0f);
  // Divided in single precision and then widened, so the exponent is the float reciprocal of the
  // temperature, about 15.87.
  const double inv063 = 1.0f / 0.063f;
  // The two cases on {0.5, 0.25, 0.25} after input 0 show when rows are normalised. Id 0 is
  // zeroed, and without a temperature id 2 keeps 0.25 and costs ln 4. Temperature 1 divides by the
  // remaining 0.5, so it costs ln 2. In the case where id 1 is both gated and exempt, its 0.4 is
  // below the threshold 0.5, so it is zeroed and id 2 wins with 0.3.
  std::vector<DecoderCase> cases = {
      {"max predictions 0 gives nothing", {1}, {}, {}, true, {}, {}, 0,
       5, 0, 2, std::nullopt, {std::nullopt, std::nullopt}, {{1}}, {0.0}},
      {"chunk 0 gives nothing", {1}, {}, {}, true, {}, {}, 0,
       0, 5, 2, std::nullopt, {std::nullopt}, {{1}}, {0.0}},
      {"chunk 4 of 10 gives 4, 8, 10 ids, then nothing", {0}, {}, {}, true,
       {}, {}, 0, 4, 10, 1, std::nullopt,
       {Ids{1, 2, 3, 4}, Ids{1, 2, 3, 4, 5, 6, 7, 8},
        Ids{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, std::nullopt, std::nullopt},
       {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, {}},
      {"width 1 takes the larger of equal ids", {}, {},
       {0.1f, 0.4f, 0.4f, 0.1f}, false, {}, {}, 0, 1, 1, 1, std::nullopt,
       {Ids{2}}, {{2}}, {-double(std::log(0.4f))}},
      // Step 1 offers (0, 2) at +inf into the empty set; step 2: beam [2]
      // fills the set with two +inf entries, beam [0]'s zero tie stays out
      // and its finite score displaces the root.
      {"+inf enters only a set not yet full; a finite score displaces it",
       {}, {{{}, {0.5f, 0.0f, 0.0f}}, {{2}, {0.6f, 0.4f, 0.0f}},
            {{0}, {0.5f, 0.5f, 0.0f}}},
       {}, false, {}, {}, 0, 2, 3, 2, std::nullopt,
       {Ids{0, 1}}, {{2, 0}, {0, 1}}, {inf, 2 * double(ln2)}},
      {"gated at the threshold is kept", {1}, {}, {0.2f, 0.3f, 0.26f, 0.24f},
       false, {}, {1}, 0.3f, 1, 1, 1, std::nullopt, {Ids{1}}, {{1, 1}}, {}},
      {"gated just below the threshold is zeroed", {1}, {},
       {0.2f, 0.2999f, 0.26f, 0.24f}, false, {}, {1}, 0.3f, 1, 1, 1,
       std::nullopt, {Ids{2}}, {{1, 2}}, {}},
      {"gated is consulted before exempt", {1}, {}, {0.2f, 0.4f, 0.3f, 0.1f},
       false, {1}, {1}, 0.5f, 1, 1, 1, std::nullopt, {Ids{2}}, {{1, 2}}, {}},
      {"exempt ids repeat", {1}, {}, {0.2f, 0.4f, 0.3f, 0.1f}, false, {1}, {},
       0, 1, 1, 1, std::nullopt, {Ids{1}}, {{1, 1}}, {}},
      {"input ids outside the window are kept", {3, 1}, {},
       {0.1f, 0.5f, 0.1f, 0.3f}, false, {}, {}, 0, 1, 1, 1, std::nullopt,
       {Ids{3}}, {{3, 1, 3}}, {}},
      {"no temperature keeps the filtered row", {0}, {}, {0.5f, 0.25f, 0.25f},
       false, {}, {}, 0, 1, 1, 1, std::nullopt, {Ids{2}}, {{0, 2}},
       {double(ln4)}},
      {"temperature 1 renormalises after the filter", {0}, {},
       {0.5f, 0.25f, 0.25f}, false, {}, {}, 0, 1, 1, 1, 1.0f, {Ids{2}},
       {{0, 2}}, {double(ln2)}},
      // 0.003^20 is far below the smallest float: relative to the largest
      // entry the rows keep their order, and the filter still holds.
      {"a temperature that underflows every entry keeps the row's order", {},
       {}, {0.001f, 0.002f, 0.003f, 0.0005f}, false, {}, {}, 0, 2, 2, 1,
       0.05f, {Ids{2, 1}}, {{2, 1}},
       {std::log(1 + std::pow(2.0 / 3, 20) + std::pow(1.0 / 3, 20) +
                 std::pow(1.0 / 6, 20)) +
        std::log(1 + std::pow(0.5, 20) + std::pow(0.25, 20))}},
      // 0.003^(1/0.063) is about 1e-40, a subnormal: 1 / sum would overflow.
      {"a temperature that leaves the largest entry subnormal keeps the "
       "row's order", {}, {}, {0.001f, 0.002f, 0.003f, 0.0005f}, false, {},
       {}, 0, 2, 2, 1, 0.063f, {Ids{2, 1}}, {{2, 1}},
       {std::log(1 + std::pow(2.0 / 3, inv063) + std::pow(1.0 / 3, inv063) +
                 std::pow(1.0 / 6, inv063)) +
        std::log(1 + std::pow(0.5, inv063) + std::pow(0.25, inv063))}},
      {"a tie with the largest score of a full set does not enter", {},
       {{{}, {0.5f, 0.5f, 0.0f}}, {{0}, {0.5f, 0.5f, 0.5f}},
        {{1}, {0.5f, 0.5f, 0.5f}}},
       {}, false, {}, {}, 0, 2, 2, 2, std::nullopt, {Ids{0, 2}},
       {{0, 1}, {0, 2}}, {2 * double(ln2), 2 * double(ln2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<ScriptedBackend>();
    backend->rows = c.rows;
    backend->default_row = c.default_row;
    if (c.counting) {
      // Counting cases leave rows and default_row empty and compute each row from the sequence.
      backend->rule = [](const Ids& s) { return countingRow(s); };
    }
    auto model = std::make_shared<GenerativeModel>(backend, c.exempt, c.gated,
                                                   c.threshold);
    auto decoder = model->streamingGenerate(c.input, {}, c.chunk,
                                            c.max_predictions, c.width,
                                            c.temperature);
    // Each call returns all ids generated so far, not just the new ones. Once the maximum is
    // reached it returns nothing, however often it is called.
    for (const auto& expected : c.results) {
      EXPECT_EQ(decoder.next(), expected);
    }
    // The beams contain the input ids, which next() leaves out.
    EXPECT_EQ(decoder.candidateSequences(), c.beams);
    if (!c.scores.empty()) {
      ASSERT_EQ(decoder.candidateScores().size(), c.scores.size());
      for (size_t i = 0; i < c.scores.size(); i++) {
        // Infinite scores need plain equality: infinity minus infinity is not a number, so a
        // distance check would fail.
        if (std::isinf(c.scores[i])) {
          EXPECT_EQ(decoder.candidateScores()[i], c.scores[i]);
        } else {
          EXPECT_NEAR(decoder.candidateScores()[i], c.scores[i], 1e-6);
        }
      }
    }
    // generate runs the same request in one chunk.
    if (c.chunk > 0 && c.chunk == c.max_predictions) {
      EXPECT_EQ(model->generate(c.input, {}, c.max_predictions, c.width,
                                c.temperature),
                c.results.front().value_or(Ids{}));
    }
  }
}

// Rows whose entries lie close together (within 1e-6 of each other, the
// largest at a low id), tempered from the smallest accepted temperature to
// 1e12: width 1 takes the untempered greedy ids, and wider beams keep the
// best sequences with their scores, against an exhaustive reference in long
// double.
TEST(BeamSearchDecoderTest, TemperingKeepsTheOrderOfCloseEntries) {
  const uint32_t vocab = 6;
  // The row after a sequence: entry i is 1 + (i + 3 x last) mod 6 steps of
  // 1e-7, scaled to sum near 1; the peak moves with the last id.
  auto rowOf = [&](const Ids& s) {
    ScriptedBackend::Row row(vocab);
    uint32_t last = s.empty() ? 0 : s.back();
    for (uint32_t i = 0; i < vocab; i++) {
      // The subtracted term is 0 at i = 5 after an empty sequence or an even last id, and at i = 2
      // after an odd one. The greedy ids are therefore 5, 2, 5.
      row[i] = (1.0f - 1e-7f * float((i + 3 * last + 1) % vocab)) / vocab;
    }
    return row;
  };
  auto backend = std::make_shared<ScriptedBackend>();
  backend->rule = rowOf;
  // All six ids are exempt, so repeated ids are not zeroed. The reference below relies on this, as
  // it uses whole rows.
  auto model = std::make_shared<GenerativeModel>(
      backend, std::unordered_set<uint32_t>{1, 2, 3, 4, 5, 0},
      std::unordered_set<uint32_t>{}, 0.0f);
  const Ids greedy = model->generate({}, {}, 3, 1, std::nullopt);

  // Every sequence of 2 ids with its tempered score: minus the sum of
  // log(p^(1/T) / sum of the row's powers).
  auto reference = [&](long double t) {
    std::vector<std::pair<long double, Ids>> all;
    auto logTempered = [&](const Ids& s, uint32_t id) {
      auto row = rowOf(s);
      long double sum = 0;
      // Dividing by the first entry keeps the powers near 1 where p^(1/t) itself could underflow.
      // The factor cancels, because the next line divides by it too.
      for (float p : row) sum += std::pow((long double)p / row[0], 1 / t);
      return std::log((long double)row[id] / row[0]) / t - std::log(sum);
    };
    for (uint32_t a = 0; a < vocab; a++) {
      for (uint32_t b = 0; b < vocab; b++) {
        // The second id is scored on the row that follows the first, which gives 36 sequences in
        // all.
        all.push_back({-logTempered({}, a) - logTempered({a}, b), Ids{a, b}});
      }
    }
    // Pairs sort by score first, so the front is the cheapest sequence.
    std::sort(all.begin(), all.end());
    return all;
  };

  // The reciprocal of the largest float is itself rounded, so its own reciprocal may overflow. The
  // loop steps up until it is finite.
  float smallest = 1.0f / std::numeric_limits<float>::max();
  while (!std::isfinite(1.0f / smallest)) {
    smallest = std::nextafter(smallest, 1.0f);
  }
  std::vector<float> temperatures = {smallest, 1e-30f, 1e-5f, 0.05f};
  // Adds 0.1, 0.3, 1, 3 and so on up to 3e12.
  for (int e = -1; e <= 12; e++) {
    temperatures.push_back(std::pow(10.0f, float(e)));
    temperatures.push_back(3.0f * std::pow(10.0f, float(e)));
  }
  for (float t : temperatures) {
    SCOPED_TRACE("temperature " + std::to_string(t));
    // Tempering may change the scores but not which entry is largest, so width 1 has to give the
    // same ids throughout.
    EXPECT_EQ(model->generate({}, {}, 3, 1, t), greedy);
    if (t < 0.1f || t > 1e6f) {
      continue;  // the scores of different sequences round alike
    }
    auto best = reference(t);
    for (size_t width : {2, 3, 5}) {
      // Chunk and maximum are both 2, so the single next() below completes the search.
      auto decoder = model->streamingGenerate({}, {}, 2, 2, width, t);
      decoder.next();
      const auto& beams = decoder.candidateSequences();
      const auto& scores = decoder.candidateScores();
      ASSERT_EQ(beams.size(), width);
      // Worst first: the last is the reference's best, and every score is
      // the reference's score of its sequence.
      for (size_t i = 0; i < width; i++) {
        // Looked up by sequence, because the check is about each beam's score and not about its
        // rank in the reference.
        auto it = std::find_if(best.begin(), best.end(),
                               [&](const auto& e) { return e.second == beams[i]; });
        ASSERT_NE(it, best.end());
        // The tolerance is relative. Two steps over six nearly equal entries cost about 2 ln 6 =
        // 3.58, so the difference may be about 3.6e-12.
        EXPECT_NEAR(scores[i], double(it->first), 1e-12 * double(it->first));
      }
      EXPECT_EQ(beams.back(), best.front().second) << width;
    }
  }
}

TEST(BeamSearchDecoderTest, OneBatchedCallPerStepWithThePromptUnchanged) {
  auto backend = std::make_shared<ScriptedBackend>();
  backend->rule = [](const Ids& s) { return countingRow(s); };
  auto model = std::make_shared<GenerativeModel>(
      backend, std::unordered_set<uint32_t>{},
      std::unordered_set<uint32_t>{}, 0.0f);
  auto ids = model->generate({0, 1}, {7, 8}, 5, 3, std::nullopt);
  EXPECT_EQ(ids, (Ids{2, 3, 4, 5, 6}));
  // Five predictions take five backend calls even with three beams, because the beams of a step
  // travel in one batch.
  ASSERT_EQ(backend->calls.size(), 5u);
  for (size_t i = 0; i < backend->calls.size(); i++) {
    EXPECT_LE(backend->calls[i].size(), 3u);
    // The sequences start with the two input ids and grow by one per step, so call i sees 2 + i
    // ids.
    EXPECT_EQ(backend->calls[i].front().size(), 2 + i);
    EXPECT_EQ(backend->prompts[i], (Ids{7, 8}));
  }
}

TEST(BeamSearchDecoderTest, FailedStepKeepsTheBeamsAndTheNextCallRetries) {
  auto backend = std::make_shared<ScriptedBackend>();
  backend->rule = [](const Ids& s) { return countingRow(s); };
  // The first step succeeds and the second one throws, in the middle of a chunk of three.
  backend->throw_at_call = 2;
  auto model = std::make_shared<GenerativeModel>(
      backend, std::unordered_set<uint32_t>{},
      std::unordered_set<uint32_t>{}, 0.0f);
  auto decoder = model->streamingGenerate({0}, {}, 3, 3, 1, std::nullopt);
  EXPECT_EQ(testing::errorOf([&] { decoder.next(); }), "scripted failure");
  // The finished step is kept, and the failed one leaves no trace in the beams.
  EXPECT_EQ(decoder.candidateSequences(), (Beams{{0, 1}}));
  // The retry continues from [0, 1] and runs the two missing steps, so the chunk still ends at
  // three ids.
  EXPECT_EQ(decoder.next(), (Ids{1, 2, 3}));
  EXPECT_EQ(decoder.next(), std::nullopt);
}

TEST(BeamSearchDecoderTest, RefusesWhatCannotBeDecoded) {
  auto backend = std::make_shared<ScriptedBackend>();
  backend->default_row = ScriptedBackend::Row(16, 1.0f / 16);
  auto model = std::make_shared<GenerativeModel>(
      backend, std::unordered_set<uint32_t>{},
      std::unordered_set<uint32_t>{}, 0.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    size_t width;
    std::optional<float> temperature;
    std::string message;
  };
  std::vector<Case> cases = {
      {0, std::nullopt, "Beam width must be at least 1."},
      {1, 0.0f, "Temperature must be a positive finite number."},
      {1, -1.0f, "Temperature must be a positive finite number."},
      {1, nan, "Temperature must be a positive finite number."},
      {1, inf, "Temperature must be a positive finite number."},
  };
  // Below the smallest temperature whose reciprocal is finite.
  float smallest = 1.0f / std::numeric_limits<float>::max();
  while (!std::isfinite(1.0f / smallest)) {
    smallest = std::nextafter(smallest, 1.0f);
  }
  // The first loop makes the reciprocal finite, and this one walks down to the last float for
  // which it stays so. That gives the exact border: the next smaller float must be refused, and
  // this one is accepted below.
  while (std::isfinite(1.0f / std::nextafter(smallest, 0.0f))) {
    smallest = std::nextafter(smallest, 0.0f);
  }
  // These values are positive and finite, so they pass the first temperature check and have to
  // fail with a message of their own.
  for (float tiny : {std::nextafter(smallest, 0.0f), 1e-40f,
                     std::numeric_limits<float>::denorm_min()}) {
    cases.push_back({1, tiny,
                     "Temperature is too small: 1 / temperature must be a "
                     "finite single-precision number."});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(testing::errorOf([&] {
                model->generate({1}, {}, 3, c.width, c.temperature);
              }),
              c.message);
    // Streaming refuses at creation as well, before any call to next().
    EXPECT_EQ(testing::errorOf([&] {
                model->streamingGenerate({1}, {}, 3, 3, c.width,
                                         c.temperature);
              }),
              c.message);
  }
  // All the refusals happened before the backend was asked for a row.
  EXPECT_TRUE(backend->calls.empty());
  EXPECT_EQ(model->generate({1}, {}, 3, 1, smallest).size(), 3u);

  // A window id beyond the row would be written outside it.
  auto decoder = model->streamingGenerate({3, 16}, {}, 2, 2, 2, std::nullopt);
  EXPECT_EQ(testing::errorOf([&] { decoder.next(); }),
            "Token id 16 is out of range for a model that predicts 16 tokens.");
  // The refused step leaves the input beam as it was.
  EXPECT_EQ(decoder.candidateSequences(), (Beams{{3, 16}}));

  // Both calls need a shared pointer to the model itself. A model on the stack has no shared
  // owner, so the standard library throws bad_weak_ptr.
  GenerativeModel unshared(backend, {}, {}, 0.0f);
  EXPECT_THROW(unshared.generate({1}, {}, 1, 1, std::nullopt),
               std::bad_weak_ptr);
  EXPECT_THROW(unshared.streamingGenerate({1}, {}, 1, 1, 1, std::nullopt),
               std::bad_weak_ptr);
}

TEST(GenerativeModelTest, TrainRestartsBothSourcesAndPassesTheArguments) {
  auto backend = std::make_shared<ScriptedBackend>();
  auto model = std::make_shared<GenerativeModel>(
      backend, std::unordered_set<uint32_t>{},
      std::unordered_set<uint32_t>{}, 0.0f);
  auto train = std::make_shared<testing::LineSource>(
      std::vector<std::string>{"a"});
  auto val = std::make_shared<testing::LineSource>(
      std::vector<std::string>{"b"});
  auto callback = std::make_shared<callbacks::Callback>();
  // The values differ from one another, so swapped arguments would show up in the recorded call.
  auto history = model->train(train, 0.5f, 7, 33, {"loss"}, val,
                              {"categorical_accuracy"}, 4, {callback},
                              nullptr);
  EXPECT_EQ(history->at("train_loss"), std::vector<float>{1.0f});
  EXPECT_EQ(train->restarts, 1u);
  EXPECT_EQ(val->restarts, 1u);
  ASSERT_EQ(backend->train_calls.size(), 1u);
  const auto& call = backend->train_calls[0];
  // Compares pointers: the backend receives the caller's own source, not a wrapper around it.
  EXPECT_EQ(call.train_data, train);
  EXPECT_EQ(call.learning_rate, 0.5f);
  EXPECT_EQ(call.epochs, 7u);
  EXPECT_EQ(call.batch_size, 33u);
  EXPECT_EQ(call.train_metrics, std::vector<std::string>{"loss"});
  EXPECT_EQ(call.val_data, val);
  EXPECT_EQ(call.val_metrics,
            std::vector<std::string>{"categorical_accuracy"});
  EXPECT_EQ(call.max_in_memory_batches, std::optional<size_t>(4));
  EXPECT_EQ(call.callbacks, std::vector<callbacks::CallbackPtr>{callback});
  EXPECT_EQ(call.comm, nullptr);

  // Without validation only the training source restarts.
  model->train(train, 0.5f, 1, 1, {}, nullptr, {}, std::nullopt, {}, nullptr);
  // The count is a running total: one restart from the first training and one from this one.
  EXPECT_EQ(train->restarts, 2u);
  EXPECT_EQ(backend->train_calls.back().val_data, nullptr);

  EXPECT_EQ(testing::errorOf([&] {
              model->train(train, 0.5f, 1, 0, {}, val, {}, std::nullopt, {},
                           nullptr);
            }),
            "Batch size must be at least 1.");
  // Still two, so the batch size is checked before the training source is restarted.
  EXPECT_EQ(train->restarts, 2u);
}

}  // namespace
}  // namespace velmora::tovel

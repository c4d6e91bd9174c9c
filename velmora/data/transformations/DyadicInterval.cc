/*
 * Expands token sequences into next-token samples: a target plus windows of 1, 2, 4 and so on up
 * to 2^(n_intervals - 1) tokens of its history. apply joins context and input, splits the result
 * into blocks and samples within each block. It counts the samples per row first, so that rows can
 * fill shared output vectors at their own offsets. inferenceFeaturization makes windows of the
 * same names, one sample per row, and keeps the other columns. traceColumns mirrors apply, not
 * inference.
 */
#include <velmora/data/transformations/DyadicInterval.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/transformations/RowLoop.h>

#include <algorithm>
#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <stdexcept>
#include <vector>

namespace velmora::data {

namespace {

void checkIntervals(uint64_t n_intervals) {
  // Window lengths up to 2^30 keep the block length and every position
  // count within 32 bits.
  if (n_intervals < 1 || n_intervals > 31) {
    throw std::invalid_argument(
        "DyadicInterval: n_intervals must be between 1 and 31, found " +
        std::to_string(n_intervals) + ".");
  }
}

using Rows = std::vector<std::vector<uint32_t>>;

}  // namespace

DyadicInterval::DyadicInterval(std::string input_column,
                               std::optional<std::string> context_column,
                               std::optional<std::string> prompt_column,
                               std::string output_interval_prefix,
                               std::string target_column, uint64_t n_intervals,
                               bool is_bidirectional)
    : _input(std::move(input_column)),
      _context(std::move(context_column)),
      _prompt(std::move(prompt_column)),
      _prefix(std::move(output_interval_prefix)),
      _target(std::move(target_column)),
      _isBidirectional(is_bidirectional),
      _nIntervals(n_intervals) {
  checkIntervals(_nIntervals);
}

DyadicInterval::DyadicInterval(const ar::Archive& archive)
    : DyadicInterval(archive.getAs<std::string>("input_column"),
                     archive.getOpt<std::string>("context_column"),
                     archive.getOpt<std::string>("prompt_column"),
                     archive.getAs<std::string>("output_interval_prefix"),
                     archive.getAs<std::string>("target_column"),
                     archive.getAs<uint64_t>("n_intervals"),
                     archive.getAs<bool>("is_bidirectional")) {}

// Windows are named by length, not by index: k = 3 with side from_end_ gives the prefix followed
// by from_end_8.
std::string DyadicInterval::windowName(const char* side, uint64_t k) const {
  return _prefix + side + std::to_string(uint64_t{1} << k);
}

ColumnMap DyadicInterval::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getArrayColumn<uint32_t>(_input);
  ArrayColumnBasePtr<uint32_t> context;
  ArrayColumnBasePtr<uint32_t> prompt;
  if (_context) {
    context = columns.getArrayColumn<uint32_t>(*_context);
  }
  if (_prompt) {
    prompt = columns.getArrayColumn<uint32_t>(*_prompt);
  }

  // One token more than the longest window, so the last target of a full block still has a
  // complete history: 3 intervals give windows of 1, 2 and 4 and blocks of 5.
  const size_t block = (size_t{1} << (_nIntervals - 1)) + 1;
  const size_t num_rows = input->numRows();

  // Every row predicts its input tokens except those that start a block.
  std::vector<size_t> offsets(num_rows + 1, 0);
  for (size_t r = 0; r < num_rows; r++) {
    size_t c = context ? context->row(r).size() : 0;
    size_t e = input->row(r).size();
    // h counts the input tokens that go into the block the context left open; none of them starts
    // a block. The rest begins on a boundary and loses one token per block, rounded up. With
    // blocks of 5, a context of 3 and 7 input tokens, h is 2, starts is 1 and the row yields 6
    // samples.
    size_t h = c % block != 0 ? std::min(block - c % block, e) : 0;
    size_t starts = (e - h + block - 1) / block;
    offsets[r + 1] = offsets[r] + e - starts;
  }
  const size_t total = offsets[num_rows];

  std::vector<Rows> from_end(_nIntervals, Rows(total));
  std::vector<Rows> from_start(_isBidirectional ? _nIntervals : 0, Rows(total));
  std::vector<uint32_t> targets(total);
  Rows prompts(prompt ? total : 0);

  forEachRow(num_rows, [&](size_t r) {
    std::vector<uint32_t> s;
    size_t c = 0;
    if (context) {
      auto row = context->row(r);
      s.assign(row.begin(), row.end());
      c = s.size();
    }
    auto row = input->row(r);
    s.insert(s.end(), row.begin(), row.end());
    const size_t length = s.size();

    size_t sample = offsets[r];
    // Begins with the block that holds the first input position, as earlier blocks contain only
    // context. The loop must yield exactly the number of samples counted above, or rows would
    // write into each other's slots.
    for (size_t start = (c / block) * block; start < length; start += block) {
      size_t end = std::min(length, start + block);
      // Context tokens serve as history but not as targets. With the numbers above, the targets
      // are positions 3, 4 and 6 to 9; position 5 starts a block and has no history there.
      for (size_t j = std::max(start + 1, c); j < end; j++, sample++) {
        for (uint64_t k = 0; k < _nIntervals; k++) {
          // History stops at the block's start: for start 5 and j 8, the length-4 window holds the
          // 3 tokens 5 to 7. Windows from either side end at or before j - 1, so the target is
          // never among its own inputs.
          size_t width = std::min<size_t>(size_t{1} << k, j - start);
          from_end[k][sample].assign(s.begin() + (j - width), s.begin() + j);
          if (_isBidirectional) {
            from_start[k][sample].assign(s.begin() + start,
                                         s.begin() + start + width);
          }
        }
        targets[sample] = s[j];
        if (prompt) {
          auto prompt_row = prompt->row(r);
          prompts[sample].assign(prompt_row.begin(), prompt_row.end());
        }
      }
    }
  });

  // The number of samples generally differs from the number of input rows, so a new table is built
  // and the other columns are not carried over. The prompt is kept by repeating it for each sample
  // of its row.
  ColumnMap::Columns result;
  for (uint64_t k = 0; k < _nIntervals; k++) {
    result[windowName("from_end_", k)] =
        ArrayColumn<uint32_t>::make(std::move(from_end[k]), input->dim());
    if (_isBidirectional) {
      result[windowName("from_start_", k)] =
          ArrayColumn<uint32_t>::make(std::move(from_start[k]), input->dim());
    }
  }
  result[_target] =
      ValueColumn<uint32_t>::make(std::move(targets), input->dim());
  if (prompt) {
    result[*_prompt] =
        ArrayColumn<uint32_t>::make(std::move(prompts), prompt->dim());
  }
  return ColumnMap(std::move(result));
}

void DyadicInterval::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _input);
  if (_context) {
    trace.read(*this, *_context);
  }
  if (_prompt) {
    trace.read(*this, *_prompt);
  }
  // Dimensions must be fetched before dropAll, which forgets what earlier steps wrote.
  auto dim = trace.dim(_input);
  auto prompt_dim = _prompt ? trace.dim(*_prompt) : std::nullopt;
  trace.dropAll();
  for (uint64_t k = 0; k < _nIntervals; k++) {
    trace.write(*this, windowName("from_end_", k), dim);
    if (_isBidirectional) {
      trace.write(*this, windowName("from_start_", k), dim);
    }
  }
  trace.write(*this, _target, dim);
  if (_prompt) {
    trace.write(*this, *_prompt, prompt_dim);
  }
}

// Windows run up to the row's last token, since the token to predict would follow it, and come
// from the input column alone. The row count stays the same, so they are added to the given table.
// An empty row gives empty windows.
ColumnMap DyadicInterval::inferenceFeaturization(ColumnMap columns) const {
  auto input = columns.getArrayColumn<uint32_t>(_input);
  const size_t num_rows = input->numRows();
  std::vector<Rows> from_end(_nIntervals, Rows(num_rows));
  std::vector<Rows> from_start(_isBidirectional ? _nIntervals : 0,
                               Rows(num_rows));

  forEachRow(num_rows, [&](size_t r) {
    auto row = input->row(r);
    for (uint64_t k = 0; k < _nIntervals; k++) {
      size_t width = std::min<size_t>(size_t{1} << k, row.size());
      from_end[k][r].assign(row.end() - width, row.end());
      if (_isBidirectional) {
        from_start[k][r].assign(row.begin(), row.begin() + width);
      }
    }
  });

  for (uint64_t k = 0; k < _nIntervals; k++) {
    columns.setColumn(
        windowName("from_end_", k),
        ArrayColumn<uint32_t>::make(std::move(from_end[k]), input->dim()));
    if (_isBidirectional) {
      columns.setColumn(
          windowName("from_start_", k),
          ArrayColumn<uint32_t>::make(std::move(from_start[k]), input->dim()));
    }
  }
  return columns;
}

ar::ConstArchivePtr DyadicInterval::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("dyadic_interval")));
  if (_prompt) {
    map->set("prompt_column", ar::value(*_prompt));
  }
  if (_context) {
    map->set("context_column", ar::value(*_context));
  }
  map->set("input_column", ar::value(_input));
  map->set("output_interval_prefix", ar::value(_prefix));
  map->set("target_column", ar::value(_target));
  map->set("is_bidirectional", ar::value(_isBidirectional));
  map->set("n_intervals", ar::value(_nIntervals));
  return map;
}

template <class Archive>
void DyadicInterval::serialize(Archive& archive) {
  // This order is the binary layout and differs from the constructor's: the prompt comes last.
  archive(_input, _context, _prefix, _target, _nIntervals, _isBidirectional,
          _prompt);
  if constexpr (ar::kIsInputArchive<Archive>) {
    checkIntervals(_nIntervals);
  }
}

// The template's body lives in a source file, so the archive types other code links against are
// instantiated here.
template void DyadicInterval::serialize(ar::BinaryOutputArchive&);
template void DyadicInterval::serialize(ar::BinaryInputArchive&);
template void DyadicInterval::serialize(ar::PortableBinaryOutputArchive&);
template void DyadicInterval::serialize(ar::PortableBinaryInputArchive&);

}  // namespace velmora::data

/*
 * Maps each row of a token column to its length, cut to an optional cap, and writes it as a
 * single-value column. Both constructors pass the cap through one check, and apply and
 * traceColumns rely on it when they derive the output dimension as cap + 1. With a cap of 3, rows
 * of 2 and 5 tokens give 2 and 3, in a dimension of 4.
 */
#include <velmora/data/transformations/CountTokens.h>

#include <velmora/data/transformations/RowLoop.h>

#include <stdexcept>
#include <vector>

namespace velmora::data {

namespace {

// Takes 64 bits so that an archived value is compared before it is narrowed: 4294967301 would
// otherwise turn into 5.
std::optional<uint32_t> checkedCap(std::optional<uint64_t> max_tokens) {
  if (!max_tokens) {
    return std::nullopt;
  }
  if (*max_tokens >= 0xFFFFFFFFu) {
    throw std::invalid_argument(
        "CountTokens: max_tokens must be below 4294967295, found " +
        std::to_string(*max_tokens) + ".");
  }
  return static_cast<uint32_t>(*max_tokens);
}

}  // namespace

CountTokens::CountTokens(std::string input_column, std::string output_column,
                         std::optional<uint32_t> max_tokens)
    : _input(std::move(input_column)),
      _output(std::move(output_column)),
      _maxTokens(checkedCap(max_tokens)) {}

CountTokens::CountTokens(const ar::Archive& archive)
    : _input(archive.getAs<std::string>("input_column")),
      _output(archive.getAs<std::string>("output_column")),
      _maxTokens(checkedCap(archive.getOpt<uint64_t>("max_tokens"))) {}

ColumnMap CountTokens::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getArrayColumn<uint32_t>(_input);
  size_t n = input->numRows();
  std::vector<uint32_t> counts(n);
  forEachRow(n, [&](size_t r) {
    uint32_t count = static_cast<uint32_t>(input->row(r).size());
    if (_maxTokens && count > *_maxTokens) {
      count = *_maxTokens;
    }
    counts[r] = count;
  });

  // Without a cap the dimension stays unset, as the lengths have no fixed bound.
  std::optional<size_t> dim;
  if (_maxTokens) {
    dim = *_maxTokens + 1;
  }
  columns.setColumn(_output,
                    ValueColumn<uint32_t>::make(std::move(counts), dim));
  return columns;
}

void CountTokens::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _input);
  std::optional<size_t> dim;
  if (_maxTokens) {
    dim = *_maxTokens + 1;
  }
  trace.write(*this, _output, dim);
}

ar::ConstArchivePtr CountTokens::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("count_tokens")));
  map->set("input_column", ar::value(_input));
  map->set("output_column", ar::value(_output));
  // The key is left out when there is no cap, which the archive constructor accepts as an optional
  // entry.
  if (_maxTokens) {
    map->set("max_tokens", ar::value<uint64_t>(*_maxTokens));
  }
  return map;
}

}  // namespace velmora::data

/*
 * Builds, for each row, a list of recent items from the history of the row's key, newest first.
 * The histories live in the state under a tracker key, so they carry over from one batch to the
 * next. In updating mode rows work on staged copies that are written back after the loop;
 * otherwise they read the tracker directly. Time must not run backwards within a key, which keeps
 * every history sorted and lets the search start at its end.
 */
#include <velmora/data/transformations/CategoricalTemporal.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/utils/QuotedText.h>

#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::data {

CategoricalTemporal::CategoricalTemporal(const ar::Archive& archive)
    : _userColumn(archive.getAs<std::string>("user_column")),
      _itemColumn(archive.getAs<std::string>("item_column")),
      _timestampColumn(archive.getAs<std::string>("timestamp_column")),
      _outputColumn(archive.getAs<std::string>("output_column")),
      _trackerKey(archive.getAs<std::string>("tracker_key")),
      _trackLastN(archive.getAs<uint64_t>("track_last_n")),
      _shouldUpdateHistory(archive.getAs<bool>("should_update_history")),
      _includeCurrentRow(archive.getAs<bool>("include_current_row")),
      _timeLag(archive.getAs<int64_t>("time_lag")) {}

ColumnMap CategoricalTemporal::apply(ColumnMap columns, State& state) const {
  using History = std::deque<ItemHistoryEntry>;

  auto users = columns.getValueColumn<std::string>(_userColumn);
  auto timestamps = columns.getValueColumn<int64_t>(_timestampColumn);
  // When rows neither update histories nor include themselves, the item column is not touched and
  // may be absent from the table. traceColumns applies the same condition, and the two must stay
  // in step.
  ArrayColumnBasePtr<uint32_t> items;
  if (_shouldUpdateHistory || _includeCurrentRow) {
    items = columns.getArrayColumn<uint32_t>(_itemColumn);
  }
  // Steps that use the same tracker key on one state share these histories, including the trimming
  // done below.
  ItemHistoryTracker& tracker = state.getItemHistoryTracker(_trackerKey);

  // Rows change copies of the histories they touch; the copies replace the
  // tracker's only after the last row passed, so a failing row leaves every
  // history as it was. Keys refer to the user column's strings.
  std::unordered_map<std::string_view, History> staged;
  // Keys without a history, met in read-only mode. A key may appear here several times;
  // try_emplace at the end ignores the repeats.
  std::vector<std::string_view> unseen;
  const History kEmpty;
  // In updating mode the first row of a key copies its history and later rows get that same copy,
  // so they see what earlier rows added. That branch does not return null, which the trimming step
  // relies on. In read-only mode the tracker's own history is returned without a copy, or null for
  // an unknown key.
  auto historyOf = [&](const std::string& key) -> History* {
    if (_shouldUpdateHistory) {
      auto it = staged.find(key);
      if (it == staged.end()) {
        auto found = tracker.find(key);
        it = staged
                 .emplace(key,
                          found == tracker.end() ? History{} : found->second)
                 .first;
      }
      return &it->second;
    }
    auto found = tracker.find(key);
    if (found == tracker.end()) {
      unseen.push_back(key);
      return nullptr;
    }
    return &found->second;
  };

  size_t n = users->numRows();
  std::vector<std::vector<uint32_t>> rows(n);
  for (size_t i = 0; i < n; i++) {
    const std::string& key = users->value(i);
    int64_t ts = timestamps->value(i);
    std::vector<uint32_t>& tokens = rows[i];

    // The row's own items go in last to first, to match the newest-first order of the history:
    // items 1, 2, 3 with track_last_n 2 give 3, 2. A nonzero lag leaves them out.
    if (_includeCurrentRow && _timeLag == 0) {
      auto current = items->row(i);
      for (size_t k = current.size(); k-- > 0;) {
        tokens.push_back(current.begin()[k]);
        if (tokens.size() >= _trackLastN) {
          break;
        }
      }
    }

    History* history = historyOf(key);
    const History& past = history != nullptr ? *history : kEmpty;
    // The last entry is the newest, so one comparison is enough. Equal timestamps pass.
    if (!past.empty() && ts < past.back().timestamp) {
      throw std::invalid_argument(
          "Expected increasing timestamps for each tracking key. Found "
          "timestamp " +
          std::to_string(ts) + " after seeing timestamp " +
          std::to_string(past.back().timestamp) + " for tracking key " +
          quotedText(key) + ".");
    }

    // Wide, so that extreme timestamps and lags cannot wrap.
    const __int128 newest_allowed = static_cast<__int128>(ts) - _timeLag;
    // Counts the entries looked at, including those skipped as too recent, since they may fall
    // within the lag for a later row.
    size_t visited = 0;
    for (auto it = past.rbegin(); it != past.rend(); ++it) {
      if (tokens.size() >= _trackLastN) {
        break;
      }
      visited++;
      if (it->timestamp <= newest_allowed) {
        tokens.push_back(it->item);
      }
    }

    if (_shouldUpdateHistory) {
      // Drops entries older than those visited; later rows have later timestamps and will find
      // enough newer ones. Take items at times 1, 5 and 9, a row at 10, lag 3 and track_last_n 1:
      // 9 is past the limit of 7 and skipped, 5 is taken, so visited is 2 and the entry at time 1
      // goes. The row's own items are added after this, so the row does not find them in its
      // history.
      history->erase(history->begin(),
                     history->begin() + (history->size() - visited));
      for (uint32_t item : items->row(i)) {
        history->push_back({item, ts});
      }
    }
  }

  // Nothing from here back to the top of the loop has changed the tracker, which is what makes a
  // failed batch leave no trace in it.
  for (auto& [key, history] : staged) {
    tracker[std::string(key)] = std::move(history);
  }
  for (std::string_view key : unseen) {
    tracker.try_emplace(std::string(key));
  }

  // Rows may differ in length, down to empty for a new key, and no dimension is declared for the
  // item ids.
  columns.setColumn(_outputColumn,
                    ArrayColumn<uint32_t>::make(std::move(rows), std::nullopt));
  return columns;
}

void CategoricalTemporal::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _userColumn);
  trace.read(*this, _timestampColumn);
  if (_shouldUpdateHistory || _includeCurrentRow) {
    trace.read(*this, _itemColumn);
  }
  trace.useState(_trackerKey);
  trace.write(*this, _outputColumn, std::nullopt);
}

void CategoricalTemporal::buildExplanationMap(
    const ColumnMap& input, State& state, ExplanationMap& explanations) const {
  // Runs apply itself on a copy of the table, so the explained tokens are those of a real call;
  // with updates on, the histories move forward as in such a call.
  ColumnMap output = apply(input, state);
  for (uint32_t token :
       output.getArrayColumn<uint32_t>(_outputColumn)->row(0)) {
    explanations.store(_outputColumn, token,
                       "User interaction with item: " + std::to_string(token));
  }
}

ar::ConstArchivePtr CategoricalTemporal::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("categorical_temporal")));
  map->set("user_column", ar::value(_userColumn));
  map->set("item_column", ar::value(_itemColumn));
  map->set("timestamp_column", ar::value(_timestampColumn));
  map->set("output_column", ar::value(_outputColumn));
  map->set("tracker_key", ar::value(_trackerKey));
  map->set("track_last_n", ar::value<uint64_t>(_trackLastN));
  map->set("should_update_history", ar::value(_shouldUpdateHistory));
  map->set("include_current_row", ar::value(_includeCurrentRow));
  map->set("time_lag", ar::value(_timeLag));
  return map;
}

// One function both writes and reads, so the field order below is the data format. The size check
// stops a build where size_t is not 8 bytes and the stored width would change.
template <class Archive>
void CategoricalTemporal::serialize(Archive& archive) {
  // The flags stand in the opposite order from the constructor's.
  static_assert(sizeof(_trackLastN) == sizeof(uint64_t));
  archive(_userColumn, _itemColumn, _timestampColumn, _outputColumn,
          _trackerKey, _trackLastN, _includeCurrentRow, _shouldUpdateHistory,
          _timeLag);
}

}  // namespace velmora::data

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::CategoricalTemporal,
                               "velmora::data::CategoricalTemporal")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::CategoricalTemporal)

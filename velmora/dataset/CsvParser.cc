/*
 * Splits CSV rows into fields and tells whether a byte position lies inside quotes. Both uses
 * share one transition function: StateMachine feeds it byte by byte and keeps the last two states,
 * while parseLineInto runs it over one row with a local state and cuts fields as it goes. An
 * opening quote is first taken to enclose its field; if that proves false after a delimiter was
 * passed, parsing goes back to that delimiter.
 */
#include <velmora/dataset/CsvParser.h>
#include <velmora/utils/QuotedText.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::dataset::csv {

namespace {

// Throws for None, which no transition returns, so only setState can bring it here.
inline ParserState next(ParserState from, char c, char delimiter) {
  switch (from) {
    case ParserState::NewLine:
    case ParserState::Delimiter:
    // A quote right after a possible closing quote leads back inside, so a doubled quote keeps the
    // field open.
    case ParserState::PotentialEndQuote:
      if (c == delimiter) return ParserState::Delimiter;
      if (c == '\n') return ParserState::NewLine;
      if (c == '"') return ParserState::InQuotes;
      if (c == '\\') return ParserState::Escape;
      return ParserState::Unquoted;
    case ParserState::InQuotes:
    case ParserState::DelimiterInQuotes:
    case ParserState::EscapeInQuotes:
      if (c == delimiter) return ParserState::DelimiterInQuotes;
      if (c == '"') return ParserState::PotentialEndQuote;
      if (c == '\\') return ParserState::EscapeInQuotes;
      return ParserState::InQuotes;
    // Quotes have no case here: in ab"c the quote is plain text and the field stays unquoted.
    case ParserState::Unquoted:
    case ParserState::Escape:
      if (c == delimiter) return ParserState::Delimiter;
      if (c == '\\') return ParserState::Escape;
      if (c == '\n') return ParserState::NewLine;
      return ParserState::Unquoted;
    default:
      throw std::logic_error("Invalid parser state.");
  }
}

std::string_view withoutTerminator(std::string_view line) {
  size_t n = line.size();
  // CRLF is tested first, or its carriage return would stay in the last field. At most one
  // terminator goes.
  if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
    return line.substr(0, n - 2);
  }
  if (n >= 1 && (line[n - 1] == '\n' || line[n - 1] == '\r')) {
    return line.substr(0, n - 1);
  }
  return line;
}

}  // namespace

bool isInsideQuotes(ParserState state) {
  return state == ParserState::InQuotes ||
         state == ParserState::DelimiterInQuotes ||
         state == ParserState::EscapeInQuotes;
}

void validateDelimiter(char delimiter) {
  // Each refused byte already has a meaning in next or withoutTerminator that would clash with its
  // use as a delimiter.
  switch (delimiter) {
    case '\n':
      throw std::invalid_argument("Cannot use newline character as delimiter.");
    case '\r':
      throw std::invalid_argument("Cannot use return character as delimiter.");
    case '"':
      throw std::invalid_argument(
          "Cannot use double quotes '\"' as delimiter.");
    case '\\':
      throw std::invalid_argument(
          "Cannot use escape character '\\' as delimiter.");
    default:
      break;
  }
}

StateMachine::StateMachine(char delimiter) : _delimiter(delimiter) {
  validateDelimiter(delimiter);
}

void StateMachine::transition(char c) {
  // Computed before either member changes, so a throw leaves the machine as it was.
  ParserState successor = next(_state, c, _delimiter);
  _previous = _state;
  _state = successor;
}

std::vector<std::string> parseLine(std::string_view line, char delimiter) {
  std::vector<std::string_view> views;
  parseLineInto(line, delimiter, views);
  return std::vector<std::string>(views.begin(), views.end());
}

// The fields point into raw and hold only as long as its bytes do. A refused delimiter leaves
// fields untouched, but a stray newline throws after they were cleared and perhaps partly
// refilled.
void parseLineInto(std::string_view raw, char delimiter,
                   std::vector<std::string_view>& fields) {
  validateDelimiter(delimiter);
  std::string_view line = withoutTerminator(raw);
  const size_t len = line.size();

  fields.clear();
  // Each delimiter ends at most one field, so this is an upper bound and the vector does not grow
  // below.
  fields.reserve(1 + std::count(line.begin(), line.end(), delimiter));
  ParserState state = ParserState::NewLine;
  size_t start = 0;
  bool quoted_delimiter = false;
  size_t first_quoted_delimiter = 0;

  size_t i = 0;
  while (i < len) {
    char c = line[i];
    if ((state == ParserState::NewLine || state == ParserState::Delimiter) &&
        c != '"' && c != delimiter) {
      // An unquoted field: only a delimiter or a newline changes its
      // splitting, so a plain scan finds its end.
      size_t stop = i;
      while (stop < len && line[stop] != delimiter && line[stop] != '\n') {
        stop++;
      }
      if (stop < len && line[stop] == '\n') {
        if (stop + 1 != len) {
          throw std::invalid_argument("Found unexpected unquoted newline in: " +
                                      quotedText(line, "\"", "\""));
        }
        stop = len;  // a final newline stays in the last field
      }
      bool found = stop < len;
      if (!found) {
        state = ParserState::Unquoted;
        i = len;
        break;
      }
      fields.emplace_back(line.substr(start, stop - start));
      start = stop + 1;
      state = ParserState::Delimiter;
      i = stop + 1;
      continue;
    }
    ParserState previous = state;
    state = next(state, c, delimiter);
    bool last = i + 1 == len;

    if (state == ParserState::NewLine && !last) {
      throw std::invalid_argument("Found unexpected unquoted newline in: " +
                                  quotedText(line, "\"", "\""));
    }

    // For "a,b without a closing quote, the last byte triggers the fall-back: "a is stored, start
    // and i go back to 3, and b becomes the second field.
    bool fall_back = false;
    if (state == ParserState::DelimiterInQuotes) {
      if (!quoted_delimiter) {
        first_quoted_delimiter = i;
      }
      quoted_delimiter = true;
      fall_back = last;
    } else if (quoted_delimiter) {
      fall_back = (last && (state == ParserState::InQuotes ||
                            state == ParserState::EscapeInQuotes)) ||
                  (state == ParserState::Unquoted &&
                   previous == ParserState::PotentialEndQuote);
    }

    if (fall_back) {
      // The quote was ordinary text: its first inner delimiter ends a field.
      state = ParserState::Delimiter;
      fields.emplace_back(line.substr(start, first_quoted_delimiter - start));
      start = first_quoted_delimiter + 1;
      quoted_delimiter = false;
      i = start;
      continue;
    }

    if (state == ParserState::Delimiter) {
      if (previous == ParserState::PotentialEndQuote) {
        // For "a,b",c the delimiter is at i = 5 with start = 0, so substr(1, 3) yields a,b without
        // its quotes.
        fields.emplace_back(line.substr(start + 1, i - start - 2));
      } else {
        fields.emplace_back(line.substr(start, i - start));
      }
      start = i + 1;
      quoted_delimiter = false;
    }
    i++;
  }

  // No delimiter ends the last field, so it is stored here even when empty: a row of a, gives two
  // fields, an empty row one.
  if (state == ParserState::PotentialEndQuote) {
    fields.emplace_back(line.substr(start + 1, len - start - 2));
  } else {
    fields.emplace_back(line.substr(start, len - start));
  }
}

}  // namespace velmora::dataset::csv

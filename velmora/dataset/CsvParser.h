#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::dataset::csv {

// The states of the byte-level CSV machine; the numbers are fixed.
enum class ParserState : uint8_t {
  None = 0,  // only as the previous state of a new machine
  NewLine = 1,
  Delimiter = 2,
  InQuotes = 3,
  DelimiterInQuotes = 4,
  Unquoted = 5,
  EscapeInQuotes = 6,
  Escape = 7,
  PotentialEndQuote = 8,
};

bool isInsideQuotes(ParserState state);

// Refuses newline, carriage return, double quote and backslash.
void validateDelimiter(char delimiter);

// Tells, byte by byte, whether a position lies inside a quoted field. A
// double quote opens a field only as its first byte; the delimiter wins over
// every other meaning of a byte.
class StateMachine {
 public:
  explicit StateMachine(char delimiter);

  void transition(char c);

  ParserState state() const { return _state; }
  ParserState previousState() const { return _previous; }

  // Puts the machine into a given state (the parser's fall-back uses it).
  void setState(ParserState state, ParserState previous) {
    _state = state;
    _previous = previous;
  }

 private:
  char _delimiter;
  ParserState _state = ParserState::NewLine;
  ParserState _previous = ParserState::None;
};

// Splits one row into its fields (always at least one). Nothing is unescaped;
// quotes that do not enclose a whole field fall back to ordinary text.
std::vector<std::string> parseLine(std::string_view line, char delimiter);
// The same fields as views into `line`, replacing the contents of `fields`.
void parseLineInto(std::string_view line, char delimiter,
                   std::vector<std::string_view>& fields);

}  // namespace velmora::dataset::csv

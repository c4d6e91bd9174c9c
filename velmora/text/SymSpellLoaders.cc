/*
 * Fills the dictionary from word lists, bigram lists and running text. The path forms open the
 * file and hand it to the stream forms, which read line by line. Words go through addEntry while
 * their deletes gather in a local staging, which is committed at the end of the input. Bigrams
 * skip all that and go straight into their own map.
 */
#include <velmora/text/SymSpell.h>

#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/OutputSink.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace velmora::text {

namespace {

constexpr int32_t kLoaderStagingHashes = 16384;

// Fields as repeated reading up to the separator gives them: empty fields
// between separators, none after a final separator, none for an empty line.
std::vector<std::string> splitFields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  if (line.empty()) {
    return fields;
  }
  size_t begin = 0;
  // A final separator leaves begin at the line's size, which ends the loop: "a,,b," gives "a", ""
  // and "b".
  while (begin < line.size()) {
    size_t end = line.find(separator, begin);
    if (end == std::string::npos) {
      end = line.size();
    }
    fields.push_back(line.substr(begin, end - begin));
    begin = end + 1;
  }
  return fields;
}

// The path forms: false, with nothing changed, when the file cannot be opened.
template <typename Load>
bool fromFile(const std::string& path, Load load) {
  std::ifstream file(path);
  if (!file.is_open()) {
    return false;
  }
  // Only the path forms take this step, so a caller of a stream form must position the stream
  // itself.
  skipByteOrderMark(file);
  return load(file);
}

// Works on single bytes and keeps case. Apart from the three high values listed, a byte outside
// ASCII ends the word, so a UTF-8 "é" splits the word around it.
bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '\'' || c == '-' ||
         c == '[' || c == ']' || c == 0xE2 || c == 0x80 || c == 0x99;
}

}  // namespace

bool SymSpell::loadWordCounts(const std::string& path, uint32_t wordColumn,
                              uint32_t countColumn, char separator) {
  return fromFile(path, [&](std::istream& file) {
    return loadWordCounts(file, wordColumn, countColumn, separator);
  });
}

bool SymSpell::loadWordCounts(std::istream& input, uint32_t wordColumn,
                              uint32_t countColumn, char separator) {
  DeleteStaging staging(kLoaderStagingHashes);
  std::string line;
  try {
    while (std::getline(input, line)) {
      auto fields = splitFields(line, separator);
      // A line without both columns is entered whole as a word with count 1. With columns 0 and 1
      // and a space, "the 500" enters "the" 500 times, while "the" alone counts once.
      if (fields.size() < 2 || wordColumn >= fields.size() ||
          countColumn >= fields.size()) {
        addEntry(line, 1, &staging);
        continue;
      }
      // A count that is not a number or does not fit throws and ends the load, unlike in
      // loadBigramCounts.
      int64_t count = std::stoll(fields[countColumn]);
      addEntry(fields[wordColumn], count, &staging);
    }
  } catch (...) {
    // Words already entered keep their deletes.
    commitStaging(staging);
    throw;
  }
  commitStaging(staging);
  // Tells whether the dictionary has any deletes at all, including those of earlier loads, not
  // whether this input added some.
  return deleteHashCount() > 0;
}

bool SymSpell::loadBigramCounts(const std::string& path, uint32_t wordColumn,
                                uint32_t countColumn, char separator) {
  return fromFile(path, [&](std::istream& file) {
    return loadBigramCounts(file, wordColumn, countColumn, separator);
  });
}

bool SymSpell::loadBigramCounts(std::istream& input, uint32_t wordColumn,
                                uint32_t countColumn, char separator) {
  const bool spaced = separator == ' ';
  // With a space as separator the pair itself is split into two fields, so "of the 900" needs
  // three. With a tab, "of the" stays one field and two are enough.
  const size_t needed = spaced ? 3 : 2;
  std::string line;
  while (std::getline(input, line)) {
    auto fields = splitFields(line, separator);
    // Added in 64 bits, as a wordColumn of UINT32_MAX would wrap to 0 in 32 bits and pass the
    // range test.
    uint64_t lastWordColumn = uint64_t{wordColumn} + (spaced ? 1 : 0);
    std::string key;
    int64_t count = 1;
    if (fields.size() < needed || lastWordColumn >= fields.size() ||
        countColumn >= fields.size()) {
      key = line;
    } else {
      key = spaced ? fields[wordColumn] + " " + fields[wordColumn + 1]
                   : fields[wordColumn];
      try {
        count = std::stoll(fields[countColumn]);
      } catch (const std::logic_error&) {
        writeErr("Cannot convert " + fields[countColumn] + " to integer\n");
        count = 0;
      }
    }
    // emplace keeps the count already stored when a pair comes up again.
    _bigramCounts.emplace(std::move(key), count);
    if (count < _minBigramCount) {
      _minBigramCount = count;
    }
  }
  return !_bigramCounts.empty();
}

bool SymSpell::buildFromCorpus(const std::string& path) {
  return fromFile(path,
                  [&](std::istream& file) { return buildFromCorpus(file); });
}

bool SymSpell::buildFromCorpus(std::istream& input) {
  DeleteStaging staging(kLoaderStagingHashes);
  std::string line;
  while (std::getline(input, line)) {
    for (const std::string& word : extractWords(line)) {
      addEntry(word, 1, &staging);
    }
  }
  // One commit covers the whole corpus. Until then the new words have their deletes only in the
  // staging.
  commitStaging(staging);
  return deleteHashCount() > 0;
}

// Also splits the phrases given to lookupPhrase, so a change to the word bytes affects queries as
// well as the dictionary. "It's 5, ok" gives "It's", "5" and "ok".
std::vector<std::string> SymSpell::extractWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() &&
           !isWordByte(static_cast<unsigned char>(text[i]))) {
      i++;
    }
    size_t begin = i;
    while (i < text.size() && isWordByte(static_cast<unsigned char>(text[i]))) {
      i++;
    }
    // Text that ends in other bytes leaves an empty run here, which must not become a word.
    if (i > begin) {
      words.emplace_back(text.substr(begin, i - begin));
    }
  }
  return words;
}

}  // namespace velmora::text

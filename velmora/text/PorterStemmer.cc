/*
 * Reduces an English word to its stem by passing it through a fixed chain of suffix rewrites. stem
 * optionally lowers the word, answers special words from a table and returns very short ones as
 * they are; the others go through step1a to step5b, each taking the output of the one before. Most
 * steps are tables of Rule run by applyRules, where the order of rows matters. The conditions
 * judge what is left before the suffix by measure and endsCvc, which rest on isConsonant.
 */
#include <velmora/text/PorterStemmer.h>

#include <functional>
#include <string_view>
#include <unordered_map>

namespace velmora::text::porter_stemmer {

namespace {

using Condition = std::function<bool(const std::string&)>;

// One row of a step. The condition sees the word without the suffix, before the replacement is
// added; a null condition accepts every word.
struct Rule {
  std::string_view suffix;  // "*d": a word ending in a double consonant
  std::string replacement;
  Condition condition;
};

// Answers here bypass all steps. Without its entry "sky" would become "ski" in step1c, and "news"
// would lose its s in step1a.
const std::unordered_map<std::string, std::string>& specialWords() {
  static const std::unordered_map<std::string, std::string> words = {
      {"skies", "sky"},       {"sky", "sky"},          {"dying", "die"},
      {"lying", "lie"},       {"tying", "tie"},        {"news", "news"},
      {"innings", "inning"},  {"inning", "inning"},    {"outings", "outing"},
      {"outing", "outing"},   {"cannings", "canning"}, {"canning", "canning"},
      {"howe", "howe"},       {"proceed", "proceed"},  {"exceed", "exceed"},
      {"succeed", "succeed"},
  };
  return words;
}

bool endsWith(const std::string& word, std::string_view suffix) {
  return word.size() >= suffix.size() &&
         word.compare(word.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string withoutSuffix(const std::string& word, size_t suffix_len) {
  return word.substr(0, word.size() - suffix_len);
}

bool isVowelLetter(char c) {
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
}

std::string applyRules(const std::string& word,
                       const std::vector<Rule>& rules) {
  for (const auto& rule : rules) {
    std::string stem;
    if (rule.suffix == "*d") {
      if (!endsDoubleConsonant(word)) {
        continue;
      }
      // Both letters go, so the replacement has to put one back.
      stem = withoutSuffix(word, 2);
    } else {
      if (!endsWith(word, rule.suffix)) {
        continue;
      }
      stem = withoutSuffix(word, rule.suffix.size());
    }
    if (!rule.condition || rule.condition(stem)) {
      return stem + rule.replacement;
    }
    // The first matching suffix decides, even when its condition fails; later rows are not tried.
    // So a longer suffix must stand before a shorter one that ends it.
    return word;
  }
  return word;
}

bool measureAbove0(const std::string& s) { return measure(s) > 0; }
bool measureAbove1(const std::string& s) { return measure(s) > 1; }

}  // namespace

// A y is a consonant at the start or after a vowel, as in "toy", and a vowel after a consonant, as
// in "sky". Every byte other than a lower-case vowel or y counts as a consonant, upper-case
// letters included. i must be below word.size().
bool isConsonant(const std::string& word, size_t i) {
  char c = word[i];
  if (isVowelLetter(c)) {
    return false;
  }
  if (c == 'y') {
    return i == 0 || !isConsonant(word, i - 1);
  }
  return true;
}

// Counts the places where a vowel is followed directly by a consonant: "trouble" gives 1 (u-b),
// "oaten" gives 2 (a-t, e-n). Empty and one-letter strings give 0.
size_t measure(const std::string& s) {
  size_t m = 0;
  for (size_t i = 1; i < s.size(); i++) {
    if (isConsonant(s, i) && !isConsonant(s, i - 1)) {
      m++;
    }
  }
  return m;
}

bool containsVowel(const std::string& s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (!isConsonant(s, i)) {
      return true;
    }
  }
  return false;
}

bool endsDoubleConsonant(const std::string& s) {
  size_t n = s.size();
  return n >= 2 && s[n - 1] == s[n - 2] && isConsonant(s, n - 1);
}

// True for "hop", false for "snow" because of the w. The two-letter case lets "us" pass, so
// "using" becomes "use" in step1b and step5a keeps that e.
bool endsCvc(const std::string& s) {
  size_t n = s.size();
  if (n >= 3) {
    char last = s[n - 1];
    return isConsonant(s, n - 3) && !isConsonant(s, n - 2) &&
           isConsonant(s, n - 1) && last != 'w' && last != 'x' && last != 'y';
  }
  return n == 2 && isVowelLetter(s[0]) && isConsonant(s, 1);
}

std::string step1a(const std::string& word) {
  // Four-letter words keep the e: "dies" gives "die", while "flies" falls through to the table and
  // gives "fli".
  if (word.size() == 4 && endsWith(word, "ies")) {
    return withoutSuffix(word, 3) + "ie";
  }
  static const std::vector<Rule> rules = {
      {"sses", "ss", nullptr},
      {"ies", "i", nullptr},
      {"ss", "ss", nullptr},
      {"s", "", nullptr},
  };
  return applyRules(word, rules);
}

std::string step1b(const std::string& word) {
  if (word.size() > 2 && endsWith(word, "ied")) {
    return withoutSuffix(word, 3) + (word.size() == 4 ? "ie" : "i");
  }
  // This branch returns either way, so "feed" is never cut as an "ed" word. "agreed" leaves "agr"
  // with measure 1 and becomes "agree"; "feed" leaves "f" with measure 0 and stays.
  if (word.size() > 2 && endsWith(word, "eed")) {
    std::string stem = withoutSuffix(word, 3);
    return measure(stem) > 0 ? stem + "ee" : word;
  }
  std::string intermediate;
  // The vowel test keeps words such as "sing" and "red" whole.
  if (endsWith(word, "ed") && containsVowel(withoutSuffix(word, 2))) {
    intermediate = withoutSuffix(word, 2);
  } else if (endsWith(word, "ing") && containsVowel(withoutSuffix(word, 3))) {
    intermediate = withoutSuffix(word, 3);
  } else {
    return word;
  }
  char last = intermediate.empty() ? '\0' : intermediate.back();
  // Repairs the cut word: "hopp" becomes "hop", and "hop" from "hoping" becomes "hope" through the
  // empty suffix, which matches any word. "fall" matches the double consonant row, fails its
  // condition and stays. The table is built per call because it depends on the last letter.
  std::vector<Rule> rules = {
      {"at", "ate", nullptr},
      {"bl", "ble", nullptr},
      {"iz", "ize", nullptr},
      {"*d", std::string(1, last),
       [last](const std::string&) {
         return last != 'l' && last != 's' && last != 'z';
       }},
      {"", "e",
       [](const std::string& s) { return measure(s) == 1 && endsCvc(s); }},
  };
  return applyRules(intermediate, rules);
}

// "fly" becomes "fli", the same stem as "flies". "enjoy" keeps its y because a vowel precedes it.
std::string step1c(const std::string& word) {
  static const std::vector<Rule> rules = {
      {"y", "i",
       [](const std::string& s) {
         return s.size() >= 2 && isConsonant(s, s.size() - 1);
       }},
  };
  return applyRules(word, rules);
}

std::string step2(const std::string& word) {
  // Running the step again lets the exposed ending be rewritten too: "operationalli" becomes
  // "operational", then "operate". Each round drops two letters, so the recursion ends.
  if (word.size() > 3 && endsWith(word, "alli") &&
      measure(withoutSuffix(word, 4)) > 0) {
    return step2(withoutSuffix(word, 4) + "al");
  }
  // "ization" must precede "ation", or "organization" would give "organizate" instead of
  // "organize". The "logi" condition adds back the l that stays in the word: "geologi" is measured
  // as "geol", which gives 1, where "geo" gives 0.
  static const std::vector<Rule> rules = {
      {"ational", "ate", measureAbove0},
      {"tional", "tion", measureAbove0},
      {"enci", "ence", measureAbove0},
      {"anci", "ance", measureAbove0},
      {"izer", "ize", measureAbove0},
      {"bli", "ble", measureAbove0},
      {"alli", "al", measureAbove0},
      {"entli", "ent", measureAbove0},
      {"eli", "e", measureAbove0},
      {"ousli", "ous", measureAbove0},
      {"ization", "ize", measureAbove0},
      {"ation", "ate", measureAbove0},
      {"ator", "ate", measureAbove0},
      {"alism", "al", measureAbove0},
      {"iveness", "ive", measureAbove0},
      {"fulness", "ful", measureAbove0},
      {"ousness", "ous", measureAbove0},
      {"aliti", "al", measureAbove0},
      {"iviti", "ive", measureAbove0},
      {"biliti", "ble", measureAbove0},
      {"fulli", "ful", measureAbove0},
      {"logi", "log",
       [](const std::string& s) { return measure(s + "l") > 0; }},
  };
  return applyRules(word, rules);
}

// Works on what step2 leaves: "hopefulness" arrives as "hopeful" and leaves as "hope".
std::string step3(const std::string& word) {
  static const std::vector<Rule> rules = {
      {"icate", "ic", measureAbove0}, {"ative", "", measureAbove0},
      {"alize", "al", measureAbove0}, {"iciti", "ic", measureAbove0},
      {"ical", "ic", measureAbove0},  {"ful", "", measureAbove0},
      {"ness", "", measureAbove0},
  };
  return applyRules(word, rules);
}

// Removes a suffix only when the rest has measure above 1. "element" matches "ement" first,
// leaving "el" with measure 1, so it stays whole and "ent" is never tried. "ion" also needs an s
// or t before it, as in "adoption".
std::string step4(const std::string& word) {
  static const std::vector<Rule> rules = {
      {"al", "", measureAbove1},
      {"ance", "", measureAbove1},
      {"ence", "", measureAbove1},
      {"er", "", measureAbove1},
      {"ic", "", measureAbove1},
      {"able", "", measureAbove1},
      {"ible", "", measureAbove1},
      {"ant", "", measureAbove1},
      {"ement", "", measureAbove1},
      {"ment", "", measureAbove1},
      {"ent", "", measureAbove1},
      {"ion", "",
       [](const std::string& s) {
         return measure(s) > 1 && !s.empty() &&
                (s.back() == 's' || s.back() == 't');
       }},
      {"ou", "", measureAbove1},
      {"ism", "", measureAbove1},
      {"ate", "", measureAbove1},
      {"iti", "", measureAbove1},
      {"ous", "", measureAbove1},
      {"ive", "", measureAbove1},
      {"ize", "", measureAbove1},
  };
  return applyRules(word, rules);
}

std::string step5a(const std::string& word) {
  if (!endsWith(word, "e")) {
    return word;
  }
  std::string stem = withoutSuffix(word, 1);
  size_t m = measure(stem);
  // With measure 1 the e stays after an ending such as "hop", so "hope" survives, while "cease"
  // becomes "ceas".
  if (m > 1 || (m == 1 && !endsCvc(stem))) {
    return stem;
  }
  return word;
}

// The condition measures the word with one l kept: "controll" gives "control" (measure 2), but
// "roll" stays (measure 1).
std::string step5b(const std::string& word) {
  static const std::vector<Rule> rules = {
      {"ll", "l", [](const std::string& s) { return measure(s + "l") > 1; }},
  };
  return applyRules(word, rules);
}

// Without lowercase, suffixes and special words still match by exact bytes, so "RUNNING" comes
// back unchanged.
std::string stem(const std::string& input, bool lowercase) {
  std::string word = input;
  if (lowercase) {
    for (char& c : word) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
  }
  const auto& special = specialWords();
  auto it = special.find(word);
  if (it != special.end()) {
    return it->second;
  }
  // Without this "is" would lose its s in step1a.
  if (word.size() <= 2) {
    return word;
  }
  word = step1a(word);
  word = step1b(word);
  // Must run before step2, whose suffixes such as "enci" and "alli" are spelled with the i written
  // here.
  word = step1c(word);
  word = step2(word);
  word = step3(word);
  word = step4(word);
  word = step5a(word);
  word = step5b(word);
  return word;
}

// Keeps order and duplicates: stems[i] belongs to words[i].
std::vector<std::string> stem(const std::vector<std::string>& words,
                              bool lowercase) {
  std::vector<std::string> stems;
  stems.reserve(words.size());
  for (const auto& word : words) {
    stems.push_back(stem(word, lowercase));
  }
  return stems;
}

}  // namespace velmora::text::porter_stemmer

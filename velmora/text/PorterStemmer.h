/*
 * Offers whole-word stemming together with the letter tests and single steps it is built from.
 */
#pragma once

#include <string>
#include <vector>

// English suffix stripping (Porter, 1980) with this library's fixed
// departures; byte strings, no Unicode awareness.
namespace velmora::text::porter_stemmer {

std::string stem(const std::string& word, bool lowercase);
std::vector<std::string> stem(const std::vector<std::string>& words,
                              bool lowercase);

// These tests know lower-case vowels only, and i must lie inside the word.
bool isConsonant(const std::string& word, size_t i);
size_t measure(const std::string& s);
bool containsVowel(const std::string& s);
bool endsDoubleConsonant(const std::string& s);
bool endsCvc(const std::string& s);

// Each step expects the output of the one above it; stem's special words and length check are not
// applied here.
std::string step1a(const std::string& word);
std::string step1b(const std::string& word);
std::string step1c(const std::string& word);
std::string step2(const std::string& word);
std::string step3(const std::string& word);
std::string step4(const std::string& word);
std::string step5a(const std::string& word);
std::string step5b(const std::string& word);

}  // namespace velmora::text::porter_stemmer

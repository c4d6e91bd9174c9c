#pragma once

#include <string>
#include <vector>

// Cleaning, case-folding and splitting of code-point strings (one 32-bit unit
// per code point), as the word-piece tokenizer chains them.
namespace velmora::text {

bool isControl(wchar_t c);
bool isWhitespace(wchar_t c);
bool isPunctuation(wchar_t c);
bool isChineseChar(wchar_t c);

std::wstring lowerWide(const std::wstring& text);
std::wstring stripWide(const std::wstring& text, const std::wstring& set);
std::vector<std::wstring> splitWide(const std::wstring& text,
                                    const std::wstring& separators);
std::vector<std::wstring> splitOnWhitespaceWide(const std::wstring& text);
std::wstring cleanText(const std::wstring& text);
std::vector<std::wstring> splitOnPunctuation(const std::wstring& text);

}  // namespace velmora::text

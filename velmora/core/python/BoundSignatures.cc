/*
 * Cuts a signature text into parameters in one pass. Characters gather in a buffer until a comma
 * or closing parenthesis outside nested brackets and quotes, so `Dict[str, int]` stays whole.
 * Results are appended to the caller's vector, which keeps the parameters read so far when the
 * text turns out to be unusable.
 */
#include <velmora/core/python/BoundSignatures.h>

#include <algorithm>

namespace velmora::python {

bool parameters(const char* signature, std::vector<Parameter>& found) {
  const char* at = signature;
  if (at == nullptr || *at != '(') {
    return false;
  }
  ++at;
  std::string part;
  int depth = 0;
  char quote = 0;
  for (; *at != '\0'; ++at) {
    char c = *at;
    if (quote != 0) {
      // An escaped character is copied with its backslash, so that `\'` inside a default does not
      // end the string.
      if (c == '\\' && at[1] != '\0') {
        part += c;
        c = *++at;
      } else if (c == quote) {
        quote = 0;
      }
      part += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '[' || c == '(' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}' || (c == ')' && depth > 0)) {
      --depth;
    } else if ((c == ',' || c == ')') && depth == 0) {
      size_t colon = part.find(':');
      std::string annotation =
          colon == std::string::npos ? "" : part.substr(colon + 1);
      // For " b: int = 3" the annotation starts as " int = 3" and is cut to " int", its leading
      // space kept.
      size_t equals = annotation.find(" = ");
      bool hasDefault = equals != std::string::npos;
      if (hasDefault) {
        annotation.resize(equals);
      }
      if (!part.empty() || c == ',') {
        std::string name = part.substr(0, std::min(colon, part.size()));
        size_t start = std::min(name.find_first_not_of(' '), name.size());
        // Stars are counted between the leading spaces and the name: " **kwargs" gives 2 and
        // "kwargs", " *" gives 1 and an empty name.
        size_t named = std::min(name.find_first_not_of(" *"), name.size());
        int stars = static_cast<int>(
            std::count(name.begin() + start, name.begin() + named, '*'));
        name.erase(0, named);
        found.push_back(Parameter{name, annotation, stars, hasDefault});
      }
      part.clear();
      if (c == ')') {
        return depth == 0;
      }
      continue;
    }
    part += c;
  }
  return false;
}

}  // namespace velmora::python

/*
 * Recognises by form alone the messages worded by the standard library or the binding layer.
 * isLibraryText tries whole messages first, then the binding layer's openings and its closing
 * hint, and last the class::member pattern that isMemberText parses. Matching is case-sensitive,
 * and apart from the closing hint each form is anchored at the start of the message.
 */
#include <velmora/utils/LibraryText.h>

#include <cctype>

namespace velmora {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr clamps the length, so a text shorter than the prefix compares unequal instead of being
  // read past its end.
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test has to come first: for a shorter text the unsigned subtraction would wrap and
  // substr would throw.
  return text.size() >= suffix.size() &&
         text.substr(text.size() - suffix.size()) == suffix;
}

// Whole messages of the standard library (libstdc++ and the exception
// classes' own what()).
constexpr std::string_view kWholeTexts[] = {
    "vector",
    "std::exception",
    "std::bad_alloc",
    "std::bad_array_new_length",
    "std::bad_cast",
    "std::bad_typeid",
    "bad_function_call",
    "std::bad_function_call",
    "bad optional access",
    "bad variant access",
    "bad_weak_ptr",
    "bad any_cast",
    "std::get: wrong index for variant",
    "std::visit: variant is valueless",
    "stoi",
    "stol",
    "stoul",
    "stoll",
    "stoull",
    "stof",
    "stod",
    "stold",
    "basic_ios::clear: iostream error",
    "cannot create std::vector larger than max_size()",
    "cannot create std::deque larger than max_size()",
    "basic_string: construction from null is not valid",
    "basic_string::_M_construct null not valid",
    "basic_filebuf::_M_convert_to_external conversion error",
    "basic_filebuf::underflow invalid byte sequence in file",
    "basic_filebuf::underflow incomplete character in file",
    "basic_filebuf::underflow codecvt::max_length() is not valid",
};

// Containers whose members throw as "<class>::<member>", alone or followed
// by the member's own account of its arguments (": __n (which is ...").
constexpr std::string_view kClasses[] = {
    "vector",    "vector<bool>", "basic_string", "basic_string_view",
    "string_view", "deque",      "bitset",       "array",
    "map",       "_Map_base",    "list",         "forward_list",
    "basic_filebuf",
};

// Traced on "vector::_M_range_check: __n (which is 3)": the class is vector, the member scan stops
// at the colon after 14 characters, and the remaining ": __n (which is 3)" starts as an account of
// arguments, so it matches.
bool isMemberText(std::string_view message) {
  for (std::string_view name : kClasses) {
    // Requiring "::" right after the name keeps vector from claiming "vector<bool>::", which goes
    // on to its own entry.
    if (!startsWith(message, name) ||
        !startsWith(message.substr(name.size()), "::")) {
      continue;
    }
    std::string_view rest = message.substr(name.size() + 2);
    size_t member = 0;
    // The cast matters because isalnum is undefined for negative values, which bytes of non-ASCII
    // text can be where char is signed.
    while (member < rest.size() &&
           (std::isalnum(static_cast<unsigned char>(rest[member])) != 0 ||
            rest[member] == '_')) {
      member++;
    }
    if (member == 0) {
      continue;
    }
    rest = rest.substr(member);
    // Free prose after the member is not enough: "vector::at" matches, "vector::at failed" does
    // not.
    if (rest.empty() || startsWith(rest, ": __") ||
        startsWith(rest, " error reading the file")) {
      return true;
    }
  }
  return false;
}

// The binding layer's: its casts and conversions, and the sentence it adds
// when built without detailed messages.
constexpr std::string_view kBindingStarts[] = {
    "Unable to cast Python instance",
    "Unable to cast from non-held to held instance",
    "Unable to convert function return value to a Python type!",
    "Unable to convert call argument",
    "make_tuple(): unable to convert",
    "Unable to move from Python ",
    "Unable to extract capsule contents!",
    "Unable to load a custom holder type from a default-holder instance",
    "return_value_policy = ",
    "Could not activate keep_alive!",
};

// Looked for at the end of a message, since the text before it varies.
constexpr std::string_view kBindingEnd =
    "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for "
    "details)";

}  // namespace

bool isLibraryText(std::string_view message) {
  for (std::string_view whole : kWholeTexts) {
    if (message == whole) {
      return true;
    }
  }
  for (std::string_view start : kBindingStarts) {
    if (startsWith(message, start)) {
      return true;
    }
  }
  return endsWith(message, kBindingEnd) || isMemberText(message);
}

}  // namespace velmora

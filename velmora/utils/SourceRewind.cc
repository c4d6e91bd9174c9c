/*
 * Builds the error for a source that cannot restart, recording whether a reason was given so that
 * restartFor knows whether to add one.
 */
#include <velmora/utils/SourceRewind.h>

#include <utility>

namespace velmora {

namespace {

std::string cannotRewindText(const std::string& source,
                             const std::string& reason) {
  return "The data source '" + source + "' cannot be read a second time" +
         (reason.empty() ? std::string() : ", which " + reason + " asks for") +
         ": it is a pipe or another stream that cannot rewind. Write the data "
         "to a file to read it more than once.";
}

}  // namespace

// The base is initialised first, so the message reads source before it is moved.
CannotRewind::CannotRewind(std::string source, std::string reason)
    : std::invalid_argument(cannotRewindText(source, reason)),
      _source(std::move(source)),
      _has_reason(!reason.empty()) {}

}  // namespace velmora

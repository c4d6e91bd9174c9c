#pragma once

// The kinds of saved file, told apart by their form alone, so that a loader
// handed a file of another kind can say what the file holds instead of
// reading the other kind's bytes as its own (a tree's type name as a library
// version, say). Each kind registers its form beside its loader.

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchivesFwd.h>

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace velmora::ar {

// A library version as saved files record it: digits and dots, beginning and
// ending with a digit, then optionally "+" and a suffix of printable text.
bool isVersion(const std::string& text);

// A kind whose saved form is an archive tree, after a version header when
// headed, whose root is a map holding every one of keys. Returns true, for a
// static initialiser.
bool addTreeKind(const std::string& kind, bool headed,
                 std::vector<std::string> keys);

// A kind whose saved form begins (after a version header when headed) with a
// polymorphic pointer to a class registered under one of names.
bool addNamedKind(const std::string& kind, bool headed,
                  std::vector<std::string> names);

// The kind of saved file the stream holds from its start, as far as its form
// tells; empty when it is no registered kind's. Never throws.
std::string savedKind(std::istream& input);

// For a loader refusing a class version it cannot read, just after the
// version header: throws std::invalid_argument naming the kind when what
// follows is a registered kind other than `kind`, and otherwise returns,
// having read on from the header.
void refuseAnotherKind(BinaryInputArchive& archive, const std::string& version,
                       const std::string& kind);

}  // namespace velmora::ar

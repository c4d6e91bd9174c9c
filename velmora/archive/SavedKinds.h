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

// A kind whose saved form is told by reading it whole: holds(input) is true
// when the stream, from its start, holds that form and nothing after it (it
// may throw for any other bytes). cut_form_of names a kind whose files, cut
// short, take this form, so that one is never told apart from the other
// with certainty.
using HoldsForm = bool (*)(std::istream& input);
bool addFormKind(const std::string& kind, HoldsForm holds,
                 const std::string& cut_form_of = "");

// The kind of saved file the stream holds from its start, as far as its form
// tells; empty when it is no registered kind's. Never throws. The stream is
// read from where it stands, and must seek back there for the kinds added
// by addFormKind to be tried.
std::string savedKind(std::istream& input);

// For a loader refusing a class version it cannot read, just after the
// version header: throws std::invalid_argument naming the kind when what
// follows is a registered kind other than `kind`, and otherwise returns,
// having read on from the header.
void refuseAnotherKind(BinaryInputArchive& archive, const std::string& version,
                       const std::string& kind);

}  // namespace velmora::ar

#include <velmora/archive/SavedKinds.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/utils/FileHelpers.h>

#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace velmora::ar {

namespace {

struct Kind {
  std::string kind;
  bool headed;
  std::vector<std::string> keys;   // of a tree's root
  std::vector<std::string> names;  // of a named pointer's class
  HoldsForm holds = nullptr;       // of a form read whole
  std::string cut_form_of;
};

// Filled by static initialisers, read only afterwards.
std::vector<Kind>& kinds() {
  static std::vector<Kind> registered;
  return registered;
}

constexpr uint32_t kFirstAppearance = 0x80000000u;
const char* const kMapName = "velmora::ar::Map";

std::string namedKind(const std::string& name, bool headed) {
  for (const auto& kind : kinds()) {
    if (kind.headed == headed && std::find(kind.names.begin(), kind.names.end(),
                                           name) != kind.names.end()) {
      return kind.kind;
    }
  }
  return "";
}

std::string treeKind(const Archive& root, bool headed) {
  if (root.type() != "Map") {
    return "";
  }
  // The kind whose keys the root holds most of, so that a kind known by a
  // few keys never takes a tree that holds a fuller kind's keys too.
  const Kind* best = nullptr;
  for (const auto& kind : kinds()) {
    if (kind.headed == headed && !kind.keys.empty() &&
        (best == nullptr || kind.keys.size() > best->keys.size()) &&
        std::all_of(
            kind.keys.begin(), kind.keys.end(),
            [&](const std::string& key) { return root.contains(key); })) {
      best = &kind;
    }
  }
  return best == nullptr ? "" : best->kind;
}

// The kind a polymorphic pointer begins, given its type word and name (read
// already, so that no class but a tree's map is ever built from a file of
// unknown kind); reads a tree's body on through the archive.
std::string pointerKind(BinaryInputArchive& archive, uint32_t word,
                        const std::string& name, bool headed) {
  if (!(word & kFirstAppearance)) {
    return "";
  }
  std::string named = namedKind(name, headed);
  if (!named.empty() || name != kMapName) {
    return named;
  }
  archive.registerPolymorphicName(word, name);
  const auto& bindings =
      cereal::detail::StaticObject<
          cereal::detail::InputBindingMap<BinaryInputArchive>>::getInstance()
          .map;
  auto binding = bindings.find(name);
  if (binding == bindings.end()) {
    return "";
  }
  std::shared_ptr<void> loaded;
  binding->second.shared_ptr(&archive, loaded, typeid(Archive));
  auto root = std::static_pointer_cast<Archive>(loaded);
  return root ? treeKind(*root, headed) : "";
}

// What follows a version header: a tree or a named pointer.
std::string kindAfterHeader(BinaryInputArchive& archive) {
  uint32_t word = 0;
  std::string name;
  archive(word);
  if (!(word & kFirstAppearance)) {
    return "";
  }
  archive(name);
  return pointerKind(archive, word, name, /* headed= */ true);
}

}  // namespace

bool isVersion(const std::string& text) {
  size_t plus = text.find('+');
  std::string numbers = text.substr(0, plus);
  bool digit_before = false;
  for (char c : numbers) {
    if (c == '.') {
      if (!digit_before) {
        return false;
      }
      digit_before = false;
    } else if (c >= '0' && c <= '9') {
      digit_before = true;
    } else {
      return false;
    }
  }
  if (!digit_before) {
    return false;
  }
  if (plus == std::string::npos) {
    return true;
  }
  return std::all_of(text.begin() + plus + 1, text.end(),
                     [](char c) { return c > ' ' && c < 0x7f; });
}

bool addTreeKind(const std::string& kind, bool headed,
                 std::vector<std::string> keys) {
  kinds().push_back({kind, headed, std::move(keys), {}});
  return true;
}

bool addNamedKind(const std::string& kind, bool headed,
                  std::vector<std::string> names) {
  kinds().push_back({kind, headed, {}, std::move(names)});
  return true;
}

bool addFormKind(const std::string& kind, HoldsForm holds,
                 const std::string& cut_form_of) {
  kinds().push_back({kind, false, {}, {}, holds, cut_form_of});
  return true;
}

namespace {

std::string treeOrNamedKind(std::istream& input) {
  try {
    BinaryInputArchive archive(input);
    uint32_t word = 0;
    std::string text;
    archive(word, text);
    if (!(word & kFirstAppearance) && isVersion(text)) {
      return kindAfterHeader(archive);
    }
    // No header: the two fields were a pointer's type word and name.
    return pointerKind(archive, word, text, /* headed= */ false);
  } catch (...) {
    // Whatever the bytes are, they are no tree's or named pointer's.
    return "";
  }
}

const Kind* formKind(std::istream& input, std::streampos start) {
  for (const auto& kind : kinds()) {
    if (kind.holds == nullptr) {
      continue;
    }
    input.clear();
    if (!input.seekg(start)) {
      return nullptr;
    }
    try {
      if (kind.holds(input)) {
        return &kind;
      }
    } catch (...) {
      // Not this kind's form.
    }
  }
  return nullptr;
}

// The reader the file helpers name a refused file's kind with.
HeldKind heldKind(std::istream& input, const std::string& expected) {
  std::string held = savedKind(input);
  bool may_be_cut =
      std::any_of(kinds().begin(), kinds().end(), [&](const Kind& kind) {
        return !held.empty() && kind.kind == held &&
               kind.cut_form_of == expected;
      });
  return {held, may_be_cut};
}

}  // namespace

std::string savedKind(std::istream& input) {
  std::streampos start = input.tellg();
  std::string held = treeOrNamedKind(input);
  if (!held.empty() || start == std::streampos(-1)) {
    return held;
  }
  const Kind* kind = formKind(input, start);
  return kind == nullptr ? "" : kind->kind;
}

void refuseAnotherKind(BinaryInputArchive& archive, const std::string& version,
                       const std::string& kind) {
  if (!isVersion(version)) {
    return;
  }
  std::string held;
  try {
    held = kindAfterHeader(archive);
  } catch (...) {
    return;
  }
  if (!held.empty() && held != kind) {
    throw std::invalid_argument("It holds a saved " + held + ", not a saved " +
                                kind + ".");
  }
}

namespace {

// Loaders' refusals of a file name what it holds through this.
[[maybe_unused]] const bool kReaderSet = (setSavedKindReader(&heldKind), true);

}  // namespace

}  // namespace velmora::ar

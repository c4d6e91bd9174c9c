/*
 * Implements a tree of archive nodes (maps, lists, typed values and float parameters) and its
 * binary form through cereal. serialize() saves the root through a pointer, and each Map or List
 * saves its children the same way, so the calls recurse down the tree; deserialize() runs the same
 * path back. Reading is stricter than writing: null nodes, cycles and excessive depth end in an
 * exception, with a per-thread stack of the containers being read shared by their load() methods.
 * Map keys and string values are scrambled on the way out and restored by the same function on the
 * way in.
 */
#include <velmora/archive/Archive.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/utils/QuotedText.h>

#include <algorithm>
#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>
#include <stdexcept>

namespace velmora::ar {

namespace {

// Map keys and string values are XORed with this key so that saved files do
// not show their keys in plain text. It is obfuscation, not security: anyone
// with the library can undo it. It is part of the saved-file format and must
// never change.
constexpr unsigned char kScrambleKey[8] = {0x5A, 0xC3, 0x1E, 0x97,
                                           0x6B, 0xD4, 0x28, 0xF1};

// XOR undoes itself, so this one function serves both save and load: 'a' (0x61) at position 0
// becomes 0x61 ^ 0x5A = 0x3B, and 0x3B ^ 0x5A gives 0x61 again. The key restarts every 8 bytes and
// the length stays the same.
std::string scramble(const std::string& s) {
  std::string out(s);
  for (size_t i = 0; i < out.size(); i++) {
    out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^
                               kScrambleKey[i % 8]);
  }
  return out;
}

// A hostile stream can nest lists and maps deep enough to exhaust the stack,
// or refer a node back to one of its ancestors. Both are refused while
// reading; the stack holds the nodes whose payloads are being read.
constexpr size_t kMaxDepth = 1000;
// One stack per thread, so loads running in parallel do not count towards each other's depth or
// ancestors. The pointers own nothing; each stays here only while its node's load() runs.
thread_local std::vector<const Archive*> tLoadStack;

// Keeps a container on the stack for the length of its load(), also when a read throws, so a
// failed load leaves no stale entries for the next one on this thread.
class LoadScope {
 public:
  explicit LoadScope(const Archive* node) {
    // Checked before the push: the destructor does not run for a constructor that throws, so an
    // entry pushed first would stay behind. With 1000 containers open, the next one is refused.
    if (tLoadStack.size() >= kMaxDepth) {
      throw cereal::Exception("Archive nesting is deeper than " +
                              std::to_string(kMaxDepth) + " levels.");
    }
    tLoadStack.push_back(node);
  }
  ~LoadScope() { tLoadStack.pop_back(); }
  LoadScope(const LoadScope&) = delete;
  LoadScope& operator=(const LoadScope&) = delete;

  // Looks only at containers still being read. A node shared by two siblings is accepted, because
  // it has left the stack by the time the second reference arrives; a reference to an open
  // container would close a cycle of shared pointers that is never freed.
  static void checkChild(const ArchivePtr& child) {
    if (child && std::find(tLoadStack.begin(), tLoadStack.end(), child.get()) !=
                     tLoadStack.end()) {
      throw cereal::Exception("Archive node refers to one of its ancestors.");
    }
  }
};

}  // namespace

bool Archive::contains(const std::string& key) const {
  (void)key;
  throw std::runtime_error("'contains' can only be called on Map archives.");
}

const ConstArchivePtr& Archive::get(const std::string& key) const {
  (void)key;
  throw std::runtime_error("'get' can only be called on Map archives.");
}

template <typename T>
const T& Archive::as() const {
  // Matches the stored type exactly and converts nothing: a number held as one type cannot be read
  // as another, even where the value would fit.
  if (const auto* v = dynamic_cast<const Value<T>*>(this)) {
    return v->value();
  }
  throw std::runtime_error("Attempted to convert archive of type '" + type() +
                           "' to type '" + Value<T>::typeName() + "'.");
}

template <typename T>
bool Archive::is() const {
  return dynamic_cast<const Value<T>*>(this) != nullptr;
}

const Map& Archive::map() const {
  if (const auto* m = dynamic_cast<const Map*>(this)) {
    return *m;
  }
  throw std::runtime_error(
      "Expected to the archive to have type Map but found '" + type() + "'.");
}

const List& Archive::list() const {
  if (const auto* l = dynamic_cast<const List*>(this)) {
    return *l;
  }
  throw std::runtime_error(
      "Expected to the archive to have type List but found '" + type() + "'.");
}

const ParameterReference& Archive::param() const {
  if (const auto* p = dynamic_cast<const ParameterReference*>(this)) {
    return *p;
  }
  throw std::runtime_error(
      "Expected to the archive to have type ParameterReference but found '" +
      type() + "'.");
}

// The base node has no data of its own, so these write and read nothing. The derived classes still
// go through cereal::base_class, which also tells cereal how they relate to Archive.
void Archive::save(BinaryOutputArchive& archive) const { (void)archive; }
void Archive::load(BinaryInputArchive& archive) { (void)archive; }

// ---------------------------------------------------------------- Map

bool Map::contains(const std::string& key) const {
  return _entries.count(key) > 0;
}

// Never returns a null pointer. An absent key gives std::out_of_range, which is not a
// std::runtime_error, so a handler for the null-node error does not catch it.
const ConstArchivePtr& Map::get(const std::string& key) const {
  auto it = _entries.find(key);
  if (it == _entries.end()) {
    throw std::out_of_range("Map contains no value for key " + quotedText(key) +
                            ".");
  }
  if (!it->second) {
    throw std::runtime_error("Map holds a null node for key " +
                             quotedText(key) + ".");
  }
  return it->second;
}

// Refuses to overwrite: a second set() of the same key throws and keeps the first child. A null
// child is accepted here and reported by get().
void Map::set(const std::string& key, ConstArchivePtr child) {
  if (_entries.count(key)) {
    throw std::runtime_error("Found duplicate entry for key " +
                             quotedText(key) + " in Archive Map.");
  }
  _entries.emplace(key, std::move(child));
}

// Works in both directions, plain to stored and back. Only the keys are rebuilt; the copied
// pointers still refer to the same child nodes.
Map::Entries Map::scrambleKeys(const Entries& entries) {
  Entries out;
  out.reserve(entries.size());
  for (const auto& [key, child] : entries) {
    auto scrambled = scramble(key);
    if (out.count(scrambled)) {
      throw std::runtime_error("Duplicate key detected in Map serialization.");
    }
    out.emplace(std::move(scrambled), child);
  }
  return out;
}

void Map::save(BinaryOutputArchive& archive) const {
  Entries scrambled = scrambleKeys(_entries);
  archive(cereal::base_class<Archive>(this));
  archive(
      cereal::make_size_tag(static_cast<cereal::size_type>(scrambled.size())));
  for (const auto& [key, child] : scrambled) {
    archive(key);
    // The const is cast away so that the pointer is written as the type load() reads. cereal
    // writes a node reached through several pointers once and refers back to it afterwards.
    archive(std::const_pointer_cast<Archive>(child));
  }
}

void Map::load(BinaryInputArchive& archive) {
  LoadScope scope(this);
  archive(cereal::base_class<Archive>(this));
  // An entry is at least a key's count and a pointer's class id.
  const uint64_t n = archive.readCount(sizeof(uint64_t) + 4);
  // Filled aside, still under the scrambled keys, so that _entries changes only once every entry
  // has been read and checked.
  Entries stored;
  for (uint64_t i = 0; i < n; i++) {
    std::string key;
    ArchivePtr child;
    archive(key);
    archive(child);
    if (!child) {
      // The key is still in its stored form, so it is unscrambled for the message, and escaped
      // because a damaged stream can hold any bytes.
      throw cereal::Exception("Map holds a null node for key " +
                              quotedText(detail::escapedText(scramble(key))) +
                              ".");
    }
    LoadScope::checkChild(child);
    // A repeated stored key keeps its first child.
    stored.emplace(std::move(key), std::move(child));
  }
  // Scrambling a second time gives back the plain keys.
  _entries = scrambleKeys(stored);
}

// ---------------------------------------------------------------- List

namespace {

const ConstArchivePtr& checkedChild(const ConstArchivePtr& child, size_t i) {
  if (!child) {
    throw std::runtime_error("List holds a null node at position " +
                             std::to_string(i) + ".");
  }
  return child;
}

}  // namespace

const ConstArchivePtr& List::Iterator::operator*() const {
  // The distance from the first element serves only to name the position in the error.
  return checkedChild(*_it, static_cast<size_t>(_it - _first));
}

const ConstArchivePtr& List::at(size_t i) const {
  // An index past the end throws std::out_of_range from the vector before the null check is
  // reached.
  return checkedChild(_children.at(i), i);
}

void List::save(BinaryOutputArchive& archive) const {
  archive(cereal::base_class<Archive>(this));
  archive(
      cereal::make_size_tag(static_cast<cereal::size_type>(_children.size())));
  for (const auto& child : _children) {
    archive(std::const_pointer_cast<Archive>(child));
  }
}

void List::load(BinaryInputArchive& archive) {
  LoadScope scope(this);
  archive(cereal::base_class<Archive>(this));
  // A child is at least a pointer's class id.
  const uint64_t n = archive.readCount(4);
  readElements(archive, _children, n, [&](ConstArchivePtr& slot) {
    ArchivePtr child;
    archive(child);
    if (!child) {
      // The slot being filled already counts in _children, so its position is size() - 1: for the
      // third child, 2.
      throw cereal::Exception("List holds a null node at position " +
                              std::to_string(_children.size() - 1) + ".");
    }
    LoadScope::checkChild(child);
    slot = std::move(child);
  });
}

// ---------------------------------------------------------------- Value

template <typename T>
void Value<T>::save(BinaryOutputArchive& archive) const {
  archive(cereal::base_class<Archive>(this));
  const T& saved = value();
  if constexpr (std::is_same_v<T, std::string>) {
    archive(scramble(saved));
  } else if constexpr (std::is_same_v<T, bool>) {
    // Stored as one byte, 0 or 1, since the size of a bool is left to the implementation.
    archive(static_cast<uint8_t>(saved ? 1 : 0));
  } else {
    archive(saved);
  }
}

template <typename T>
void Value<T>::refuseTaken() const {
  throw std::runtime_error("The archive's " + typeName() +
                           " was already moved out of it.");
}

template <typename T>
void Value<T>::load(BinaryInputArchive& archive) {
  archive(cereal::base_class<Archive>(this));
  if constexpr (std::is_same_v<T, std::string>) {
    std::string stored;
    archive(stored);
    _value = scramble(stored);
  } else if constexpr (std::is_same_v<T, bool>) {
    uint8_t byte;
    archive(byte);
    // Any non-zero byte reads as true. Reading straight into a bool could give it a representation
    // that is neither true nor false.
    _value = byte != 0;
  } else {
    T loaded{};
    archive(loaded);
    _value = std::move(loaded);
  }
  // Set last, so a read that throws does not mark the value as loaded.
  _loaded = true;
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here. A type added to VELMORA_ARCHIVE_VALUE_TYPES is also registered with cereal by
// the list's second use below.
#define VELMORA_DEFINE_ARCHIVE_VALUE(T, NAME) \
  template class Value<T>;                    \
  template const T& Archive::as<T>() const;   \
  template bool Archive::is<T>() const;
VELMORA_ARCHIVE_VALUE_TYPES(VELMORA_DEFINE_ARCHIVE_VALUE)
#undef VELMORA_DEFINE_ARCHIVE_VALUE

// ---------------------------------------------------- ParameterReference

std::vector<float> ParameterReference::moveLoadedParameter() const {
  if (!_loaded) {
    throw std::runtime_error(
        "Cannot access the parameter in a ParameterReference before saving and "
        "loading.");
  }
  // Moves the floats out without a copy, even from a const node, as const covers the pointer and
  // not the vector behind it. _loaded stays set, so later calls pass the check above and, like
  // holders of the shared vector, see what the move left.
  return std::move(*_loaded);
}

std::shared_ptr<std::vector<float>> ParameterReference::sharedLoadedParameter()
    const {
  if (!_loaded) {
    throw std::runtime_error(
        "Cannot access the parameter in a ParameterReference before saving and "
        "loading.");
  }
  // Shares ownership, so the floats can outlive the archive.
  return _loaded;
}

void ParameterReference::save(BinaryOutputArchive& archive) const {
  // A reference is either saveable or loaded, never written back out after a load.
  if (_loaded || _saveable == nullptr) {
    throw std::invalid_argument(
        "ParameterReference must be in saveable state to save.");
  }
  archive(cereal::base_class<Archive>(this));
  archive(*_saveable);
}

void ParameterReference::load(BinaryInputArchive& archive) {
  // Read into a new vector first; the switch from saveable to loaded happens only after both reads
  // succeed.
  auto loaded = std::make_shared<std::vector<float>>();
  archive(cereal::base_class<Archive>(this));
  archive(*loaded);
  _saveable = nullptr;
  _owner.reset();
  _loaded = std::move(loaded);
}

// ---------------------------------------------------------------- streams

void serialize(const ConstArchivePtr& archive, std::ostream& output) {
  BinaryOutputArchive out(output);
  out(std::const_pointer_cast<Archive>(archive));
}

ConstArchivePtr deserialize(std::istream& input) {
  ArchivePtr root;
  {
    BinaryInputArchive in(input);
    in(root);
  }
  // Null children are refused by their containers; the root has none, so it is checked here.
  if (!root) {
    throw cereal::Exception("The archive's root is a null node.");
  }
  return root;
}

void writeVersionHeader(std::ostream& output, const VersionHeader& header) {
  BinaryOutputArchive out(output);
  // The order of the two fields is the format: readVersionHeader() must read them in the same
  // order.
  out(header.class_version, header.version);
}

VersionHeader readVersionHeader(std::istream& input) {
  VersionHeader header;
  BinaryInputArchive in(input);
  in(header.class_version, header.version);
  return header;
}

}  // namespace velmora::ar

// cereal writes these names into the stream and uses them to find the class to create on load, so
// changing one makes existing files unreadable. The macros open namespaces themselves and must
// stay at global scope.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::ar::Map, "velmora::ar::Map")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::ar::List, "velmora::ar::List")
#define VELMORA_REGISTER_VALUE(T, NAME)                 \
  CEREAL_REGISTER_TYPE_WITH_NAME(velmora::ar::Value<T>, \
                                 "velmora::ar::Value<" NAME ">")
VELMORA_ARCHIVE_VALUE_TYPES(VELMORA_REGISTER_VALUE)
#undef VELMORA_REGISTER_VALUE
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::ar::ParameterReference,
                               "velmora::ar::ParameterReference")

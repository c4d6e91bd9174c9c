#pragma once

// The archive tree: every saveable object turns itself into a tree of these
// nodes and is rebuilt from one. Typed reads fail with fixed messages that
// callers rely on; see Archive.cc for the byte form.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::ar {

class BinaryOutputArchive;
class BinaryInputArchive;

class Archive;
class Map;
class List;
class ParameterReference;

using ConstArchivePtr = std::shared_ptr<const Archive>;
using ArchivePtr = std::shared_ptr<Archive>;

class Archive {
 public:
  Archive() = default;
  virtual ~Archive() = default;

  virtual bool contains(const std::string& key) const;
  // Never yields null: a key that holds a null node throws, so every typed
  // read below refuses it too.
  virtual const ConstArchivePtr& get(const std::string& key) const;
  virtual std::string type() const { return "Unknown"; }

  template <typename T>
  const T& as() const;

  template <typename T>
  bool is() const;

  template <typename T>
  const T& getAs(const std::string& key) const {
    return get(key)->as<T>();
  }

  template <typename T>
  const T& getOr(const std::string& key, const T& fallback) const {
    if (!contains(key)) {
      return fallback;
    }
    return get(key)->as<T>();
  }

  template <typename T>
  std::optional<T> getOpt(const std::string& key) const {
    if (!contains(key)) {
      return std::nullopt;
    }
    return get(key)->as<T>();
  }

  const Map& map() const;
  const List& list() const;
  const ParameterReference& param() const;

  // Payload of the base part: empty.
  void save(BinaryOutputArchive& archive) const;
  void load(BinaryInputArchive& archive);
};

class Map final : public Archive {
 public:
  using Entries = std::unordered_map<std::string, ConstArchivePtr>;

  static std::shared_ptr<Map> make() { return std::make_shared<Map>(); }

  bool contains(const std::string& key) const final;
  const ConstArchivePtr& get(const std::string& key) const final;
  std::string type() const final { return "Map"; }

  void set(const std::string& key, ConstArchivePtr child);

  size_t size() const { return _entries.size(); }
  Entries::const_iterator begin() const { return _entries.begin(); }
  Entries::const_iterator end() const { return _entries.end(); }

  // Scrambles (or, applied again, restores) every key; throws when two keys
  // collide.
  static Entries scrambleKeys(const Entries& entries);

  void save(BinaryOutputArchive& archive) const;
  void load(BinaryInputArchive& archive);

 private:
  Entries _entries;
};

class List final : public Archive {
  using Children = std::vector<ConstArchivePtr>;

 public:
  // Walks the children in order; a null child (which a tree built in memory
  // can hold) throws when reached, so readers never dereference one.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ConstArchivePtr;
    using difference_type = std::ptrdiff_t;
    using pointer = const ConstArchivePtr*;
    using reference = const ConstArchivePtr&;

    Iterator(Children::const_iterator it, Children::const_iterator first)
        : _it(it), _first(first) {}

    reference operator*() const;
    pointer operator->() const { return &**this; }
    Iterator& operator++() {
      ++_it;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++_it;
      return before;
    }
    bool operator==(const Iterator& other) const { return _it == other._it; }
    bool operator!=(const Iterator& other) const { return _it != other._it; }

   private:
    Children::const_iterator _it;
    Children::const_iterator _first;
  };

  static std::shared_ptr<List> make() { return std::make_shared<List>(); }

  std::string type() const final { return "List"; }

  void append(ConstArchivePtr child) { _children.push_back(std::move(child)); }

  size_t size() const { return _children.size(); }
  Iterator begin() const { return {_children.begin(), _children.begin()}; }
  Iterator end() const { return {_children.end(), _children.begin()}; }
  // Throws for a null child, as walking does.
  const ConstArchivePtr& at(size_t i) const;

  void save(BinaryOutputArchive& archive) const;
  void load(BinaryInputArchive& archive);

 private:
  Children _children;
};

template <typename T>
class Value final : public Archive {
 public:
  // Only for the loader; trees are built with make.
  Value() = default;
  explicit Value(T value) : _value(std::move(value)) {}
  // A node that saves `value` where it lives instead of a copy of it: for
  // large arrays, which a save would otherwise hold twice. `owner` keeps it
  // alive as long as the node.
  Value(const T& value, std::shared_ptr<const void> owner)
      : _borrowed(&value), _owner(std::move(owner)) {}

  static ConstArchivePtr make(T value) {
    return std::make_shared<Value<T>>(std::move(value));
  }

  static ConstArchivePtr borrow(const T& value,
                                std::shared_ptr<const void> owner) {
    return std::make_shared<Value<T>>(value, std::move(owner));
  }

  static std::string typeName();

  std::string type() const final { return typeName(); }

  const T& value() const {
    if (_borrowed != nullptr) {
      return *_borrowed;
    }
    if (_taken) {
      refuseTaken();
    }
    return _value;
  }

  // The value of a node read from bytes, moved out so that a loaded array
  // is never held twice; the node holds nothing afterwards and refuses
  // every later read. A node built in memory gives a copy.
  T take() const {
    if (!_loaded || _borrowed != nullptr) {
      return value();
    }
    if (_taken) {
      refuseTaken();
    }
    _taken = true;
    return std::move(_value);
  }

  void save(BinaryOutputArchive& archive) const;
  void load(BinaryInputArchive& archive);

 private:
  [[noreturn]] void refuseTaken() const;

  mutable T _value{};
  const T* _borrowed = nullptr;
  std::shared_ptr<const void> _owner;
  bool _loaded = false;
  mutable bool _taken = false;
};

class ParameterReference final : public Archive {
 public:
  // Only for the loader.
  ParameterReference() = default;

  ParameterReference(const std::vector<float>& parameter,
                     std::shared_ptr<const void> owner)
      : _saveable(&parameter), _owner(std::move(owner)) {}

  static std::shared_ptr<ParameterReference> make(
      const std::vector<float>& parameter, std::shared_ptr<const void> owner) {
    return std::make_shared<ParameterReference>(parameter, std::move(owner));
  }

  std::string type() const final { return "ParameterReference"; }

  std::vector<float> moveLoadedParameter() const;

  // The loaded array itself, shared with this node rather than moved out.
  std::shared_ptr<std::vector<float>> sharedLoadedParameter() const;

  void save(BinaryOutputArchive& archive) const;
  void load(BinaryInputArchive& archive);

 private:
  // Saveable state: the live vector and the object that keeps it alive.
  const std::vector<float>* _saveable = nullptr;
  std::shared_ptr<const void> _owner;
  // Loaded state: the vector the loader filled.
  std::shared_ptr<std::vector<float>> _loaded;
};

// Writes one tree (the root may be null) in the archive byte form.
void serialize(const ConstArchivePtr& archive, std::ostream& output);

// Reads one tree; bytes after it are left unread. A null node, which the byte
// form can carry, is refused wherever it stands (root, map entry, list
// element), so no tree read holds one.
ConstArchivePtr deserialize(std::istream& input);

// What versioned saved forms write before their tree: the class version and
// the writing library's version string.
struct VersionHeader {
  uint32_t class_version = 0;
  std::string version;
};
void writeVersionHeader(std::ostream& output, const VersionHeader& header);
VersionHeader readVersionHeader(std::istream& input);

using MapU64U64 = std::unordered_map<uint64_t, uint64_t>;
using MapU64VecU64 = std::unordered_map<uint64_t, std::vector<uint64_t>>;
using MapU64VecFloat = std::unordered_map<uint64_t, std::vector<float>>;
using MapStrU64 = std::unordered_map<std::string, uint64_t>;
using MapStrI64 = std::unordered_map<std::string, int64_t>;
using MapStrVecU64 = std::unordered_map<std::string, std::vector<uint64_t>>;
using MapI64VecStr = std::unordered_map<int64_t, std::vector<std::string>>;

// The twenty value types a tree can hold, with the names that appear in type
// names and in the byte form.
#define VELMORA_ARCHIVE_VALUE_TYPES(X)                                        \
  X(bool, "bool")                                                             \
  X(uint64_t, "uint64_t")                                                     \
  X(int64_t, "int64_t")                                                       \
  X(float, "float")                                                           \
  X(char, "char")                                                             \
  X(std::string, "std::string")                                               \
  X(std::vector<uint32_t>, "std::vector<uint32_t>")                           \
  X(std::vector<uint64_t>, "std::vector<uint64_t>")                           \
  X(std::vector<int64_t>, "std::vector<int64_t>")                             \
  X(std::vector<std::string>, "std::vector<std::string>")                     \
  X(std::vector<std::wstring>, "std::vector<std::wstring>")                   \
  X(std::vector<std::vector<uint32_t>>, "std::vector<std::vector<uint32_t>>") \
  X(std::vector<std::vector<float>>, "std::vector<std::vector<float>>")       \
  X(::velmora::ar::MapU64U64, "std::unordered_map<uint64_t, uint64_t>")       \
  X(::velmora::ar::MapU64VecU64,                                              \
    "std::unordered_map<uint64_t, std::vector<uint64_t>>")                    \
  X(::velmora::ar::MapU64VecFloat,                                            \
    "std::unordered_map<uint64_t, std::vector<float>>")                       \
  X(::velmora::ar::MapStrU64, "std::unordered_map<std::string, uint64_t>")    \
  X(::velmora::ar::MapStrI64, "std::unordered_map<std::string, int64_t>")     \
  X(::velmora::ar::MapStrVecU64,                                              \
    "std::unordered_map<std::string, std::vector<uint64_t>>")                 \
  X(::velmora::ar::MapI64VecStr,                                              \
    "std::unordered_map<int64_t, std::vector<std::string>>")

#define VELMORA_DECLARE_ARCHIVE_VALUE(T, NAME)     \
  template <>                                      \
  inline std::string Value<T>::typeName() {        \
    return "Value[" NAME "]";                      \
  }                                                \
  extern template class Value<T>;                  \
  extern template const T& Archive::as<T>() const; \
  extern template bool Archive::is<T>() const;
VELMORA_ARCHIVE_VALUE_TYPES(VELMORA_DECLARE_ARCHIVE_VALUE)
#undef VELMORA_DECLARE_ARCHIVE_VALUE

// Shorthand for the common leaf builders.
template <typename T>
ConstArchivePtr value(T v) {
  return Value<T>::make(std::move(v));
}

// A leaf that saves `v` in place; see Value's borrowing constructor.
template <typename T>
ConstArchivePtr borrowedValue(const T& v, std::shared_ptr<const void> owner) {
  return Value<T>::borrow(v, std::move(owner));
}

// The value under `key`, moved out of a tree read from bytes (see
// Value::take); a wrong type fails as getAs does.
template <typename T>
T takeValue(const Archive& archive, const std::string& key) {
  const ConstArchivePtr& node = archive.get(key);
  const auto* leaf = dynamic_cast<const Value<T>*>(node.get());
  if (leaf == nullptr) {
    return node->as<T>();
  }
  return leaf->take();
}

}  // namespace velmora::ar

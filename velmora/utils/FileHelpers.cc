#include <velmora/utils/FileHelpers.h>

#include <velmora/utils/Exceptions.h>
#include <velmora/utils/LibraryText.h>
#include <velmora/utils/NamedBadAlloc.h>
#include <velmora/utils/Random.h>

#include <cereal/details/helpers.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmora {

namespace {

constexpr std::string_view kInFile = " In file '";

}  // namespace

std::ofstream openOutputFile(const std::string& path,
                             std::ios_base::openmode mode) {
  std::ofstream file(path, mode | std::ios::out);
  if (file.fail() || !file.is_open()) {
    file.close();
    throw std::runtime_error("Unable to open output file '" + path + "'");
  }
  return file;
}

void requireStreamEnd(std::istream& input) {
  std::streambuf* buffer = input.rdbuf();
  if (buffer == nullptr) {
    return;
  }
  // Counted in blocks rather than by seeking, which not every buffer does.
  char block[4096];
  uint64_t left = 0;
  for (;;) {
    std::streamsize n = buffer->sgetn(block, sizeof(block));
    if (n <= 0) {
      break;
    }
    left += static_cast<uint64_t>(n);
  }
  if (left != 0) {
    throw std::invalid_argument("Unexpected " + std::to_string(left) +
                                " bytes after the saved object.");
  }
}

std::ifstream openInputFile(const std::string& path,
                            std::ios_base::openmode mode) {
  std::ifstream file(path, mode | std::ios::in);
  // A directory opens but fails on the first read, which the stream buffer
  // reports as a bare std::ios_base::failure; reading one byte ahead turns
  // that, and any other unreadable file, into this failure.
  if (file.is_open() && !file.fail()) {
    file.peek();
    if (!file.bad()) {
      file.clear();
      return file;
    }
  }
  file.close();
  std::string message = "Unable to open input file '" + path + "'";
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    message += ": it is a directory";
  }
  throw std::runtime_error(message);
}

void skipByteOrderMark(std::istream& input) {
  // Byte by byte, giving back what matched when a byte does not: a text may
  // begin with a character whose encoding starts as the mark's does.
  size_t matched = 0;
  while (matched < kByteOrderMark.size() &&
         input.peek() ==
             static_cast<unsigned char>(kByteOrderMark[matched])) {
    input.get();
    matched++;
  }
  if (matched < kByteOrderMark.size()) {
    input.clear(input.rdstate() & ~std::ios::eofbit);
    while (matched-- > 0) {
      input.unget();
    }
  }
}

namespace {

std::string notSavedMessage(const std::string& path, const char* kind,
                            const char* detail) {
  // The standard library's words of a failed read say nothing of the file.
  std::string said = detail;
  if (said == "std::bad_alloc" || said == "std::bad_array_new_length") {
    said = "it asks for more memory than this machine has.";
  } else if (isLibraryText(said)) {
    said = "its contents cannot be read as one.";
  }
  return "File '" + path + "' is not a saved " + kind +
         " or is damaged: " + said;
}

std::atomic<SavedKindReader> saved_kind_reader{nullptr};

// What another kind's file holds, read again from its start (or from
// bytes); an empty kind when that cannot be told or the file seems to be of
// the kind expected.
HeldKind otherKindHeld(const std::string& path, const char* kind,
                       const std::string* bytes) {
  SavedKindReader reader = saved_kind_reader.load();
  if (reader == nullptr) {
    return {};
  }
  HeldKind held;
  if (bytes != nullptr) {
    std::istringstream input(*bytes);
    held = reader(input, kind);
  } else {
    // Only a regular file can be read again: a device may never end.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
      return {};
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      return {};
    }
    held = reader(file, kind);
  }
  return held.kind == kind ? HeldKind{} : held;
}

}  // namespace

void setSavedKindReader(SavedKindReader reader) {
  saved_kind_reader.store(reader);
}

bool isPipe(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

std::string readWholeStream(std::istream& input, const std::string& path) {
  std::string bytes;
  char block[65536];
  // A stream buffer may throw its own failure where a read fails.
  try {
    while (input.read(block, sizeof(block)) || input.gcount() > 0) {
      bytes.append(block, static_cast<size_t>(input.gcount()));
    }
  } catch (const std::ios_base::failure&) {
    input.setstate(std::ios::badbit);
  }
  if (input.bad()) {
    throw std::runtime_error("Unable to read input file '" + path + "'");
  }
  input.clear();
  return bytes;
}

void rethrowAsNotSaved(const std::string& path, const char* kind,
                       const std::string* bytes) {
  rethrowWithText([&](const std::exception& e) {
    HeldKind held = otherKindHeld(path, kind, bytes);
    if (held.kind.empty()) {
      return notSavedMessage(path, kind, e.what());
    }
    return "File '" + path + "' is not a saved " + kind +
           (held.may_be_cut ? " or is damaged" : "") + ": it holds a saved " +
           held.kind + ".";
  });
}

std::string namingFile(const std::string& message, const std::string& name,
                       size_t line) {
  if (message.find("'" + name + "'") != std::string::npos) {
    return message;
  }
  if (line == 0) {
    return message + std::string(kInFile) + name + "'.";
  }
  return message + std::string(kInFile) + name + "', line " +
         std::to_string(line) + ".";
}

size_t namedFileStart(std::string_view message) {
  // The first one: a name may itself hold the words, the message before it
  // does not where the message is another library's. A stream failure's
  // text may follow it (": Is a directory").
  size_t start = message.find(kInFile);
  size_t end = message.rfind("'.");
  if (end == std::string_view::npos && start != std::string_view::npos) {
    // A line-by-line reader's: " In file '<name>', line <n>.".
    end = message.rfind("', line ");
  }
  if (start == std::string_view::npos || end == std::string_view::npos ||
      end < start + kInFile.size()) {
    return message.size();
  }
  return start;
}

void rethrowNamingSource(const std::string& name) {
  rethrowWithText(
      [&](const std::exception& e) { return namingFile(e.what(), name); });
}

void rethrowNamingSource(const std::string& name,
                         const std::function<size_t(size_t)>& line_of_row) {
  size_t line = 0;
  try {
    throw;
  } catch (const exceptions::RowRefusal& e) {
    line = line_of_row(e.row());
  } catch (const exceptions::RowFailure& e) {
    line = line_of_row(e.row());
  } catch (...) {
  }
  rethrowWithText([&](const std::exception& e) {
    return namingFile(e.what(), name, line);
  });
}

void rethrowWithText(
    const std::function<std::string(const std::exception&)>& message) {
  // Most derived first: each is thrown again as the type it was caught as,
  // which is the type that decides how callers (and Python) see it.
  try {
    throw;
  } catch (const cereal::Exception& e) {
    throw cereal::Exception(message(e));
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(message(e));
  } catch (const std::out_of_range& e) {
    throw std::out_of_range(message(e));
  } catch (const std::length_error& e) {
    throw std::length_error(message(e));
  } catch (const std::domain_error& e) {
    throw std::domain_error(message(e));
  } catch (const std::logic_error& e) {
    throw std::logic_error(message(e));
  } catch (const std::ios_base::failure& e) {
    throw std::ios_base::failure(message(e), e.code());
  } catch (const std::range_error& e) {
    throw std::range_error(message(e));
  } catch (const std::overflow_error& e) {
    throw std::overflow_error(message(e));
  } catch (const std::underflow_error& e) {
    throw std::underflow_error(message(e));
  } catch (const std::bad_alloc& e) {
    throw NamedBadAlloc(message(e));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(message(e));
  } catch (...) {
    // Anything else (a Python error, a bare std::exception) as it was.
    throw;
  }
}

namespace {

std::runtime_error cannotOpenOutput(const std::string& path) {
  return std::runtime_error("Unable to open output file '" + path + "'");
}

std::runtime_error cannotWriteOutput(const std::string& path) {
  return std::runtime_error("Unable to write output file '" + path + "'");
}

// The file a path names once its symbolic links are followed, each link's
// relative target read from the link's own folder. False for a loop of links
// or a link that cannot be read.
bool followLinks(const std::string& path, std::string& target) {
  namespace fs = std::filesystem;
  fs::path current(path);
  // As many links as the kernel follows before it reports a loop.
  for (int hops = 0; hops <= 40; hops++) {
    std::error_code error;
    fs::file_status status = fs::symlink_status(current, error);
    if (!fs::is_symlink(status)) {
      target = current.string();
      return true;
    }
    fs::path next = fs::read_symlink(current, error);
    if (error) {
      return false;
    }
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return false;
}

// Makes a new temporary beside target, retrying a name already taken (by a
// concurrent save, or one left by a save killed outright). -1 if none could
// be made.
int makeTemporary(const std::string& target, mode_t mode,
                  std::string& temporary) {
  constexpr int kAttempts = 64;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    temporary = target + ".tmp-" + generateRandomHexId(4);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    mode);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  return -1;
}

}  // namespace

ReplacingFile::ReplacingFile(const std::string& path, Open open)
    : _path(path), _open(open) {
  constexpr auto kMode = std::ios::out | std::ios::binary | std::ios::trunc;
  struct stat existing {};
  if (followLinks(path, _target)) {
    bool exists = ::stat(_target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
      // Left unopened: a directory is a path that cannot be written.
    } else if (exists && !S_ISREG(existing.st_mode)) {
      _buffer.open(_target, kMode);
    } else {
      // Made anew (never through a file or link already at that name), and
      // readable by the owner alone while it replaces an existing file, which
      // may be private; it gets that file's mode when committed.
      std::string temporary;
      int fd = makeTemporary(_target, exists ? 0600 : 0666, temporary);
      if (fd >= 0) {
        ::close(fd);
        _temporary = temporary;
        _buffer.open(_temporary, kMode);
        _replaces_file = exists;
        _mode = existing.st_mode & 07777;
        _uid = existing.st_uid;
        _gid = existing.st_gid;
      }
    }
  }
  if (!_buffer.is_open()) {
    // Left failed, so that an unchecked file fails its first write.
    _file.setstate(std::ios::badbit);
    if (!_temporary.empty()) {
      std::remove(_temporary.c_str());
      _temporary.clear();
    }
    if (open == Open::Checked) {
      throw cannotOpenOutput(path);
    }
  }
}

ReplacingFile::~ReplacingFile() {
  if (!_temporary.empty()) {
    _buffer.close();
    std::remove(_temporary.c_str());
  }
}

void ReplacingFile::commit() { commitTogether({this}); }

void ReplacingFile::commitTogether(
    std::initializer_list<ReplacingFile*> files) {
  for (ReplacingFile* file : files) {
    file->finish();
  }
  for (ReplacingFile* file : files) {
    file->moveIntoPlace();
  }
}

void ReplacingFile::finish() {
  if (!_buffer.is_open()) {
    throw cannotOpenOutput(_path);
  }
  _file.flush();
  bool written = !_file.fail() && !_buffer.refused();
  if (_buffer.close() == nullptr) {
    written = false;
  }
  if (!written) {
    throw cannotWriteOutput(_path);
  }
  if (_temporary.empty()) {
    return;
  }
  if (_replaces_file) {
    // The owner first: changing it may clear set-id bits that the mode
    // then restores. Only a privileged process may give a file away, so a
    // refusal leaves the saving user as the owner.
    if (::chown(_temporary.c_str(), _uid, _gid) != 0) {
      // Kept as made.
    }
    ::chmod(_temporary.c_str(), static_cast<mode_t>(_mode));
  }
}

void ReplacingFile::moveIntoPlace() {
  if (_temporary.empty()) {
    return;
  }
  if (std::rename(_temporary.c_str(), _target.c_str()) != 0) {
    throw cannotOpenOutput(_path);
  }
  _temporary.clear();
}

void ReplacingFile::rethrowWriterError() const {
  if (_open == Open::Unchecked) {
    // The writer's own words, and then the path it failed on.
    try {
      throw;
    } catch (const cereal::Exception& e) {
      if (!_buffer.is_open() || _buffer.refused()) {
        const auto failure = _buffer.is_open() ? cannotWriteOutput(_path)
                                               : cannotOpenOutput(_path);
        throw cereal::Exception(std::string(e.what()) + ". " + failure.what());
      }
      throw;
    }
  }
  if (_buffer.refused()) {
    throw cannotWriteOutput(_path);
  }
  throw;
}

std::streamsize ReplacingFile::Buffer::xsputn(const char* data,
                                              std::streamsize n) {
  std::streamsize written = std::filebuf::xsputn(data, n);
  if (written != n) {
    _refused = true;
  }
  return written;
}

ReplacingFile::Buffer::int_type ReplacingFile::Buffer::overflow(int_type c) {
  int_type result = std::filebuf::overflow(c);
  if (traits_type::eq_int_type(result, traits_type::eof())) {
    _refused = true;
  }
  return result;
}

int ReplacingFile::Buffer::sync() {
  int result = std::filebuf::sync();
  if (result != 0) {
    _refused = true;
  }
  return result;
}

void writeFileAtomically(const std::string& path, const std::string& bytes) {
  ReplacingFile file(path);
  file.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.commit();
}

}  // namespace velmora

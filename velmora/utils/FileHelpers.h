#pragma once

#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <ios>
#include <istream>
#include <sstream>
#include <string>
#include <string_view>

namespace velmora {

// Every save and load opens its file through these, so a file that cannot be
// opened always fails the same way, with the path in the message.
std::ofstream openOutputFile(const std::string& path,
                             std::ios_base::openmode mode = std::ios::out);
std::ifstream openInputFile(const std::string& path,
                            std::ios_base::openmode mode = std::ios::in);

// The UTF-8 byte-order mark that spreadsheets and some editors put at the
// start of a text file. Readers of text files skip it there, as it belongs to
// no line: left in place it would become part of the first column's name.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The number of bytes of a byte-order mark that text (a file's first bytes)
// begins with: 3 or 0.
inline size_t byteOrderMarkLength(std::string_view text) {
  return text.substr(0, kByteOrderMark.size()) == kByteOrderMark
             ? kByteOrderMark.size()
             : 0;
}

// Reads past a byte-order mark where the stream stands (a file's start);
// anything else is left unread.
void skipByteOrderMark(std::istream& input);

// A file written in full beside the file it replaces and then moved over it,
// so a save that fails part-way leaves the previous file intact. The file is
// written as "<target>.tmp-" and eight hex digits, fresh for each save in
// every thread and process; a save killed outright leaves it behind. Symbolic
// links at the path are followed: the file they name is replaced, in its own
// folder, and the links stay links. The replaced file keeps its permission
// bits (and owner, where the process may set it); a new file gets the usual
// mode. A path naming a device or pipe is written in place, as it cannot be
// replaced.
//
// Checked, a path that cannot be written (a missing folder, a directory)
// throws "Unable to open output file '<path>'". Unchecked, the stream is left
// in a failed state instead, so that its first write fails in the writer's
// own way. Destroying an uncommitted file removes what was written.
class ReplacingFile {
 public:
  enum class Open { Checked, Unchecked };

  explicit ReplacingFile(const std::string& path, Open open = Open::Checked);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  std::ostream& stream() { return _file; }

  // Flushes and moves the file into place; throws "Unable to write output
  // file '<path>'" if the bytes did not all reach the disk, and "Unable to
  // open output file '<path>'" if the file cannot be moved over the old one.
  void commit();

  // Commits several files as one save: every file is flushed and checked
  // (failing as commit does) before the first is moved into place, and they
  // are then moved in the order given. A file that cannot be written thus
  // leaves every old file as it was. A move refused after the first (rare
  // beside a file just made in the same folder) throws with the earlier
  // files replaced and the rest old (their temporaries go when the files
  // are destroyed); a process killed between two moves leaves the same,
  // plus the temporaries of the files not yet moved. Callers therefore give
  // the file that readers rely on last: when the commit throws, that file
  // is the old one, byte for byte.
  static void commitTogether(std::initializer_list<ReplacingFile*> files);

  // For a writer's exception: thrown again as is, or as commit's "Unable to
  // write output file '<path>'" when the file refused bytes (a full disk, a
  // file-size limit), which is what the writer then failed on. Unchecked, a
  // file that never opened adds "Unable to open output file '<path>'" to the
  // writer's (cereal) message instead, and one that refused bytes "Unable to
  // write output file '<path>'", in the writer's exception type.
  [[noreturn]] void rethrowWriterError() const;

 private:
  // Commit in two steps: the bytes on disk with the replaced file's mode,
  // then the rename over the old file.
  void finish();
  void moveIntoPlace();

  // Remembers whether the file ever refused bytes: writers that put bytes
  // straight into the buffer never see the stream's state.
  class Buffer : public std::filebuf {
   public:
    bool refused() const { return _refused; }

   protected:
    std::streamsize xsputn(const char* data, std::streamsize n) override;
    int_type overflow(int_type c) override;
    int sync() override;

   private:
    bool _refused = false;
  };

  std::string _path;
  Open _open;
  std::string _target;
  std::string _temporary;  // empty when writing in place or not opened
  Buffer _buffer;
  std::ostream _file{&_buffer};
  // The replaced file's mode and owner, given to the new file at commit.
  bool _replaces_file = false;
  uint32_t _mode = 0;
  uint32_t _uid = 0;
  uint32_t _gid = 0;
};

// Writes a file by building its bytes first and then replacing the old file,
// as ReplacingFile does.
void writeFileAtomically(const std::string& path, const std::string& bytes);

// Saving to a path through a class's stream form: write(stream) sends every
// byte straight into the file that replaces the old one, as ReplacingFile
// does, so a save needs no copy of the file in memory. A writer that throws
// leaves the old file as it was.
template <class Write>
void saveThroughStream(const std::string& path, Write&& write) {
  ReplacingFile file(path);
  try {
    write(file.stream());
  } catch (...) {
    file.rethrowWriterError();
  }
  file.commit();
}

// A saved object ends where its stream ends: nothing the library writes has
// bytes after it, so any left over mean a damaged or spliced input. Throws
// std::invalid_argument naming how many there are.
void requireStreamEnd(std::istream& input);

// Rethrows the exception being handled, as the same standard type (or
// cereal's), its message led by "File '<path>' is not a saved <kind> or is
// damaged: ", so a file of the wrong kind is named as such rather than in
// the reader's words alone. When the saved-kind reader tells that the file
// holds another kind, the message is "File '<path>' is not a saved <kind>:
// it holds a saved <other kind>." instead, or, where that kind's form is
// also what a <kind> cut short looks like, "File '<path>' is not a saved
// <kind> or is damaged: it holds a saved <other kind>.". The file is read
// again from its start for that, or bytes, when given, are read instead.
// std::bad_alloc (a file that asks for more memory than there is) comes out
// as a std::bad_alloc with the first message. Anything that is not a
// standard library or cereal error (a Python error, say) passes unchanged.
[[noreturn]] void rethrowAsNotSaved(const std::string& path, const char* kind,
                                    const std::string* bytes = nullptr);

// Rethrows the exception being handled as the same standard type (or
// cereal's), with message(e) as its text; std::bad_alloc stays one. Anything
// that is not a standard library or cereal error passes unchanged.
[[noreturn]] void rethrowWithText(
    const std::function<std::string(const std::exception&)>& message);

// A reader's message naming the file (or source) it read: "<message> In
// file '<name>'.", or the message as it is when it names it already.
// With a line (counted from 1; 0 for none), "<message> In file '<name>',
// line <line>.".
std::string namingFile(const std::string& message, const std::string& name,
                       size_t line = 0);

// Where the " In file '<name>'." that namingFile adds begins in a message,
// or the message's size where it has none.
size_t namedFileStart(std::string_view message);

// Rethrows the exception being handled, as rethrowWithText does, its text
// naming the source as namingFile does, so that a reader's refusal of a line
// says where the line was read.
[[noreturn]] void rethrowNamingSource(const std::string& name);

// rethrowNamingSource, naming also the line line_of_row(row) of the file
// where what is handled is a RowRefusal of row `row` (0: no line known).
[[noreturn]] void rethrowNamingSource(
    const std::string& name, const std::function<size_t(size_t)>& line_of_row);

// What read() returns; what it throws is thrown again naming the source.
template <typename Read>
auto readNamingSource(const std::string& name, Read&& read)
    -> decltype(read()) {
  try {
    return read();
  } catch (...) {
    rethrowNamingSource(name);
  }
}

// readNamingSource, naming also the line of a refused row as
// rethrowNamingSource(name, line_of_row) does.
template <typename Read>
auto readNamingSource(const std::string& name,
                      const std::function<size_t(size_t)>& line_of_row,
                      Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (...) {
    rethrowNamingSource(name, line_of_row);
  }
}

// What a stream holds from its start, as far as its form tells: the kind
// (empty when no registered kind's), and whether that kind's form is also
// what a file of the kind expected looks like cut short.
struct HeldKind {
  std::string kind;
  bool may_be_cut = false;
};

// Names the kind of saved file a stream holds from its start; never throws.
// The archive layer, which knows the saved forms, sets it when the library
// loads.
using SavedKindReader = HeldKind (*)(std::istream& input,
                                     const std::string& expected);
void setSavedKindReader(SavedKindReader reader);

// Runs read() on the file at path, a saved <kind>: whatever it throws names
// the path and the kind. bytes, when given, are the file's, for telling
// what it holds.
template <class Read>
auto readSavedFile(const std::string& path, const char* kind, Read&& read,
                   const std::string* bytes = nullptr) {
  try {
    return read();
  } catch (...) {
    rethrowAsNotSaved(path, kind, bytes);
  }
}

// True for a pipe: it can be read only once.
bool isPipe(const std::string& path);

// Every byte left in a stream opened on path; "Unable to read input file
// '<path>'" when reading fails.
std::string readWholeStream(std::istream& input, const std::string& path);

// Loading from a path through a class's stream form: read(stream) gets the
// file opened for binary reading and must consume all of it. A pipe is read
// whole first, so that a refusal can name what it holds as it does for a
// regular file (a pipe is read to its end in any case).
template <class Read>
auto loadThroughStream(const std::string& path, const char* kind, Read&& read) {
  auto file = openInputFile(path, std::ios::binary);
  if (!isPipe(path)) {
    return readSavedFile(path, kind, [&] {
      auto loaded = read(file);
      requireStreamEnd(file);
      return loaded;
    });
  }
  const std::string bytes = readWholeStream(file, path);
  std::istringstream input(bytes);
  return readSavedFile(
      path, kind,
      [&] {
        auto loaded = read(input);
        requireStreamEnd(input);
        return loaded;
      },
      &bytes);
}

}  // namespace velmora

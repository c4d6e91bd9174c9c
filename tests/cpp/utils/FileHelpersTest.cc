#include "core/MessageCases.h"
#include "support/ErrorText.h"
#include "support/FileSizeLimit.h"
#include "support/TempFiles.h"

#include <velmora/core/Model.h>
#include <velmora/core/sampling/MachIndex.h>
#include <velmora/core/train/InMemoryDataset.h>
#include <velmora/hashing/DWTAHashFunction.h>
#include <velmora/hashtable/SampledHashTable.h>
#include <velmora/search/DocSearch.h>
#include <velmora/utils/Exceptions.h>
#include <velmora/utils/FileHelpers.h>

#include <cereal/details/helpers.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ios>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>
#include <string>

namespace velmora {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileHelpers, OpenFailuresNameThePath) {
  std::string missing = "/nonexistent-dir/file.bin";
  try {
    openInputFile(missing);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Unable to open input file '/nonexistent-dir/file.bin'");
  }
  try {
    openOutputFile(missing, std::ios::binary);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Unable to open output file '/nonexistent-dir/file.bin'");
  }
}

// A directory opens as a stream but cannot be read: every loader reports it
// as a file it could not open, naming the path and why.
TEST(FileHelpers, LoadersRefuseADirectoryWithTheirOpenFailure) {
  auto dir = std::filesystem::temp_directory_path() /
             ("velmora_load_a_dir_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = dir.string();
  std::string message =
      "Unable to open input file '" + path + "': it is a directory";
  tovel::testing::expectMessages<std::runtime_error>({
      {[&] { openInputFile(path); }, message},
      {[&] { openInputFile(path, std::ios::binary); }, message},
      {[&] { tovel::Model::load(path); }, message},
      {[&] { hashing::DWTAHashFunction::load(path); }, message},
      {[&] { hashtable::SampledHashTable::load(path); }, message},
      {[&] { dataset::mach::MachIndex::load(path); }, message},
      {[&] { dataset::InMemoryDataset::load(path); }, message},
      {[&] { search::DocSearch().loadFromFile(path); }, message},
  });
  std::filesystem::remove_all(dir);
}

TEST(FileHelpers, AnEmptyFileOpensAndReadsAsEmpty) {
  auto path = std::filesystem::temp_directory_path() /
              ("velmora_empty_file_" + std::to_string(::getpid()));
  { std::ofstream create(path); }
  auto in = openInputFile(path.string());
  EXPECT_TRUE(in.good());
  EXPECT_EQ(in.get(), std::char_traits<char>::eof());
  std::filesystem::remove(path);
}

TEST(FileHelpers, OutputTruncatesAndAtomicWriteReplaces) {
  auto dir = std::filesystem::temp_directory_path() / "velmora_file_helpers";
  std::filesystem::create_directories(dir);
  std::string path = (dir / "f.txt").string();
  {
    auto out = openOutputFile(path);
    out << "long old content";
  }
  {
    auto out = openOutputFile(path, std::ios::binary);
    out << "new";
  }
  EXPECT_EQ(readAll(path), "new");

  writeFileAtomically(path, "replaced");
  EXPECT_EQ(readAll(path), "replaced");
  EXPECT_THROW(writeFileAtomically((dir / "no/such/f").string(), "x"),
               std::runtime_error);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
  std::filesystem::remove_all(dir);
}

// Two folders, a and b, to link across.
class ReplacingFiles : public testing::TempFiles {
 protected:
  void SetUp() override {
    TempFiles::SetUp();
    std::filesystem::create_directories(_dir / "a");
    std::filesystem::create_directories(_dir / "b");
  }

  std::string at(const std::string& name) const {
    return (_dir / name).string();
  }
  static unsigned modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  // Every entry left in a folder: no temporary file may stay behind.
  size_t entriesIn(const std::string& name) const {
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(_dir / name),
                      std::filesystem::directory_iterator()));
  }
};

// A chain of links, relative and absolute, across folders: the file at its
// end gets the bytes, in its own folder, and every link stays a link.
TEST_F(ReplacingFiles, SavesThroughAChainOfLinks) {
  namespace fs = std::filesystem;
  write("b/real.bin", "old bytes, longer than the new");
  fs::create_symlink("../b/real.bin", at("a/second"));
  fs::create_symlink(at("a/second"), at("a/first"));
  writeFileAtomically(at("a/first"), "new");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at("a/first"))));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at("a/second"))));
  EXPECT_EQ(readAll(at("b/real.bin")), "new");
  EXPECT_EQ(entriesIn("a"), 2u);
  EXPECT_EQ(entriesIn("b"), 1u);

  // A link to nothing yet makes the file it names.
  fs::create_symlink("fresh.bin", at("b/dangling"));
  writeFileAtomically(at("b/dangling"), "made");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at("b/dangling"))));
  EXPECT_EQ(readAll(at("b/fresh.bin")), "made");

  // A loop of links names no file.
  fs::create_symlink("loop2", at("a/loop1"));
  fs::create_symlink("loop1", at("a/loop2"));
  EXPECT_THROW(writeFileAtomically(at("a/loop1"), "x"), std::runtime_error);
  EXPECT_EQ(entriesIn("a"), 4u);
}

TEST_F(ReplacingFiles, KeepTheReplacedFilesPermissions) {
  for (unsigned mode : {0600u, 0640u, 0444u, 0755u}) {
    std::string path = at("a/f" + std::to_string(mode));
    write("a/f" + std::to_string(mode), "old");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    writeFileAtomically(path, "new");
    EXPECT_EQ(readAll(path), "new");
    EXPECT_EQ(modeOf(path), mode) << std::oct << mode;
  }
  // Through a link, the named file's mode is the one kept.
  write("b/private", "old");
  ASSERT_EQ(::chmod(at("b/private").c_str(), 0600), 0);
  std::filesystem::create_symlink(at("b/private"), at("a/link"));
  writeFileAtomically(at("a/link"), "new");
  EXPECT_EQ(modeOf(at("b/private")), 0600u);

  // A new file gets the mode an ordinary open would give it.
  mode_t mask = ::umask(022);
  writeFileAtomically(at("b/new"), "x");
  ::umask(mask);
  EXPECT_EQ(modeOf(at("b/new")), 0644u);
}

// A directory, named or reached through a link, cannot be written: the
// checked form names the path; the unchecked form leaves a failed stream,
// whose first write fails, and the directory is untouched.
TEST_F(ReplacingFiles, ADirectoryIsAPathThatCannotBeWritten) {
  std::filesystem::create_symlink(at("b"), at("a/to_dir"));
  for (const std::string& path : {at("b"), at("a/to_dir")}) {
    tovel::testing::expectMessages<std::runtime_error>({
        {[&] { writeFileAtomically(path, "x"); },
         "Unable to open output file '" + path + "'"},
        {[&] { ReplacingFile(path).commit(); },
         "Unable to open output file '" + path + "'"},
    });
    ReplacingFile unchecked(path, ReplacingFile::Open::Unchecked);
    EXPECT_EQ(unchecked.stream().rdbuf()->sputn("abcd", 4), 0);
    EXPECT_THROW(unchecked.commit(), std::runtime_error);
  }
  EXPECT_TRUE(std::filesystem::is_directory(at("b")));
  EXPECT_EQ(entriesIn("a"), 1u);
  EXPECT_EQ(entriesIn("b"), 0u);
}

// An uncommitted file is dropped and the old file stays.
TEST_F(ReplacingFiles, AnUncommittedFileLeavesTheOldOne) {
  write("a/kept", "old");
  {
    ReplacingFile file(at("a/kept"));
    file.stream() << "never committed";
  }
  EXPECT_EQ(readAll(at("a/kept")), "old");
  EXPECT_EQ(entriesIn("a"), 1u);
}

// While a save is under way its bytes sit in "<target>.tmp-" and eight hex
// digits, beside the target.
TEST_F(ReplacingFiles, TheTemporaryIsNamedAfterItsTarget) {
  write("a/kept", "old");
  ReplacingFile first(at("a/kept"));
  ReplacingFile second(at("a/kept"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(_dir / "a")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "kept");
  for (size_t i : {1, 2}) {
    EXPECT_TRUE(
        std::regex_match(names[i], std::regex("kept\\.tmp-[0-9A-F]{8}")))
        << names[i];
  }
}

// Saves of one path at once, from threads and from processes forked after
// the parent saved (which share nothing the parent had drawn): each one
// succeeds, the file left is one of them whole, and no temporary stays.
TEST_F(ReplacingFiles, ConcurrentSavesOfOnePathAllSucceed) {
  constexpr int kProcesses = 6;
  constexpr int kThreads = 3;
  constexpr int kSaves = 20;
  const std::string path = at("a/shared");
  auto bytesOf = [](int process, int thread) {
    return std::string(5000 + 977 * (process * kThreads + thread),
                       static_cast<char>('A' + process * kThreads + thread));
  };
  auto saveMany = [&](int process) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kSaves; i++) {
          try {
            if (i % 2 == 0) {
              writeFileAtomically(path, bytesOf(process, t));
            } else {
              saveThroughStream(
                  path, [&](std::ostream& out) { out << bytesOf(process, t); });
            }
          } catch (const std::exception&) {
            failures++;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    return failures.load();
  };

  writeFileAtomically(path, "the parent's save");
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; p++) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // All start together, once the parent closes the pipe.
      ::close(start[1]);
      char byte;
      while (::read(start[0], &byte, 1) > 0) {
      }
      ::_exit(saveMany(p) == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);
  EXPECT_EQ(saveMany(kProcesses), 0);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  const std::string left = readAll(path);
  bool whole = false;
  for (int p = 0; p <= kProcesses; p++) {
    for (int t = 0; t < kThreads; t++) {
      whole = whole || left == bytesOf(p, t);
    }
  }
  EXPECT_TRUE(whole) << left.size();
  EXPECT_EQ(entriesIn("a"), 1u);
}

// Files committed together are all written before any is moved: one that
// cannot take its bytes leaves every old file, and no temporary.
TEST_F(ReplacingFiles, FilesCommittedTogetherReplaceNoneOnFailure) {
  write("a/first", "old first");
  write("a/second", "old second");
  std::filesystem::create_symlink("/dev/full", _dir / "a" / "full");
  for (const char* failing : {"a/full", "a/no/such"}) {
    try {
      ReplacingFile first(at("a/first"));
      ReplacingFile second(at("a/second"));
      ReplacingFile third(at(failing), ReplacingFile::Open::Unchecked);
      first.stream() << "new first";
      second.stream() << "new second";
      third.stream() << std::string(1 << 16, 'x');
      ReplacingFile::commitTogether({&first, &second, &third});
      ADD_FAILURE() << failing;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(at(failing)), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(readAll(at("a/first")), "old first");
    EXPECT_EQ(readAll(at("a/second")), "old second");
    EXPECT_EQ(entriesIn("a"), 3u);
  }
  {
    ReplacingFile first(at("a/first"));
    ReplacingFile second(at("a/second"));
    first.stream() << "new first";
    second.stream() << "new second";
    ReplacingFile::commitTogether({&first, &second});
  }
  EXPECT_EQ(readAll(at("a/first")), "new first");
  EXPECT_EQ(readAll(at("a/second")), "new second");
  EXPECT_EQ(entriesIn("a"), 3u);
}

// An unchecked file that never opened, or that refused bytes, adds its path
// to the writer's own message.
TEST_F(ReplacingFiles, AnUncheckedWritersFailureNamesThePath) {
  std::filesystem::create_symlink("/dev/full", _dir / "a" / "full");
  const std::string missing = at("a/no/such");
  const std::string full = at("a/full");
  auto failWriting = [](const std::string& path) {
    ReplacingFile file(path, ReplacingFile::Open::Unchecked);
    try {
      file.stream() << std::string(1 << 16, 'x') << std::flush;
      throw cereal::Exception("Failed to write 4 bytes");
    } catch (...) {
      file.rethrowWriterError();
    }
  };
  tovel::testing::expectMessages<cereal::Exception>({
      {[&] { failWriting(missing); },
       "Failed to write 4 bytes. Unable to open output file '" + missing + "'"},
      {[&] { failWriting(full); },
       "Failed to write 4 bytes. Unable to write output file '" + full + "'"},
  });
  EXPECT_EQ(entriesIn("a"), 1u);
}

// Writes small pieces, characters and large blocks, as the savers do: the
// last past any stream buffer, so that they reach the file directly.
void writeMixed(std::ostream& out, size_t large) {
  out << "header " << 42 << '\n';
  std::string block(large, '\0');
  for (size_t i = 0; i < large; i++) {
    block[i] = static_cast<char>(i * 131 + 7);
  }
  for (size_t piece = 1; piece <= 64; piece *= 2) {
    out.rdbuf()->sputn(block.data(), static_cast<std::streamsize>(
                                         std::min(piece, block.size())));
    out.put('|');
  }
  out.rdbuf()->sputn(block.data(), static_cast<std::streamsize>(block.size()));
  out.write("tail", 4);
}

// A save streams into the file the bytes it would have built in memory.
TEST_F(ReplacingFiles, StreamedSavesWriteTheBytesOfTheStreamForm) {
  for (size_t large : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192},
                       size_t{8193}, size_t{3} << 20}) {
    std::ostringstream memory(std::ios::binary);
    writeMixed(memory, large);
    write("a/saved", "old");
    saveThroughStream(at("a/saved"),
                      [&](std::ostream& out) { writeMixed(out, large); });
    EXPECT_EQ(readAll(at("a/saved")), memory.str()) << large;
    EXPECT_EQ(entriesIn("a"), 1u);
  }

  // The library's stream forms, among them a table whose slots fill several
  // huge pages.
  hashing::DWTAHashFunction dwta(100, 4, 8, 3, 8, std::nullopt, 7);
  auto table =
      std::make_shared<hashtable::SampledHashTable>(8, 64, 4096, 5, 1000);
  std::vector<uint32_t> labels(2000), hashes(2000 * 8);
  for (uint32_t i = 0; i < labels.size(); i++) labels[i] = i;
  for (uint32_t i = 0; i < hashes.size(); i++) hashes[i] = (i * 2654435761u) % 4096;
  table->insert(labels.size(), labels.data(), hashes.data());
  std::vector<std::pair<std::function<void(const std::string&)>,
                        std::function<void(std::ostream&)>>>
      forms = {
          {[&](const std::string& p) { dwta.save(p); },
           [&](std::ostream& o) { dwta.saveStream(o); }},
          {[&](const std::string& p) { table->save(p); },
           [&](std::ostream& o) { table->saveStream(o); }},
      };
  for (const auto& [save, stream] : forms) {
    std::ostringstream memory(std::ios::binary);
    stream(memory);
    save(at("b/form"));
    EXPECT_EQ(readAll(at("b/form")), memory.str());
  }
}

// A save that fails part-way keeps the old file and leaves no temporary:
// a writer's own exception passes as it is; a file that refuses bytes (here
// past a file-size limit, as on a full disk) fails as a write failure, both
// for writers that give up on a short write and for those that write on.
TEST_F(ReplacingFiles, AFailedStreamedSaveKeepsTheOldFile) {
  write("a/kept", "old bytes");
  auto expectKept = [&] {
    EXPECT_EQ(readAll(at("a/kept")), "old bytes");
    EXPECT_EQ(entriesIn("a"), 1u);
  };
  const std::string block(1 << 20, 'x');
  tovel::testing::expectMessages<std::logic_error>({
      {[&] {
         saveThroughStream(at("a/kept"), [&](std::ostream& out) {
           out.rdbuf()->sputn(block.data(), 1 << 20);
           throw std::logic_error("writer gave up");
         });
       },
       "writer gave up"},
  });
  expectKept();

  auto limit = std::make_unique<testing::FileSizeLimit>(4096);
  const std::string failure =
      "Unable to write output file '" + at("a/kept") + "'";
  tovel::testing::expectMessages<std::runtime_error>({
      {[&] {
         saveThroughStream(at("a/kept"), [&](std::ostream& out) {
           if (out.rdbuf()->sputn(block.data(), 1 << 20) != 1 << 20) {
             throw std::runtime_error("short write");
           }
         });
       },
       failure},
      {[&] {
         saveThroughStream(at("a/kept"), [&](std::ostream& out) {
           for (int i = 0; i < 1000; i++) out << "some text ";
         });
       },
       failure},
      {[&] {
         saveThroughStream(at("a/kept"),
                           [&](std::ostream& out) { writeMixed(out, 5000); });
       },
       failure},
  });
  limit.reset();
  expectKept();
}

// What a reader throws on a file of the wrong kind keeps its type (callers
// and Python tell failures apart by it) and is led by the file and the kind.
template <class E, class... Args>
void expectNamedAs(const std::string& path, Args... args) {
  std::string prefix = "File '" + path + "' is not a saved thing or is damaged: ";
  try {
    loadThroughStream(path, "thing", [&](std::istream&) -> int {
      throw E("detail", args...);
    });
    ADD_FAILURE() << typeid(E).name();
  } catch (const std::exception& e) {
    EXPECT_EQ(typeid(e), typeid(E));
    EXPECT_EQ(e.what(), prefix + "detail");
  }
}

TEST_F(ReplacingFiles, LoadFailuresNameTheFileAndKindInTheirOwnType) {
  std::string path = write("table.csv", "a,b\n1,2\n");
  expectNamedAs<std::invalid_argument>(path);
  expectNamedAs<std::out_of_range>(path);
  expectNamedAs<std::length_error>(path);
  expectNamedAs<std::domain_error>(path);
  expectNamedAs<std::logic_error>(path);
  expectNamedAs<std::range_error>(path);
  expectNamedAs<std::overflow_error>(path);
  expectNamedAs<std::underflow_error>(path);
  expectNamedAs<std::runtime_error>(path);
  expectNamedAs<cereal::Exception>(path);
  try {
    loadThroughStream(path, "thing", [](std::istream&) -> int {
      throw std::ios_base::failure("detail", std::io_errc::stream);
    });
    ADD_FAILURE();
  } catch (const std::ios_base::failure& e) {
    EXPECT_EQ(e.code(), std::io_errc::stream);
    EXPECT_EQ(std::string(e.what()).rfind("File '" + path + "' is not", 0), 0u);
  }
  // A file that asks for more memory than there is stays a std::bad_alloc
  // (a MemoryError in Python), its message led the same way.
  for (auto fail : std::vector<std::function<void()>>{
           [] { throw std::bad_alloc(); },
           [] { throw std::bad_array_new_length(); }}) {
    try {
      loadThroughStream(path, "thing", [&](std::istream&) -> int {
        fail();
        return 0;
      });
      ADD_FAILURE();
    } catch (const std::bad_alloc& e) {
      const std::string text = e.what();
      EXPECT_EQ(text, "File '" + path +
                          "' is not a saved thing or is damaged: it asks for "
                          "more memory than this machine has.");
    }
  }

  // Bytes the reader left are the wrong kind's too; a missing file is not.
  tovel::testing::expectMessages<std::invalid_argument>({
      {[&] { loadThroughStream(path, "thing", [](std::istream&) { return 0; }); },
       "File '" + path +
           "' is not a saved thing or is damaged: Unexpected 8 bytes after "
           "the saved object."},
  });
  tovel::testing::expectMessages<std::runtime_error>({
      {[&] {
         loadThroughStream(at("missing"), "thing",
                           [](std::istream&) { return 0; });
       },
       "Unable to open input file '" + at("missing") + "'"},
  });

  // The library's loaders name their kind.
  for (auto load : std::vector<std::function<void()>>{
           [&] { tovel::Model::load(path); },
           [&] { hashing::DWTAHashFunction::load(path); },
           [&] { hashtable::SampledHashTable::load(path); },
           [&] { dataset::mach::MachIndex::load(path); },
           [&] { dataset::InMemoryDataset::load(path); }}) {
    std::string text = testing::errorOf(load);
    EXPECT_EQ(text.rfind("File '" + path + "' is not a saved ", 0), 0u)
        << text;
    EXPECT_NE(text.find(" or is damaged: "), std::string::npos) << text;
  }
}

// A pipe is read once: the refusal of what came through it does not open it
// again to tell its kind, which would wait for a writer that never comes.
TEST_F(ReplacingFiles, AFailedLoadFromAPipeReadsItOnce) {
  std::string path = at("pipe");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream pipe(path, std::ios::binary);
    pipe << "a,b\n1,2\n";
  });
  std::string text = testing::errorOf([&] { tovel::Model::load(path); });
  writer.join();
  EXPECT_EQ(text.rfind("File '" + path + "' is not a saved model or is "
                       "damaged: ",
                       0),
            0u)
      << text;
}

// A loader's failure in the standard library's words keeps the path and
// says what it means; its own words pass whole.
TEST(FileHelpers, NotSavedNamesThePathOverLibraryWords) {
  auto refused = [](auto inner) {
    return testing::errorOf([&] {
      try {
        throw inner;
      } catch (...) {
        rethrowAsNotSaved("/m/vector::x.bin", "model");
      }
    });
  };
  EXPECT_EQ(refused(std::length_error("basic_string::_M_create")),
            "File '/m/vector::x.bin' is not a saved model or is damaged: its "
            "contents cannot be read as one.");
  EXPECT_EQ(refused(std::runtime_error("vector::size of 3 is too short")),
            "File '/m/vector::x.bin' is not a saved model or is damaged: "
            "vector::size of 3 is too short");
  EXPECT_EQ(namedFileStart("stoi In file 'a In file 'b'.'."), 4u);
  EXPECT_EQ(namedFileStart("a row In file 'q.csv"), 20u);
}

TEST(Exceptions, NotImplementedIsALogicError) {
  try {
    throw exceptions::NotImplemented("x");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Function not yet implemented: x");
  }
}

}  // namespace
}  // namespace velmora

#include "core/MessageCases.h"
#include "support/TempFiles.h"

#include <velmora/core/Model.h>
#include <velmora/core/sampling/MachIndex.h>
#include <velmora/core/train/InMemoryDataset.h>
#include <velmora/hashing/DWTAHashFunction.h>
#include <velmora/hashtable/SampledHashTable.h>
#include <velmora/utils/Exceptions.h>
#include <velmora/utils/FileHelpers.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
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
// as a file it could not open, naming the path.
TEST(FileHelpers, LoadersRefuseADirectoryWithTheirOpenFailure) {
  auto dir = std::filesystem::temp_directory_path() /
             ("velmora_load_a_dir_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = dir.string();
  std::string message = "Unable to open input file '" + path + "'";
  tovel::testing::expectMessages<std::runtime_error>({
      {[&] { openInputFile(path); }, message},
      {[&] { openInputFile(path, std::ios::binary); }, message},
      {[&] { tovel::Model::load(path); }, message},
      {[&] { hashing::DWTAHashFunction::load(path); }, message},
      {[&] { hashtable::SampledHashTable::load(path); }, message},
      {[&] { dataset::mach::MachIndex::load(path); }, message},
      {[&] { dataset::InMemoryDataset::load(path); }, message},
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

TEST(Exceptions, NotImplementedIsALogicError) {
  try {
    throw exceptions::NotImplemented("x");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Function not yet implemented: x");
  }
}

}  // namespace
}  // namespace velmora

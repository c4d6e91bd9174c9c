#include "core/MessageCases.h"

#include <velmora/core/Model.h>
#include <velmora/core/sampling/MachIndex.h>
#include <velmora/core/train/InMemoryDataset.h>
#include <velmora/hashing/DWTAHashFunction.h>
#include <velmora/hashtable/SampledHashTable.h>
#include <velmora/utils/Exceptions.h>
#include <velmora/utils/FileHelpers.h>

#include <gtest/gtest.h>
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

TEST(Exceptions, NotImplementedIsALogicError) {
  try {
    throw exceptions::NotImplemented("x");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Function not yet implemented: x");
  }
}

}  // namespace
}  // namespace velmora

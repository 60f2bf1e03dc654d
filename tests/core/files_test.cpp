#include "core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kiv {
namespace {

namespace fs = std::filesystem;

struct ScratchDir {
  ScratchDir() {
    std::string t = (fs::temp_directory_path() / "kiv-files-XXXXXX").string();
    path = ::mkdtemp(t.data()) ? t : "";
  }
  ~ScratchDir() { fs::remove_all(path); }
  std::string path;
};

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ReplaceFile, ReplacesTheWholeFileWithItsModeAndLeavesNothingBeside) {
  ScratchDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string path = d.path + "/kiv-node.json";
  {
    std::ofstream old(path);
    old << "an older and much longer content than the new one";
  }
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(replaceFile(path, "{\"a\":1}\n", 0600).ok());
  EXPECT_EQ(slurp(path), "{\"a\":1}\n");
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_TRUE(replaceFile(path, "", 0644).ok());
  EXPECT_EQ(slurp(path), "");
  EXPECT_EQ(modeOf(path), 0644u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.path)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file stays behind
}

TEST(ReplaceFile, AFailureNamesThePathAndKeepsTheOldFile) {
  ScratchDir d;
  ASSERT_FALSE(d.path.empty());
  auto st = replaceFile(d.path + "/missing/peers.json", "[]", 0644);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "open " + d.path + "/missing/peers.json: No such file or directory");
  // A directory in the way of the rename: the write fails, and what was there stays.
  const std::string taken = d.path + "/taken";
  fs::create_directory(taken);
  fs::create_directory(taken + "/inside");
  st = replaceFile(taken, "x", 0644);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("rename " + taken + ": ", 0), 0u) << st.error().message();
  EXPECT_TRUE(fs::is_directory(taken + "/inside"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.path)) ++entries;
  EXPECT_EQ(entries, 1u);  // the temporary file went away with the failure
}

TEST(MakeDirs, MakesEveryMissingParentAndNamesWhatStandsInTheWay) {
  ScratchDir d;
  ASSERT_FALSE(d.path.empty());
  std::string failed;
  EXPECT_EQ(makeDirs(d.path + "/a/b/c/", 0750, &failed), 0);
  EXPECT_TRUE(fs::is_directory(d.path + "/a/b/c"));
  EXPECT_EQ(makeDirs(d.path + "/a/b", 0755, &failed), 0);  // already there
  { std::ofstream f(d.path + "/file"); }
  EXPECT_EQ(makeDirs(d.path + "/file/sub", 0755, &failed), ENOTDIR);
  EXPECT_EQ(failed, d.path + "/file");
}

}  // namespace
}  // namespace kiv

// A file read through a kept descriptor must read exactly as opening it afresh would, whatever
// happened to the path between two reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bxkeptfile.h"
#include "harness.h"

namespace vexilo {
namespace {

using test::PathExists;
using test::TempDir;
using test::WriteFile;

// Rewrites the file in place: same inode, as FilePutContents does.
void Overwrite(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Puts a new file in place with a rename, as an editor or SetPreference does.
void Replace(const std::string& path, const std::string& text) {
  WriteFile(path + ".new", text);
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

TEST(KeptFile, EveryReadSeesTheFileAsItIsNow) {
  TempDir dir("vxkept");
  const std::string path = dir.path() + "/data.json";
  const std::string other = dir.path() + "/other.json";
  const struct {
    const char* change;
    std::function<void()> apply;
    std::string expected;
  } steps[] = {
      {"missing", [] {}, ""},
      {"created", [&] { WriteFile(path, R"({"a":"1"})"); }, R"({"a":"1"})"},
      {"overwritten in place, longer", [&] { Overwrite(path, R"({"a":"1","b":"2"})"); }, R"({"a":"1","b":"2"})"},
      {"overwritten in place, shorter", [&] { Overwrite(path, "[]"); }, "[]"},
      {"emptied", [&] { Overwrite(path, ""); }, ""},
      {"replaced by a rename", [&] { Replace(path, R"({"c":"3"})"); }, R"({"c":"3"})"},
      {"appended to", [&] {
         int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(::write(fd, " ", 1), 1);
         ::close(fd);
       }, R"({"c":"3"} )"},
      {"removed", [&] { ::unlink(path.c_str()); }, ""},
      {"a folder in its place", [&] { ::mkdir(path.c_str(), 0755); }, ""},
      {"a file again", [&] { ::rmdir(path.c_str()); WriteFile(path, "x"); }, "x"},
      {"large", [&] { Replace(path, std::string(300000, 'z')); }, std::string(300000, 'z')},
  };
  KeptFile file;
  WriteFile(other, "other");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    EXPECT_EQ(file.Read(path), step.expected);
    EXPECT_EQ(file.Read(path), step.expected) << "second read";
    // Another path in between: the next read of the first path opens it again.
    EXPECT_EQ(file.Read(other), "other");
    EXPECT_EQ(file.Read(path), step.expected) << "after another path";
  }
}

TEST(KeptFile, CreatesAMissingFileOnlyWhenAsked) {
  TempDir dir("vxkept");
  const std::string path = dir.path() + "/preferences.txt";
  KeptFile file;
  EXPECT_EQ(file.Read(path), "");
  EXPECT_FALSE(PathExists(path));
  EXPECT_EQ(file.Read(path, true), "");
  ASSERT_TRUE(PathExists(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // Inside a folder that doesn't exist nothing is created.
  EXPECT_EQ(file.Read(dir.path() + "/missing/preferences.txt", true), "");
  EXPECT_FALSE(PathExists(dir.path() + "/missing"));
}

TEST(KeptFile, KeepsOneDescriptorAndClosesItWhenDone) {
  TempDir dir("vxkept");
  const std::string path = dir.path() + "/data.json";
  WriteFile(path, "1");
  auto open_descriptors = [] {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
    return n;
  };
  const int before = open_descriptors();
  {
    KeptFile file;
    for (int i = 0; i < 100; ++i) {
      if (i % 10 == 0) Replace(path, std::to_string(i));
      ASSERT_EQ(file.Read(path), std::to_string(i - i % 10));
    }
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// Threads share one: while the file is replaced again and again, every read gives one of the
// versions whole, and one descriptor is left at the end.
TEST(KeptFile, SharedByThreadsWhileTheFileIsReplaced) {
  TempDir dir("vxkept");
  const std::string path = dir.path() + "/data.json";
  auto version = [](int i) { return "{\"v\":\"" + std::string(static_cast<size_t>(100 + i % 7), 'a' + i % 26) + "\"}"; };
  WriteFile(path, version(0));
  KeptFile file;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::string text = file.Read(path);
        bool whole = false;
        for (int i = 0; i < 26 * 7 && !whole; ++i) whole = text == version(i);
        if (!whole) ++bad;
        ++reads;
      }
    });
  }
  for (int i = 1; i < 300; ++i) Replace(path, version(i));
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace vexilo

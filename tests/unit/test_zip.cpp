// Unzip against archives made here with libzip: what lands below the destination, and
// that nothing lands anywhere else.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bxzip.h"
#include "harness.h"

namespace vexilo {
namespace {

using test::PathExists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// One archive entry as MakeZip writes it. The Unix mode, opsys and DOS attributes together make up
// the external attributes from which Unzip takes entry type and permissions.
struct ZipEntry {
  std::string name;
  std::string data;
  uint32_t unix_mode = 0100644;  // high half of the external attributes; 0 stores none
  zip_uint8_t opsys = ZIP_OPSYS_UNIX;
  uint32_t dos_attributes = 0;  // low byte: 0x01 read-only, 0x10 folder
  bool encrypted = false;
};

// 040755 carries the directory type bits, and 0120777 carries the symbolic-link type. For a link,
// the data is the target path.
ZipEntry Folder(const std::string& name, uint32_t mode = 040755) { return {name, "", mode}; }
ZipEntry File(const std::string& name, const std::string& data, uint32_t mode = 0100644) { return {name, data, mode}; }
ZipEntry Link(const std::string& name, const std::string& target) { return {name, target, 0120777}; }
// DOS entries carry no Unix mode, so Unzip has only the attribute byte to derive type and
// permissions from.
ZipEntry DosEntry(const std::string& name, const std::string& data, uint32_t attributes) {
  return {name, data, 0, ZIP_OPSYS_DOS, attributes};
}

// Creates or truncates the archive at path. libzip reads the buffers from zip_source_buffer only
// at zip_close, so every entry's data must stay alive until then, as the caller's vector does
// here.
void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr) << "zip_open error " << error;
  for (const auto& entry : entries) {
    zip_source_t* source = zip_source_buffer(zip, entry.data.data(), entry.data.size(), 0);
    ASSERT_NE(source, nullptr);
    const zip_int64_t index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << entry.name << ": " << zip_strerror(zip);
    const auto i = static_cast<zip_uint64_t>(index);
    // Stored, so that tests can find and damage an entry's bytes in the file.
    zip_set_file_compression(zip, i, ZIP_CM_STORE, 0);
    // The Unix mode goes in the high 16 bits and the DOS attributes in the low bits. For example,
    // 0100644 << 16 marks a plain rw-r--r-- file.
    ASSERT_EQ(zip_file_set_external_attributes(zip, i, 0, entry.opsys, (entry.unix_mode << 16) | entry.dos_attributes),
              0);
    if (entry.encrypted) {
      // AES-256 under a password. Unzip is given no password, so it cannot open this entry.
      ASSERT_EQ(zip_file_set_encryption(zip, i, ZIP_EM_AES_256, "secret"), 0);
    }
  }
  // The archive is written to disk only at this point.
  ASSERT_EQ(zip_close(zip), 0) << zip_strerror(zip);
}

mode_t Umask() {
  // The umask can be read only by setting it, so a temporary 022 is set and the old mask is put
  // straight back.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// lstat, not stat, so a symbolic link at path counts as neither file nor folder.
bool IsRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps the permission and special bits and drops the file type. A failed lstat leaves st zeroed,
// giving 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Each case extracts into <tmp>/dest; <tmp>/outside stands for everything beyond it.
struct Case {
  std::string title;
  std::function<std::vector<ZipEntry>(const std::string& tmp)> entries;
  // The fields after entries default to empty, so a case that lists nothing checks only that
  // nothing landed outside dest.
  std::map<std::string, std::string> files = {};  // below dest: exact content, regular file
  std::vector<std::string> folders = {};          // below dest
  // Compared after removing the process umask, since files Unzip creates are subject to it.
  std::map<std::string, mode_t> modes = {};       // below dest, before the umask
  std::vector<std::string> output = {};           // texts on standard output, "{dest}" replaced
  // Runs before the archive is built, to place something in dest that an entry then collides with.
  std::function<void(const std::string& tmp)> prepare = nullptr;
};

std::string Expand(std::string text, const std::string& dest) {
  for (size_t at = text.find("{dest}"); at != std::string::npos; at = text.find("{dest}")) {
    // 6 is the length of "{dest}". Each search starts again from the front of the string.
    text.replace(at, 6, dest);
  }
  return text;
}

TEST(Unzip, ExtractsOnlyBelowTheDestination) {
  // Expected derivations, before the umask: a 0640 file with no folder entries yields folders x
  // and x/y at 0750. DOS 0x10 gives a 0777 folder, 0x20 a 0666 file and 0x01 a 0444 file.
  const std::vector<Case> cases = {
      {"folder entry, then a file in it",
       [](auto&) { return std::vector{Folder("a/"), File("a/b.txt", "hello")}; },
       {{"a/b.txt", "hello"}},
       {"a"},
       {{"a", 0755}, {"a/b.txt", 0644}},
       {"Public:  Extract file: {dest}/a/b.txt\n"}},
      {"nested file without folder entries: folders derived from the file's bits",
       [](auto&) { return std::vector{File("x/y/z.txt", "deep", 0100640)}; },
       {{"x/y/z.txt", "deep"}},
       {"x", "x/y"},
       {{"x", 0750}, {"x/y", 0750}, {"x/y/z.txt", 0640}}},
      {"executable bits kept", [](auto&) { return std::vector{File("run.sh", "#!/bin/sh\n", 0100755)}; },
       {{"run.sh", "#!/bin/sh\n"}}, {}, {{"run.sh", 0755}}},
      {"empty file", [](auto&) { return std::vector{File("empty", "")}; }, {{"empty", ""}}},
      {"dot-dot that stays inside", [](auto&) { return std::vector{File("a/../b.txt", "in")}; }, {{"b.txt", "in"}}},
      {"dot-dot names that climb out are skipped",
       [](auto&) {
         // After resolving "..", these names leave dest, so both are dropped while ok.txt in the
         // same archive is still extracted.
         return std::vector{File("../outside/up.txt", "no"), File("a/../../outside/up2.txt", "no"),
                            File("ok.txt", "yes")};
       },
       {{"ok.txt", "yes"}}},
      {"absolute names are skipped",
       [](const std::string& tmp) { return std::vector{File(tmp + "/outside/abs.txt", "no"), File("/etc", "no")}; }},
      {"folder named by DOS attributes alone",
       [](auto&) { return std::vector{DosEntry("dosdir", "", 0x10), DosEntry("dosdir/f.txt", "d", 0x20)}; },
       {{"dosdir/f.txt", "d"}},
       {"dosdir"},
       {{"dosdir", 0777}, {"dosdir/f.txt", 0666}}},
      {"DOS read-only file", [](auto&) { return std::vector{DosEntry("ro.txt", "r", 0x01)}; }, {{"ro.txt", "r"}}, {},
       {{"ro.txt", 0444}}},
      {"an entry whose file can't be created is reported, the rest extracted",
       [](auto&) { return std::vector{File("busy", "x"), File("after.txt", "y")}; },
       {{"after.txt", "y"}},
       {"busy"},
       {},
       {"Public:  Extract file: {dest}/busy\nError:  open {dest}/busy: Is a directory\n"
        "Public:  Extract file: {dest}/after.txt\n"},
       [](const std::string& tmp) { test::MakeDirs(tmp + "/dest/busy"); }},
      {"a link already in the file's place is not followed",
       [](auto&) { return std::vector{File("t", "evil"), File("after.txt", "y")}; },
       {{"after.txt", "y"}},
       {},
       {},
       {"Public:  Extract file: {dest}/t\nError:  open {dest}/t: Too many levels of symbolic links\n"},
       [](const std::string& tmp) {
         test::MakeDirs(tmp + "/dest");
         // The link in dest points at outside/target.txt. Unzip must refuse to open through it,
         // and the loop later checks that the target still reads "orig".
         ASSERT_EQ(::symlink((tmp + "/outside/target.txt").c_str(), (tmp + "/dest/t").c_str()), 0);
       }},
  };

  // Read once for all cases and used to mask each expected mode.
  const mode_t mask = Umask();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh temporary folder per case, so files from an earlier case can't satisfy a later
    // check.
    TempDir tmp("vxzip");
    const std::string dest = tmp.path() + "/dest";
    const std::string outside = tmp.path() + "/outside";
    test::MakeDirs(outside);
    // The file every case must leave reading "orig".
    WriteFile(outside + "/target.txt", "orig");
    // prepare runs before the entries are built because it may create dest or links inside it.
    if (c.prepare) c.prepare(tmp.path());
    const auto entries = c.entries(tmp.path());
    MakeZip(tmp.path() + "/a.zip", entries);

    // Per-entry progress and errors go to standard output. The return value carries only
    // whole-archive failure, which must be empty in every case here.
    testing::internal::CaptureStdout();
    const std::string error = Unzip(tmp.path() + "/a.zip", dest);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "");

    for (const auto& [path, content] : c.files) {
      EXPECT_TRUE(IsRegular(dest + "/" + path)) << path;
      EXPECT_EQ(ReadFile(dest + "/" + path), content) << path;
    }
    for (const auto& path : c.folders) EXPECT_TRUE(IsFolder(dest + "/" + path)) << path;
    for (const auto& [path, mode] : c.modes) EXPECT_EQ(Mode(dest + "/" + path), mode & ~mask) << path;
    // Each expected text is searched as a substring, so other lines may come before or after it.
    for (const auto& text : c.output) EXPECT_NE(out.find(Expand(text, dest)), std::string::npos) << out;

    // Nothing new beyond the destination, and the file there is untouched.
    EXPECT_EQ(ReadFile(outside + "/target.txt"), "orig");
    // The three files that the skipped names aimed at must read, joined together, as empty.
    EXPECT_EQ(ReadFile(outside + "/up.txt") + ReadFile(outside + "/up2.txt") + ReadFile(outside + "/abs.txt"), "");
    // An absolute entry name joined to dest would land at dest followed by the outside path, and
    // that path must not exist.
    EXPECT_FALSE(PathExists(dest + outside));
  }
}

TEST(Unzip, LinkEntryIsARegularFileWithTheTargetText) {
  TempDir tmp("vxzip");
  // One target is absolute and one climbs out of dest. Both must become plain files holding the
  // target text, so no link is created.
  MakeZip(tmp.path() + "/a.zip", {Link("link", "/etc/hostname"), Link("rel", "../x")});
  testing::internal::CaptureStdout();
  EXPECT_EQ(Unzip(tmp.path() + "/a.zip", tmp.path() + "/dest"), "");
  // The captured output is discarded. This test checks only the files.
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(IsRegular(tmp.path() + "/dest/link"));
  EXPECT_EQ(ReadFile(tmp.path() + "/dest/link"), "/etc/hostname");
  EXPECT_EQ(ReadFile(tmp.path() + "/dest/rel"), "../x");
}

// A folder that a file needs and can't be made ends the process: a time-stamped line on
// standard error and exit status 1. In every case the way leads through a file or a link.
TEST(UnzipDeathTest, FolderThatCannotBeCreatedEndsTheProcess) {
  struct DeathCase {
    std::string title;
    std::function<std::vector<ZipEntry>(const std::string& tmp)> entries;
    std::string blocked;  // below dest, the element that can't become a folder
    std::function<void(const std::string& tmp)> prepare = nullptr;
  };
  const std::vector<DeathCase> cases = {
      {"under a link entry placed earlier",
       [](const std::string& tmp) { return std::vector{Link("link", tmp + "/outside"), File("link/evil.txt", "x")}; },
       "link"},
      {"under a file entry placed earlier", [](auto&) { return std::vector{File("f", "x"), File("f/g/h.txt", "y")}; },
       "f"},
      {"under a link to a folder that was there before",
       [](auto&) { return std::vector{File("sub/evil.txt", "x")}; }, "sub",
       [](const std::string& tmp) {
         test::MakeDirs(tmp + "/dest");
         ASSERT_EQ(::symlink((tmp + "/outside").c_str(), (tmp + "/dest/sub").c_str()), 0);
       }},
  };
  // The "fast" style forks at EXPECT_EXIT without rerunning the test, so the child sees the folder
  // and archive made in this loop pass.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir tmp("vxzip");
    const std::string dest = tmp.path() + "/dest";
    test::MakeDirs(tmp.path() + "/outside");
    if (c.prepare) c.prepare(tmp.path());
    MakeZip(tmp.path() + "/a.zip", c.entries(tmp.path()));
    // The regex must match the end of standard error: a date and time, "mkdir", the blocked path
    // and the errno text, then a newline.
    const std::string line = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} mkdir " + dest + "/" + c.blocked +
                             ": Not a directory\n$";
    EXPECT_EXIT(Unzip(tmp.path() + "/a.zip", dest), testing::ExitedWithCode(1), line);
    // Even though the process dies, nothing may have been written through the link into outside.
    EXPECT_FALSE(PathExists(tmp.path() + "/outside/evil.txt"));
  }
}

// Each failure returns a message naming the archive, and dest is never created, so the archive is
// opened before any folder is made.
TEST(Unzip, ArchiveThatCannotBeOpenedExtractsNothing) {
  TempDir tmp("vxzip");
  WriteFile(tmp.path() + "/empty.zip", "");
  WriteFile(tmp.path() + "/text.zip", "this is not an archive\n");
  for (const std::string name : {"missing.zip", "empty.zip", "text.zip"}) {
    SCOPED_TRACE(name);
    const std::string error = Unzip(tmp.path() + "/" + name, tmp.path() + "/dest");
    EXPECT_NE(error, "");
    EXPECT_NE(error.find(name), std::string::npos) << error;
    EXPECT_FALSE(PathExists(tmp.path() + "/dest"));
  }
}

TEST(Unzip, EntryThatCannotBeOpenedStopsTheExtraction) {
  // Skipped when libzip lacks AES, because MakeZip could not encrypt the entry.
  if (!zip_encryption_method_supported(ZIP_EM_AES_256, 1)) GTEST_SKIP() << "libzip without AES";
  TempDir tmp("vxzip");
  ZipEntry secret = File("secret.txt", "s");
  secret.encrypted = true;
  // Entry order matters. first.txt, placed before the encrypted entry, is extracted, and nothing
  // after it is.
  MakeZip(tmp.path() + "/a.zip", {File("first.txt", "1"), secret, File("third.txt", "3")});
  testing::internal::CaptureStdout();
  const std::string error = Unzip(tmp.path() + "/a.zip", tmp.path() + "/dest");
  testing::internal::GetCapturedStdout();
  // Unlike a damaged entry, an entry that can't be opened ends the extraction and yields a
  // non-empty error.
  EXPECT_NE(error, "");
  EXPECT_EQ(ReadFile(tmp.path() + "/dest/first.txt"), "1");
  EXPECT_FALSE(PathExists(tmp.path() + "/dest/secret.txt"));
  EXPECT_FALSE(PathExists(tmp.path() + "/dest/third.txt"));
}

TEST(Unzip, DamagedEntryIsReportedAndTheRestExtracted) {
  TempDir tmp("vxzip");
  const std::string archive = tmp.path() + "/a.zip";
  MakeZip(archive, {File("bad.txt", "MARKER-0123456789"), File("good.txt", "fine")});
  std::string bytes = ReadFile(archive);
  // The marker is long and unique, so find lands in the entry's stored data. MakeZip stores
  // entries uncompressed, so the text appears as written.
  const size_t at = bytes.find("MARKER-0123456789");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';  // the stored CRC no longer matches
  WriteFile(archive, bytes);

  testing::internal::CaptureStdout();
  // A CRC mismatch is reported on standard output after the entry's "Extract file" line. Unzip
  // still returns empty and goes on to good.txt.
  EXPECT_EQ(Unzip(archive, tmp.path() + "/dest"), "");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Public:  Extract file: " + tmp.path() + "/dest/bad.txt\nError:  "), std::string::npos) << out;
  EXPECT_EQ(ReadFile(tmp.path() + "/dest/good.txt"), "fine");
}

// The second extraction fully replaces a.txt, leaving no tail of the longer first version. It also
// keeps old.txt, which two.zip lacks.
TEST(Unzip, ExtractingAgainOverwritesAndKeepsOldFiles) {
  TempDir tmp("vxzip");
  const std::string dest = tmp.path() + "/dest";
  MakeZip(tmp.path() + "/one.zip", {File("a.txt", "first version, longer"), File("old.txt", "old")});
  MakeZip(tmp.path() + "/two.zip", {File("a.txt", "second")});
  testing::internal::CaptureStdout();
  EXPECT_EQ(Unzip(tmp.path() + "/one.zip", dest), "");
  EXPECT_EQ(Unzip(tmp.path() + "/two.zip", dest), "");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(dest + "/a.txt"), "second");
  EXPECT_EQ(ReadFile(dest + "/old.txt"), "old");
}

}  // namespace
}  // namespace vexilo

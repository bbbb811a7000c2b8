/*
 * Resolves per-user desktop folders from HOME and the configuration, and wraps whole-file reads,
 * writes, copies and deletes in plain POSIX calls. Most helpers report trouble only through
 * LogError or an empty result; FileExists and FilePutContentsAtomic are the ones that return a
 * success flag. Every write goes through WriteAllFd, and relative paths for the writers are
 * resolved through Absolute against the current working folder.
 */
#include "bxapp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "build_linux.h"
#include "bxconfig.h"
#include "bxtext.h"

namespace vexilo {

namespace {

// Loops until all size bytes are written. A short write advances done, EINTR retries, and any
// other error or a zero return gives false. With size 0 it returns true without calling write.
bool WriteAllFd(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Relative paths are joined to the working folder. When getcwd fails the path comes back
// unchanged, and open then resolves it against the working folder itself.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string wd = GetWorkingDir();
  return wd.empty() ? path : wd + "/" + path;
}

void WriteWhole(const std::string& path, const std::string& data) {
  // O_TRUNC empties an existing file before the write starts, so a failing write leaves it short
  // or empty. New files get 0666 before the umask.
  int fd = ::open(Absolute(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    LogError("open " + path);
    return;
  }
  if (!WriteAllFd(fd, data.data(), data.size())) LogError("write " + path);
  ::close(fd);
}

}  // namespace

// Empty when HOME is unset, so every folder built from it below starts at the root: GetUserTempDir
// then gives "/tmp".
std::string GetUserHome() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string GetUserTempDir() { return GetUserHome() + "/tmp"; }
// With HOME "/home/u" and title_no_spaces "VexiloBrivaxo" this gives
// "/home/u/tmp/VexiloBrivaxoInstallTemp".
std::string GetInstallTempDir() { return GetUserHome() + "/tmp/" + GetValue("title_no_spaces") + "InstallTemp"; }
std::string GetStartupDir() { return GetUserHome() + "/.config/autostart"; }
std::string GetAppMenuDir() { return GetUserHome() + "/.local/share/applications"; }
std::string GetInstallDir() { return GetUserHome() + "/.local/share/" + GetValue("title_no_spaces"); }
// The program's output is trimmed. When xdg-user-dir can't be started, RunCommand2 gives the empty
// text, so the result is empty.
std::string GetDesktopDir() { return TrimSpaces(RunCommand2({"xdg-user-dir", "DESKTOP"})); }

std::string GetWorkingDir() {
  char buf[PATH_MAX];
  // Empty when getcwd fails, for example when the path does not fit PATH_MAX.
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Gives the base name of argv[0]: "/opt/x/agent" gives "agent", and "agent" gives itself. Empty
// when no arguments were recorded.
std::string GetCurrentBin() {
  const auto& args = ProgramArgs();
  if (args.empty()) return "";
  const std::string& arg0 = args[0];
  auto slash = arg0.rfind('/');
  return slash == std::string::npos ? arg0 : arg0.substr(slash + 1);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void CreateDir(const std::string& path) {
  struct stat st;
  // Only a path that stat reports as missing (ENOENT) is created. An existing path of any kind, or
  // a stat failure for another reason such as EACCES, returns silently. Only one level is made, so
  // a missing parent makes mkdir fail and be logged.
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  if (::mkdir(path.c_str(), 0777) != 0) LogError("mkdir " + path);
}

void DeleteFile(const std::string& path) {
  // unlink on a directory fails with EISDIR on Linux (EPERM elsewhere), so those errors fall back
  // to rmdir, which removes only an empty directory. Any other failure is logged.
  if (::unlink(path.c_str()) == 0) return;
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(path.c_str()) == 0) return;
  }
  LogError("remove " + path);
}

// The whole source is read into memory before the destination is opened, so a source that can't be
// read never truncates the destination. New destinations get 0644 before the umask.
void Copy(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  // A source that can't be opened returns without logging.
  if (in < 0) return;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(in);
      return;  // the source couldn't be read: leave the destination alone
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(in);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    LogError("copy to " + to);
    return;
  }
  WriteAllFd(out, data.data(), data.size());
  ::close(out);
}

std::string FileGetContents(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string data;
  struct stat st;
  size_t size = 0;  // of a regular file: reading stops there, without a last read to see the end
  // Only a regular file with a positive size sets the stop point. Pipes and files that report size
  // 0, such as those under /proc, are read until read returns 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    size = static_cast<size_t>(st.st_size);
    data.reserve(size);
  }
  char buf[65536];
  // For a 100000-byte file, two reads of 65536 and 34464 bytes reach size, and the loop ends
  // without a third read.
  while (size == 0 || data.size() < size) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end, or a read error: keep what was read
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Text and bytes take the same path, because std::string holds either, zero bytes included.
void FilePutContents(const std::string& path, const std::string& text) { WriteWhole(path, text); }
void FilePutBytesContents(const std::string& path, const std::string& bytes) { WriteWhole(path, bytes); }

bool FilePutContentsAtomic(const std::string& path, const std::string& text, unsigned mode) {
  std::string target = Absolute(path);
  struct stat st;
  bool existed = ::stat(target.c_str(), &st) == 0;
  // For target "/d/p.txt" written by pid 4242 the temporary is "/d/p.txt.tmp4242". It sits in the
  // same folder as the target, so the rename stays within one file system.
  std::string tmp = target + ".tmp" + std::to_string(::getpid());
  // An existing file's permission bits are reused; otherwise mode applies, reduced by the umask.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, existed ? (st.st_mode & 07777) : mode);
  if (fd < 0) return false;
  if (existed) ::fchmod(fd, st.st_mode & 07777);  // keep the file's own mode, whatever the umask
  // fsync runs before the rename, so the data is on disk before the name points at it.
  bool ok = WriteAllFd(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  // close is checked as well, because a deferred write error can surface there. ok stays false if
  // either step failed.
  ok = (::close(fd) == 0) && ok;
  // On any failure the temporary is removed and the target keeps its old contents.
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    LogError("write " + path);
    return false;
  }
  return true;
}

std::string GetFileModTimeString(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  // Gives seconds since the epoch as decimal text, or empty when stat fails.
  return std::to_string(static_cast<long long>(st.st_mtime));
}

// Scans from the end, and a dot met before any slash gives the text after it. For example
// "a/b.tar.gz" gives "gz", "a.b/c" gives "", "file." gives "", and ".bashrc" gives "bashrc".
std::string GetFileExtension(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') return "";
    if (c == '.') return path.substr(i);
  }
  return "";
}

}  // namespace vexilo

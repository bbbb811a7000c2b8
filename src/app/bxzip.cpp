#include "bxzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "bxconfig.h"

namespace vexilo {

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Lexical cleaning: drops empty and "." elements and resolves ".." against the element
// before it (at the root, ".." stays the root).
std::string CleanPath(const std::string& path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> out;
  for (auto& part : SplitPath(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(std::move(part));
  }
  std::string joined = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '/';
    joined += out[i];
  }
  return joined.empty() ? "." : joined;
}

struct EntryKind {
  bool folder = false;
  mode_t perm = 0;
};

// Unix archives carry the mode in the high half of the external attributes; archives from
// other systems (or without a mode) only say folder or read-only.
EntryKind KindOf(zip_t* zip, zip_uint64_t index, const std::string& name) {
  EntryKind kind;
  zip_uint8_t opsys = ZIP_OPSYS_DOS;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) != 0) attributes = 0;
  const mode_t unix_mode = static_cast<mode_t>(attributes >> 16);
  if (opsys == ZIP_OPSYS_UNIX && (unix_mode & 0777) != 0) {
    kind.folder = S_ISDIR(unix_mode);
    kind.perm = unix_mode & 0777;
  } else {
    kind.folder = (attributes & 0x10) != 0;
    kind.perm = kind.folder ? 0777 : ((attributes & 0x01) ? 0444 : 0666);
  }
  if (!name.empty() && name.back() == '/') {
    if (!kind.folder && (opsys != ZIP_OPSYS_UNIX || (unix_mode & 0777) == 0)) kind.perm = 0777;
    kind.folder = true;
  }
  return kind;
}

// Folders made on the way to a file: the file's bits, plus whatever lets the agent create
// the file in them, plus search permission wherever the file is readable.
mode_t FolderModeForFile(mode_t file_perm) { return file_perm | 0700 | ((file_perm & 0444) >> 2); }

std::string Errno(const std::string& op, const std::string& path, int error) {
  return op + " " + path + ": " + std::strerror(error);
}

// The destination itself comes from the caller and is trusted, links included.
bool MakeDestination(const std::string& dest, mode_t mode, std::string& error) {
  std::string path = dest[0] == '/' ? "/" : "";
  for (const auto& part : SplitPath(dest)) {
    path += part;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
      error = Errno("mkdir", path, errno);
      return false;
    }
    path += '/';
  }
  return true;
}

// Walks (and creates) the first `count` elements of parts below dest, one level at a time
// and never through a symbolic link; gives a descriptor of the last folder reached.
Fd OpenFolders(const std::string& dest, const std::vector<std::string>& parts, size_t count, mode_t mode,
               std::string& error) {
  if (!MakeDestination(dest, mode, error)) return Fd();
  Fd current(::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.ok()) {
    error = Errno("open", dest, errno);
    return Fd();
  }
  std::string path = dest;
  for (size_t i = 0; i < count; ++i) {
    path += "/" + parts[i];
    const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(::openat(current.get(), parts[i].c_str(), flags));
    if (!next.ok() && errno == ENOENT) {
      if (::mkdirat(current.get(), parts[i].c_str(), mode) != 0 && errno != EEXIST) {
        error = Errno("mkdir", path, errno);
        return Fd();
      }
      next = Fd(::openat(current.get(), parts[i].c_str(), flags));
    }
    if (!next.ok()) {
      // A file or a symbolic link sits where the folder belongs.
      error = Errno("mkdir", path, errno == ELOOP ? ENOTDIR : errno);
      return Fd();
    }
    current = std::move(next);
  }
  return current;
}

// The prefix test below needs an absolute destination: "./" would vanish in cleaning.
std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return "/" + path;
  return std::string(cwd) + "/" + path;
}

[[noreturn]] void FatalLine(const std::string& error) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string line = stamp + error + "\n";
  [[maybe_unused]] ssize_t written = ::write(2, line.data(), line.size());
  std::fflush(nullptr);
  ::_exit(1);
}

// Opens the target for writing without following a link in its place, and refuses
// anything that isn't a regular file (a FIFO would block the agent).
Fd OpenTarget(int folder, const std::string& name, mode_t perm, const std::string& path, std::string& error) {
  Fd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, perm));
  if (!fd.ok()) {
    error = Errno("open", path, errno);
    return Fd();
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "open " + path + ": not a regular file";
    return Fd();
  }
  ::fcntl(fd.get(), F_SETFL, 0);
  return fd;
}

std::string CopyEntry(zip_file_t* entry, int fd, const std::string& path) {
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(entry, buf, sizeof buf);
    if (n < 0) return path + ": " + zip_file_strerror(entry);
    if (n == 0) return "";
    const char* p = buf;
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Errno("write", path, errno);
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
}

}  // namespace

std::string Unzip(const std::string& archive, const std::string& dest) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!zip) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = archive + ": " + zip_error_strerror(&err);
    zip_error_fini(&err);
    return text;
  }

  const std::string root = CleanPath(AbsolutePath(dest));
  const std::string prefix = root == "/" ? "/" : root + "/";
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(zip.get(), index, 0));
    if (!entry) return archive + ": " + zip_strerror(zip.get());

    const char* raw_name = zip_get_name(zip.get(), index, 0);
    const std::string name = raw_name ? raw_name : "";
    if (name.empty() || name[0] == '/') continue;
    const std::string target = CleanPath(prefix + name);
    if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0) continue;
    const std::vector<std::string> parts = SplitPath(std::string_view(target).substr(prefix.size()));

    const EntryKind kind = KindOf(zip.get(), index, name);
    std::string error;
    if (kind.folder) {
      OpenFolders(root, parts, parts.size(), kind.perm, error);
      continue;
    }

    Fd folder = OpenFolders(root, parts, parts.size() - 1, FolderModeForFile(kind.perm), error);
    if (!folder.ok()) FatalLine(error);

    Fd file = OpenTarget(folder.get(), parts.back(), kind.perm, target, error);
    LogPublic("Extract file: " + target);
    if (!file.ok()) {
      LogErrorPublic(error);
      continue;
    }
    error = CopyEntry(entry.get(), file.get(), target);
    if (!error.empty()) LogErrorPublic(error);
  }
  return "";
}

}  // namespace vexilo

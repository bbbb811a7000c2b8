// Small helpers for bench/run.sh that a shell can't time finely enough:
//
//   vxbench start PORT RESULTFILE -- PROGRAM ARGS...
//       becomes PROGRAM (same PID, so the shell that started vxbench can stop and wait for it);
//       a detached helper asks GET /print/status on 127.0.0.1:PORT every half millisecond and
//       writes the milliseconds from the start to the first answer into RESULTFILE (-1 when
//       none came within 15 s).
//   vxbench sink PORT COUNTFILE
//       a printer for a CUPS socket:// queue: takes connections one after the other, reads each
//       to its end and writes the number of jobs received so far to COUNTFILE. Runs until killed.
//   vxbench times N -- PROGRAM ARGS...
//       runs PROGRAM N times, one after the other, and prints "mean_ms=.. p50_ms=.. p99_ms=.. failed=.."
//   vxbench syscalls FOLDER
//       what system calls cost on this machine, in microseconds (mean of many calls): a call
//       that does nothing, a stat of FOLDER, a stat of a missing relative name, and reading a
//       small file in FOLDER with open, read to the end and close.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vexilo::bench {
namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int Usage() {
  std::fprintf(stderr,
               "usage: vxbench start PORT RESULTFILE -- PROGRAM ARGS...\n"
               "       vxbench sink PORT COUNTFILE\n"
               "       vxbench times N -- PROGRAM ARGS...\n"
               "       vxbench syscalls FOLDER\n");
  return 2;
}

// argv from the first argument after "--".
std::vector<char*> CommandAfterDashes(int argc, char** argv, int from) {
  std::vector<char*> cmd;
  for (int i = from; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      cmd.assign(argv + i + 1, argv + argc);
      break;
    }
  }
  cmd.push_back(nullptr);
  return cmd;
}

pid_t Spawn(std::vector<char*>& cmd, const char* log) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int out = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
    close(out);
  }
  execvp(cmd[0], cmd.data());
  _exit(127);
}

// One GET on a fresh connection; true when a complete "200" status line came back.
bool AnswersOk(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char req[] = "GET /print/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1)) {
      char buf[64] = {};
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) > 0 && read(fd, buf, sizeof buf - 1) >= 12) {
        ok = std::strncmp(buf, "HTTP/1.1 200", 12) == 0 || std::strncmp(buf, "HTTP/1.0 200", 12) == 0;
      }
    }
  }
  close(fd);
  return ok;
}

void WriteResult(const std::string& file, const char* text) {
  std::string part = file + ".part";
  if (FILE* f = std::fopen(part.c_str(), "w")) {
    std::fputs(text, f);
    std::fclose(f);
    std::rename(part.c_str(), file.c_str());
  }
}

int Start(int argc, char** argv) {
  if (argc < 6) return Usage();
  int port = std::atoi(argv[2]);
  std::string result = argv[3];
  auto cmd = CommandAfterDashes(argc, argv, 4);
  if (cmd.size() < 2) return Usage();
  auto start = Clock::now();
  pid_t helper = fork();
  if (helper < 0) return 1;
  if (helper == 0) {
    // Detached from the program (its parent exits at once), so it never leaves a zombie behind.
    if (fork() != 0) _exit(0);
    char text[32] = "-1\n";
    while (MsSince(start) < 15000) {
      if (AnswersOk(port)) {
        std::snprintf(text, sizeof text, "%.1f\n", MsSince(start));
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    WriteResult(result, text);
    _exit(0);
  }
  waitpid(helper, nullptr, 0);
  execvp(cmd[0], cmd.data());
  std::perror(cmd[0]);
  return 127;
}

int Sink(int argc, char** argv) {
  if (argc < 4) return Usage();
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 64) != 0) {
    std::perror("sink");
    return 1;
  }
  std::string count_file = argv[3];
  long jobs = 0;
  char buf[65536];
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
    ++jobs;
    WriteResult(count_file, (std::to_string(jobs) + "\n").c_str());
  }
}

int Times(int argc, char** argv) {
  if (argc < 5) return Usage();
  int n = std::atoi(argv[2]);
  auto cmd = CommandAfterDashes(argc, argv, 3);
  if (n <= 0 || cmd.size() < 2) return Usage();
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    pid_t pid = Spawn(cmd, "/dev/null");
    int status = 0;
    waitpid(pid, &status, 0);
    ms.push_back(MsSince(start));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  std::printf("mean_ms=%.1f p50_ms=%.1f p99_ms=%.1f failed=%d\n", sum / static_cast<double>(n), at(0.5), at(0.99),
              failed);
  return 0;
}

int Syscalls(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string folder = argv[2];
  const std::string file = folder + "/vxbench-syscalls.txt";
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    const char text[] = "{\"port\":\"8201\"}";
    if (::write(fd, text, sizeof text - 1) < 0) return 1;
    ::close(fd);
  }
  auto mean_us = [](auto&& call) {
    constexpr int kCalls = 100000;
    auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) call();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls;
  };
  struct stat st;
  char buf[4096];
  double null_call = mean_us([] { ::getppid(); });
  double stat_folder = mean_us([&] { ::stat(folder.c_str(), &st); });
  double stat_missing = mean_us([&] { ::stat("vxbench-missing", &st); });
  double read_file = mean_us([&] {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  ::unlink(file.c_str());
  std::printf("null_us=%.2f stat_folder_us=%.2f stat_missing_us=%.2f read_file_us=%.2f\n", null_call, stat_folder,
              stat_missing, read_file);
  return 0;
}

}  // namespace
}  // namespace vexilo::bench

int main(int argc, char** argv) {
  using namespace vexilo::bench;
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "start") return Start(argc, argv);
  if (cmd == "sink") return Sink(argc, argv);
  if (cmd == "times") return Times(argc, argv);
  if (cmd == "syscalls") return Syscalls(argc, argv);
  return Usage();
}

// Shared test code: temporary folders, child processes, the real agent executable in a
// program folder of its own, HTTP over loopback, and a private CUPS scheduler.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vexilo::test {

// A folder under /tmp (mode 0755) removed with its content on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vx");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
bool PathExists(const std::string& path);
void MakeDirs(const std::string& path);

struct ProcessResult {
  int exit_code = -1;    // exit status; -1 when ended by a signal or not started
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs a program (no shell) and waits, killing it after timeout. env entries are added to
// (or replace) the test's own environment; an empty value removes the variable.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         const std::string& cwd = "", std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A TCP port on loopback that nothing listens on right now.
int FreePort();

// A copy of the real agent executable in a program folder of its own, with its own HOME
// and working directory. The preferences file (preferences.txt in user_dir()) is written
// before the start; "port" is added to preferences_json's members unless given there.
class Agent {
 public:
  struct Options {
    int port = 0;                              // 0: a free port
    std::vector<std::string> args;             // command-line arguments after the program name
    std::map<std::string, std::string> env;    // extra environment (CUPS_SERVER, PATH, ...)
    std::string preferences_json;              // members besides "port", e.g. R"("lang":"pt_BR")"
    std::string preferences_raw;               // when not empty: the whole file as is; port() is then `port`
    bool dev_mode = false;                     // create "islocalhost" in the working directory
    bool wait_ready = true;                    // wait until /print/status answers
    std::vector<std::string> prefix;           // run the agent under these, e.g. {"ip","netns","exec","nsA"}
    std::string host = "127.0.0.1";            // address that Url() and WaitReady() use
  };

  Agent();  // default options
  explicit Agent(Options options);
  ~Agent();  // kills the process (by PID) if it still runs
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string& program_dir() const { return program_dir_; }  // holds the executable and log.txt
  const std::string& home() const { return home_; }
  const std::string& work_dir() const { return work_dir_; }        // the process's working directory
  std::string user_dir() const;                                     // data folder (production or dev)
  std::string exe_path() const;
  int port() const { return port_; }
  int pid() const { return pid_; }
  std::string Url(const std::string& path) const;                   // http://127.0.0.1:<port><path>

  std::string Stdout() const;  // everything written to standard output so far
  std::string Stderr() const;
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // Waits for the process to end; its exit status, or -1 on a signal or timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool Running() const;
  void Kill();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string program_dir_, home_, work_dir_;
  int port_ = 0;
  int pid_ = -1;
  Options options_;
};

struct HttpResult {
  bool ok = false;  // an HTTP answer arrived
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case, last value wins
  std::string Header(const std::string& name) const;
};

HttpResult HttpRequest(const std::string& method, const std::string& url, const std::string& body = "",
                       const std::vector<std::string>& headers = {}, long timeout_seconds = 30);
HttpResult HttpGet(const std::string& url, const std::vector<std::string>& headers = {});
HttpResult HttpPostForm(const std::string& url, const std::string& form_body,
                        const std::vector<std::string>& headers = {});
std::string UrlEncode(const std::string& text);
// Sends raw bytes to host:port and returns what comes back until the peer closes or the
// timeout passes.
std::string RawHttp(const std::string& host, int port, const std::string& bytes,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A private CUPS scheduler in a temporary folder, with queues whose jobs land as files.
class PrivateCups {
 public:
  PrivateCups();   // starts cupsd and waits until lpstat -r answers
  ~PrivateCups();  // stops it by PID, removes the folder
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  bool ok() const;                    // the scheduler runs
  std::string server() const;         // value for CUPS_SERVER (the socket path)
  std::map<std::string, std::string> Env() const;  // {"CUPS_SERVER": server()}
  void AddRawQueue(const std::string& name);
  void AddPdfQueue(const std::string& name);
  void AddDisabledQueue(const std::string& name);
  // Jobs received by a queue's sink, oldest first; waits until at least `count` arrived.
  std::vector<std::string> Jobs(const std::string& queue, size_t count = 1,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  size_t JobCount(const std::string& queue) const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexilo::test

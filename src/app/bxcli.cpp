/*
 * Handles command-line start-up. ParseOptions reads -action and the help flags through
 * getopt_long_only, and SelectAction falls back to the first program argument and rejects unknown
 * actions. PrintOpenedFile prints a file passed as that argument. SingleInstanceCheck and
 * StartWaitingLoop probe for a running agent and open the browser on it.
 */
#include "bxcli.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "bxconfig.h"
#include "bxnet.h"
#include "bxprint.h"

namespace vexilo {

namespace {

// The whole file, or nullopt when it can't be opened or read.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  // Unlike FileGetContents, a read error here gives nullopt instead of the part read so far.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Strips the leading dashes and everything from "=" on: "--action=open" gives "action", "-h" gives
// "h", and "---" gives "".
std::string OptionName(const std::string& arg) {
  size_t start = arg.find_first_not_of('-');
  std::string name = start == std::string::npos ? std::string() : arg.substr(start);
  return name.substr(0, name.find('='));
}

}  // namespace

std::string UsageText(const std::string& program) {
  return "Usage of " + program + ":\n  -action string\n    \taction=\"open\", action=\"install\", action=\"uninstall\"\n";
}

std::optional<int> ParseOptions(const std::string& program, const std::vector<std::string>& args,
                                 std::string& action_option) {
  // getopt needs mutable char* entries with the program name first and a null at the end. storage
  // owns the strings that argv points into for the whole parse.
  std::vector<std::string> storage;
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  static const option long_options[] = {
      {"action", required_argument, nullptr, 'a'},
      {"h", no_argument, nullptr, 'h'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // full re-initialisation, so the parser can run more than once
  // Silences getopt's own messages, so only the texts written below reach standard error.
  opterr = 0;
  int argc = static_cast<int>(storage.size());
  for (;;) {
    // No option shares its element with another, so the one parsed next is argv[optind].
    const size_t at = static_cast<size_t>(optind > 0 ? optind : 1);
    int index = 0;
    // "+": stop at the first argument that isn't an option; "--" ends them too.
    int c = ::getopt_long_only(argc, argv.data(), "+:", long_options, &index);
    if (c == -1) break;
    // getopt_long_only also takes unique prefixes ("-act=open", "-hel"); only whole names count.
    const std::string name = at < storage.size() ? OptionName(storage[at]) : std::string();
    const bool action = name == "action";
    if (c == 'a' && action) {
      action_option = optarg ? optarg : "";
    } else if (c == 'h' && (name == "h" || name == "help")) {
      std::cerr << UsageText(program) << std::flush;
      return 0;
    } else {
      // '?' for an unknown or ambiguous option, like any prefix match, falls through to the "not
      // defined" text.
      if (c == ':' && action) {
        std::cerr << "flag needs an argument: -" << name << "\n";
      } else {
        std::cerr << "flag provided but not defined: -" << name << "\n";
      }
      std::cerr << UsageText(program) << std::flush;
      return 2;
    }
  }
  // Also reached when args holds no options, or when parsing stops at the first non-option such as
  // "open".
  return std::nullopt;
}

std::string SelectAction(const std::string& action_option) {
  // The option wins over the first program argument: with no -action and argv[1] "install" the
  // result is "install". A file path as argv[1] is announced as unknown and becomes empty, which
  // is the case PrintOpenedFile acts on.
  std::string action = !action_option.empty() ? action_option : GetBinArg();
  if (!action.empty() && action != "install" && action != "uninstall" && action != "open" && action != "open_run") {
    LogPublic("Unknown/Invalid action");
    action.clear();
  }
  return action;
}

bool PrintOpenedFile(const std::string& action) {
  // Acts only when no action survived and a first program argument exists.
  if (!action.empty() || GetBinArg().empty()) return false;
  LogPublic("Open with detected...");
  auto content = ReadWholeFile(GetBinArg());
  if (!content) {
    LogPublic("Open with error");
    return false;
  }
  LogPublic("File sent to printer");
  Print("json", *content, "");
  return true;
}

void SingleInstanceCheck(const std::string& port, const std::string& action) {
  // A free port means no other copy is serving, so start-up goes on normally.
  if (IsPortFree(port)) return;
  LogPublic("port " + port + " is being used");
  LogPublic("Check if app is using the port (1)");
  bool running = IsServerRunning();
  // Makes up to three probes with two-second pauses between them, about four seconds in all.
  for (int n = 2; !running && n <= 3; ++n) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    LogPublic("Check again if app is using the port (" + std::to_string(n) + ")");
    running = IsServerRunning();
  }
  // The port is held by something that does not answer as the agent, so start-up continues anyway.
  if (!running) {
    LogPublic("Port is busy. Will try and start the server anyway...");
    return;
  }
  if (action == "open" || action == "open_run") {
    LogPublic("Open browser");
    OpenBrowser("http://localhost:" + port);
  }
  LogPublic("App is already running. Bye... ");
  // std::exit runs static destructors and atexit handlers, unlike the std::_Exit in
  // StartWaitingLoop.
  std::exit(0);
}

void StartWaitingLoop(const std::string& port, std::chrono::milliseconds tick, int max_ticks) {
  LogPublic("Waiting for app start..");
  // The thread is detached so the caller goes on while it polls. port is captured by copy because
  // the caller's string may be gone by then.
  std::thread([port, tick, max_ticks] {
    // Sleeping until deadlines keeps checks a tick apart, whatever time IsServerRunning takes.
    auto next = std::chrono::steady_clock::now() + tick;
    for (int counter = 1;; ++counter) {
      std::this_thread::sleep_until(next);
      LogPublic("Checking (" + std::to_string(counter) + ")");
      if (IsServerRunning()) {
        LogPublic("App is running... opening browser");
        OpenBrowser("http://localhost:" + port);
        return;
      }
      if (counter >= max_ticks) {
        LogPublic("App is not running... bye");
        // std::_Exit ends the whole process at once, without destructors or atexit handlers and
        // without waiting for other threads.
        std::_Exit(0);
      }
      next += tick;
      auto now = std::chrono::steady_clock::now();
      // With a 500 ms tick and a check that takes 1.2 s, the next deadline has already passed, so
      // one check runs at once instead of a burst.
      if (next < now) next = now;  // ticks are not queued
    }
  }).detach();
}

}  // namespace vexilo

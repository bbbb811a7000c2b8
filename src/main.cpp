// Vexilo Brivaxo: the local print agent. Start-up sequence, then the web server.
#include <curl/curl.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "bxbuild.h"
#include "bxcli.h"
#include "bxconfig.h"
#include "bxlinux.h"
#include "bxserver.h"
#include "bxapp.h"
#include "bxtimer.h"

using namespace vexilo;

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that goes away mid-answer must not end the agent
  // Set up once, before any thread or request uses curl.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  SetProgramArgs(argc, argv);
  LoadDefaultConfig();

  LogPublic("Current bin: " + GetCurrentBin());
  LogPublic(std::string("App version: ") + build::kAppVersion);
  LogPublic(std::string("App build version: ") + build::kBuildVersion);
  LogPublic("Language: " + GetValue("lang"));
  LogPublic("Current directory: " + GetCurrentDir());
  if (IsLocalhost()) LogPublic("Running on localhost!");

  std::string action_option;
  // The program name is dropped when present; with argc 0, both the list and the name passed on
  // are empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A returned code ends the process: 0 for help and 2 for a bad option, each after the usage
  // text.
  if (auto code = ParseOptions(argc > 0 ? argv[0] : "", args, action_option)) return *code;
  std::string action = SelectAction(action_option);

  std::string port = GetCurrentPort();

  // A file opened with the agent is printed before install, uninstall and the single-instance
  // check, and the process then ends without serving.
  if (PrintOpenedFile(action)) return 0;
  if (action == "install") {
    LinuxInstall();
    return 0;
  }
  if (action == "uninstall") {
    LinuxUninstall();
    return 0;
  }
  // When a running agent already answers on this port, this start hands over to it and ends here.
  SingleInstanceCheck(port, action);

  // The one-second waiting loop, with at most 15 ticks, starts before the server so that it can
  // probe the server this process is about to start.
  if (action == "open" || action == "open_run") StartWaitingLoop(port, std::chrono::seconds(1), 15);

  // The usage report is awaited before the server starts.
  PingAnalytics();
  StartBackgroundTimer(std::chrono::seconds(kTimerIntervalSeconds));

  LogPublic("Starting web server. Open http://localhost:" + port + " on your browser");
  // ListenAndServe returns only when serving fails, such as a bind error; its text is logged, and
  // the status is still 0.
  LogErrorPublic(ListenAndServe(port));
  return 0;
}

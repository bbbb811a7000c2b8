#include "bxtimer.h"

#include <thread>

#include "bxapp.h"
#include "bxbuild.h"
#include "bxconfig.h"
#include "bxnet.h"

namespace vexilo {

std::string PingAnalyticsUrl() {
  const auto& args = ProgramArgs();
  std::string exe = args.empty() ? std::string() : args[0];
  // Values go in as they are: the service reads them back the same way.
  return GetValue("remote_url") + "/api/ping?i=" + GetLocalIP() + "&h=" + GetHostname() + "&v=" + build::kAppVersion +
         "&b=" + build::kBuildVersion + "&p=" + GetCurrentPort() + "&m=6&t=" + GetFileModTimeString(exe) + "&o=Linux";
}

void PingAnalytics() { DoRequest({{"url", PingAnalyticsUrl()}}); }

void TimerTick() {
  int64_t running = GetGlobalInt64("RunningTime") + kTimerIntervalSeconds;
  SetGlobalInt64("RunningTime", running);
  if (running > kDayLengthSeconds) {
    SetGlobalInt64("RunningTime", 0);
    PingAnalytics();
  }
}

void StartBackgroundTimer(std::chrono::milliseconds period) {
  std::thread([period] {
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      std::this_thread::sleep_until(next);
      TimerTick();
      // Ticks that fell due during a slow report are not queued: at most one waits.
      next += period;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;
    }
  }).detach();
}

}  // namespace vexilo

// The background timer that counts the running time, and the usage report.
#pragma once

#include <chrono>
#include <string>

namespace vexilo {

inline constexpr int64_t kTimerIntervalSeconds = 600;
inline constexpr int64_t kDayLengthSeconds = 86400;

std::string PingAnalyticsUrl();
void PingAnalytics();
// One tick: adds the interval to "RunningTime"; past a day, resets it and reports.
void TimerTick();
// Starts the timer thread. Production passes the 600-second interval; tests pass a short
// period to drive the same loop.
void StartBackgroundTimer(std::chrono::milliseconds period);

}  // namespace vexilo

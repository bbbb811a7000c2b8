// Command-line actions and the single-instance start-up.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vexilo {

// Parses the options of args (argv without the program name). Sets action_option.
// On -h/-help or a bad option, writes the usage to standard error and gives the exit
// status (0 or 2); nullopt to go on.
std::optional<int> ParseOptions(const std::string& program, const std::vector<std::string>& args,
                                std::string& action_option);
std::string UsageText(const std::string& program);

// The action from the option or the first argument; unknown actions are announced and
// become empty.
std::string SelectAction(const std::string& action_option);

// Prints the file named by the first argument when there is no action. True when it was
// read (the process then ends).
bool PrintOpenedFile(const std::string& action);

// Hands over to a copy that already serves the port, if one does (ends the process).
void SingleInstanceCheck(const std::string& port, const std::string& action);

// For "open" and "open_run": opens the browser once the agent answers, or gives up after
// max_ticks ticks and ends the process.
void StartWaitingLoop(const std::string& port, std::chrono::milliseconds tick, int max_ticks);

}  // namespace vexilo

// Process-wide state: the configuration map, the named maps, the preferences store,
// the runtime counters and the log.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vexilo {

using Values = std::map<std::string, std::string>;
// Named maps share their inner maps between requests; they are never written after start.
using ArrayValues = std::map<std::string, std::shared_ptr<const Values>>;

// Records argv before anything else runs (GetBinArg, GetCurrentBin and the usage report read it).
void SetProgramArgs(int argc, char** argv);
const std::vector<std::string>& ProgramArgs();

void LoadDefaultConfig();
std::string GetValue(const std::string& key);
void SetValue(const std::string& key, const std::string& value);  // only "lang" changes after start
Values GetValuesCopy();
ArrayValues GetArrayValuesCopy();

std::string GetCurrentPort();
std::string GetCurrentDir();
std::string GetUserDir();
std::string GetBinArg();
bool IsLocalhost();

std::string GetPreference(const std::string& key, const std::string& def = "");
// The same, for a caller that has just asked GetUserDir and passes its answer along.
std::string GetPreferenceIn(const std::string& user_dir, const std::string& key, const std::string& def = "");
void SetPreference(const std::string& key, const std::string& value);

void SetGlobalInt64(const std::string& name, int64_t value);
int64_t GetGlobalInt64(const std::string& name);

std::string NextKey(const Values& map);
std::vector<std::string> GetOrderedKeys(const Values& map);

void Log(const std::string& message);
void LogError(const std::string& error);
void LogPublic(const std::string& message);
void LogToFile(const std::string& message);
void LogErrorPublic(const std::string& error);

}  // namespace vexilo

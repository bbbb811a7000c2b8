// Desktop folders and whole-file helpers. None of them reports a failure.
#pragma once

#include <string>

namespace vexilo {

std::string GetUserHome();
std::string GetUserTempDir();
std::string GetInstallTempDir();
std::string GetStartupDir();
std::string GetAppMenuDir();
std::string GetInstallDir();
std::string GetDesktopDir();
std::string GetWorkingDir();
std::string GetCurrentBin();

bool FileExists(const std::string& path);
void CreateDir(const std::string& path);
void DeleteFile(const std::string& path);
void Copy(const std::string& from, const std::string& to);
std::string FileGetContents(const std::string& path);
void FilePutContents(const std::string& path, const std::string& text);
void FilePutBytesContents(const std::string& path, const std::string& bytes);
// Writes a temporary file beside path and renames it over path, so readers and crashes
// never see a half-written file. New files get mode (before the umask).
bool FilePutContentsAtomic(const std::string& path, const std::string& text, unsigned mode = 0666);
std::string GetFileModTimeString(const std::string& path);
std::string GetFileExtension(const std::string& path);

}  // namespace vexilo

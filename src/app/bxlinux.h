// Installing the agent into the user's home folder (menu, autostart, MIME type, scripts)
// and removing that desktop registration again.
#pragma once

#include <string>

namespace vexilo {

// Folders and file names that installation and uninstallation share, derived from the
// configuration and the home folder at the moment of the call.
struct LinuxVars {
  std::string home;       // GetUserHome
  std::string menu;       // GetAppMenuDir
  std::string autostart;  // GetStartupDir
  std::string install;    // GetInstallDir
  std::string staging;    // GetInstallTempDir
  std::string program;    // GetCurrentDir
  std::string bin;        // GetCurrentBin
  std::string title;            // "title"
  std::string title_no_spaces;  // "title_no_spaces"
  std::string title_lower;      // "title_no_spaces_lower"

  std::string main_entry;       // <T>.desktop
  std::string autostart_entry;  // <T>Start.desktop
  std::string print_entry;      // <T>Print.desktop
  std::string uninstall_entry;  // <T>Uninstall.desktop
  std::string mime_file;        // <t>-mime.xml
};

LinuxVars LinuxLoadVars();

// A path as one double-quoted shell word; blanks need nothing more, while the characters
// that stay special inside double quotes are escaped.
std::string ShellDoubleQuote(const std::string& text);

void LinuxInstall();
void LinuxUninstall();

}  // namespace vexilo

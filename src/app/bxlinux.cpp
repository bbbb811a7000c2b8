/*
 * Writes and removes the agent's desktop integration in the user's home: four .desktop entries, a
 * MIME type for *.vexilo files bound to the print entry, copies of the binary, icon and lang file,
 * and three shell scripts. LinuxLoadVars gathers every path and name once per call, and both
 * LinuxInstall and LinuxUninstall work from that snapshot. Install creates the folders first,
 * since staging writes into one of them, then stages entries, registers the MIME type, copies
 * files and stages scripts. Uninstall only unregisters the MIME type and deletes the entries;
 * Uninstall.sh later deletes the install folder itself.
 */
#include "bxlinux.h"

#include "build_linux.h"
#include "bxapp.h"
#include "bxconfig.h"

namespace vexilo {

namespace {

// Must match the type declared in MimeFileText, since xdg-mime binds this name to the print entry.
constexpr const char* kMimeType = "application/x-vexilo";

// Title and install path go into the entry as given; the Exec line starts the copied binary with
// the open action.
std::string MainEntryText(const LinuxVars& v) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + v.title + "\n"
         "Exec=" + v.install + "/" + v.bin + " --action=\"open\"\n"
         "Icon=" + v.install + "/icon.png\n";
}

// %f receives the path of the file being opened, so a .vexilo file opened from the desktop reaches
// the binary as its argument.
std::string PrintEntryText(const LinuxVars& v) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + v.title + " Print\n"
         "Exec=" + v.install + "/" + v.bin + " %f\n"
         "Icon=" + v.install + "/icon.png\n";
}

// Started at login with no arguments, unlike the menu entry's open action.
std::string AutostartEntryText(const LinuxVars& v) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + v.title + " Auto Start\n"
         "Exec=" + v.install + "/" + v.bin + "\n"
         "Icon=" + v.install + "/icon.png\n";
}

// Terminal=true gives Uninstall.sh a window for its two read prompts.
std::string UninstallEntryText(const LinuxVars& v) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Terminal=true\n"
         "Name=Uninstall " + v.title + "\n"
         "Exec=" + v.install + "/Uninstall.sh\n"
         "Icon=" + v.install + "/icon.png\n";
}

std::string MimeFileText() {
  return "<?xml version=\"1.0\"?>\n"
         "<mime-info xmlns='http://www.freedesktop.org/standards/shared-mime-info'>\n"
         "<mime-type type=\"application/x-vexilo\">\n"
         "<glob pattern=\"*.vexilo\"/>\n"
         "</mime-type>\n"
         "</mime-info>\n";
}

// Changes into the install folder before starting, so the binary starts from that folder.
std::string FirstStartScriptText(const LinuxVars& v) {
  return "cd " + ShellDoubleQuote(v.install) + " && " + ShellDoubleQuote(v.install + "/" + v.bin) +
         " --action=\"open\"\n";
}

// Stops every process with the binary's name; output and errors are discarded, so nothing running
// is not an error.
std::string StopScriptText(const LinuxVars& v) {
  return "killall " + ShellDoubleQuote(v.bin) + " > /dev/null 2>&1\n";
}

// Order matters: stop the agent, let the binary unregister its entries while its install folder
// still holds the MIME file, then remove that folder.
std::string UninstallScriptText(const LinuxVars& v) {
  return "#!/bin/bash\n"
         "read -p \"Press Enter to Uninstall " + v.title + " or close this window to exit\"\n" +
         ShellDoubleQuote(v.install + "/stop.sh") + "\n" +
         ShellDoubleQuote(v.install + "/" + v.bin) + " --action=\"uninstall\" > /dev/null 2>&1\n"
         "rm -rf " + ShellDoubleQuote(v.install) + "\n"
         "read -p \"Uninstallation completed! Press Enter to exit...\"\n";
}

void Chmod(const std::string& path) { RunCommand2({"chmod", "+x", path}); }

void Cp(const std::string& from, const std::string& to) { RunCommand2({"cp", from, to}); }

// Menu and autostart entries are staged first, then copied, so that a desktop watching
// its menu folder never picks up a half-written entry.
void StageEntry(const LinuxVars& v, const std::string& name, const std::string& text, const std::string& to_dir,
                bool executable) {
  // Written into the staging folder, which LinuxInstall creates before any StageEntry call.
  const std::string staged = v.staging + "/" + name;
  FilePutContents(staged, text);
  if (executable) Chmod(staged);
  Cp(staged, to_dir + "/" + name);
}

void StageScript(const LinuxVars& v, const std::string& name, const std::string& text, bool copy_to_install) {
  const std::string staged = v.staging + "/" + name;
  FilePutContents(staged, text);
  Chmod(staged);
  if (copy_to_install) Cp(staged, v.install + "/" + name);
}

}  // namespace

// Only the four characters still special inside double quotes get a backslash; for example a"b$c
// becomes "a\"b\$c" with the outer quotes added.
std::string ShellDoubleQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

LinuxVars LinuxLoadVars() {
  LinuxVars v;
  v.home = GetUserHome();
  v.menu = GetAppMenuDir();
  v.autostart = GetStartupDir();
  v.install = GetInstallDir();
  v.staging = GetInstallTempDir();
  v.program = GetCurrentDir();
  v.bin = GetCurrentBin();
  v.title = GetValue("title");
  v.title_no_spaces = GetValue("title_no_spaces");
  v.title_lower = GetValue("title_no_spaces_lower");
  // With title_no_spaces "Vexilo" the entries are Vexilo.desktop, VexiloStart.desktop,
  // VexiloPrint.desktop and VexiloUninstall.desktop.
  v.main_entry = v.title_no_spaces + ".desktop";
  v.autostart_entry = v.title_no_spaces + "Start.desktop";
  v.print_entry = v.title_no_spaces + "Print.desktop";
  v.uninstall_entry = v.title_no_spaces + "Uninstall.desktop";
  v.mime_file = v.title_lower + "-mime.xml";
  return v;
}

void LinuxInstall() {
  LogPublic("Start install");
  const LinuxVars v = LinuxLoadVars();

  // Parents are listed before their children (.local before .local/share), and the staging folder
  // exists before the first StageEntry.
  for (const std::string& dir : {v.home + "/.local", v.home + "/.local/share", v.menu, v.install,
                                 v.home + "/.config", v.autostart, v.home + "/tmp", v.staging}) {
    CreateDir(dir);
  }

  // Menu entries are marked executable; the autostart entry is not.
  StageEntry(v, v.uninstall_entry, UninstallEntryText(v), v.menu, true);
  StageEntry(v, v.main_entry, MainEntryText(v), v.menu, true);
  StageEntry(v, v.autostart_entry, AutostartEntryText(v), v.autostart, false);
  StageEntry(v, v.print_entry, PrintEntryText(v), v.menu, true);

  const std::string mime_path = v.install + "/" + v.mime_file;
  FilePutContents(mime_path, MimeFileText());
  // Installs the type, rebuilds the user's MIME database, makes the print entry the default
  // handler for the type, then refreshes the menu's desktop database.
  RunCommand2({"xdg-mime", "install", "--mode", "user", mime_path});
  RunCommand2({"update-mime-database", v.home + "/.local/share/mime"});
  RunCommand2({"xdg-mime", "default", v.print_entry, kMimeType});
  RunCommand2({"update-desktop-database", v.home + "/.local/share/applications"});

  Copy(v.program + "/" + v.bin, v.install + "/" + v.bin);
  Chmod(v.install + "/" + v.bin);
  Copy(v.program + "/icon.png", v.install + "/icon.png");
  // The lang file is optional; a program folder without one installs without it.
  if (FileExists(v.program + "/lang")) Copy(v.program + "/lang", v.install + "/lang");

  // first_start.sh stays in the staging folder; stop.sh and Uninstall.sh are also copied into the
  // install folder, where Uninstall.sh expects stop.sh.
  StageScript(v, "first_start.sh", FirstStartScriptText(v), false);
  StageScript(v, "stop.sh", StopScriptText(v), true);
  StageScript(v, "Uninstall.sh", UninstallScriptText(v), true);
}

void LinuxUninstall() {
  LogPublic("Start uninstall");
  const LinuxVars v = LinuxLoadVars();

  // Reads the MIME file from the install folder, so this must run before that folder is removed.
  RunCommand2({"xdg-mime", "uninstall", "--mode", "user", v.install + "/" + v.mime_file});
  RunCommand2({"update-desktop-database", v.home + "/.local/share/applications"});
  // Scripts, binary and install folder are left in place here.
  for (const std::string& entry : {v.main_entry, v.print_entry, v.uninstall_entry}) DeleteFile(v.menu + "/" + entry);
  DeleteFile(v.autostart + "/" + v.autostart_entry);
}

}  // namespace vexilo

// Extracting a zip archive below one folder.
#pragma once

#include <string>

namespace vexilo {

// Extracts every entry of the archive below dest; gives an error text, empty for none.
// Nothing is written outside dest: absolute names and names that climb out are skipped,
// and no symbolic link below dest is followed. Link entries become regular files that hold
// the link's target text. A folder that a file needs and that can't be created ends the
// process with exit status 1 after a time-stamped line on standard error.
std::string Unzip(const std::string& archive, const std::string& dest);

}  // namespace vexilo

// Self-update: checking a downloaded archive and the script that swaps the executable.
#pragma once

#include <string>

namespace vexilo {

// True when signature is the 64-byte detached Ed25519 signature of archive under the
// public key given as 64 hexadecimal digits. Anything malformed gives false.
bool VerifyUpdateArchive(const std::string& archive, const std::string& signature, const std::string& public_key_hex);

// Update.sh for the program folder and the executable's file name: stops every process of
// that name, copies the extracted executable over the old one and starts it with "open".
std::string UpdateScriptText(const std::string& program, const std::string& name);

}  // namespace vexilo

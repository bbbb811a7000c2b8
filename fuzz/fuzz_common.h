// Shared set-up of the fuzz targets: the process-wide state of the agent, started the way
// main() starts it, inside a scratch working directory of its own.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bxconfig.h"

namespace vexilo::fuzz {

// A finding: the sanitizer runtime prints the stack and libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                  \
  do {                                                                    \
    if (!(cond)) {                                                        \
      std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      __builtin_trap();                                                   \
    }                                                                     \
  } while (0)

// The scratch working directory (under TMPDIR), removed when the process exits normally. (Kept on the
// heap for good: the exit handler runs after static objects are gone.)
inline const std::string& ScratchDir() {
  static const std::string* dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string name = std::string(base && *base ? base : "/tmp") + "/vxfuzz-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    auto* path = new std::string(name);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchDir(), ignored);
    });
    return path;
  }();
  return *dir;
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::abort();
  }
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Runs once per process: the configuration map as at start, the working directory moved
// into the scratch folder (static files, the "islocalhost" test and relative paths stay in
// there). The preferences, printers.json and log.txt live beside the fuzz executable.
inline void StartAgentState(char* program) {
  static bool started = false;
  if (started) return;
  started = true;
  if (::chdir(ScratchDir().c_str()) != 0) {
    std::perror("chdir");
    std::abort();
  }
  char* args[] = {program, nullptr};
  SetProgramArgs(1, args);
  LoadDefaultConfig();
}

}  // namespace vexilo::fuzz

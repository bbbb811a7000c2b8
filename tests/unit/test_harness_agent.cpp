// The agent fixture of the test support library: a real copy of the executable in a
// program folder of its own, on the port that the fixture wrote into its preferences.
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace vexilo::test {
namespace {

TEST(HarnessAgent, RunsFromItsOwnProgramFolderOnTheGivenPort) {
  Agent agent;
  ASSERT_TRUE(agent.Running()) << agent.Stdout() << agent.Stderr();
  EXPECT_TRUE(agent.WaitForOutput("Public:  Starting web server")) << agent.Stdout();
  EXPECT_NE(agent.Stdout().find("Public:  Current directory: " + agent.program_dir() + "\n"), std::string::npos)
      << agent.Stdout();
  EXPECT_EQ(HttpGet(agent.Url("/print/status")).status, 200);
  EXPECT_EQ(ReadFile(agent.program_dir() + "/data/preferences.txt"),
            "{\"port\":\"" + std::to_string(agent.port()) + "\"}");

  agent.Kill();
  EXPECT_FALSE(agent.Running());
  EXPECT_FALSE(HttpGet(agent.Url("/print/status")).ok);
}

TEST(HarnessAgent, DevModeKeepsPreferencesUnderHome) {
  Agent::Options options;
  options.dev_mode = true;
  options.preferences_json = R"("lang":"pt_BR")";
  Agent agent(options);
  ASSERT_TRUE(agent.Running()) << agent.Stdout() << agent.Stderr();
  EXPECT_EQ(agent.user_dir(), agent.home() + "/.local/share/VexiloBrivaxo/data");
  EXPECT_TRUE(agent.WaitForOutput("Public:  Language: pt_BR")) << agent.Stdout();
  EXPECT_EQ(HttpGet(agent.Url("/print/status")).status, 200);
}

}  // namespace
}  // namespace vexilo::test

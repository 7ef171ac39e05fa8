// The Windows way to end a run: a console control event. console_break.exe (built by the
// Windows preset) starts the Windows bridge in a process group of its own and sends it
// CTRL_BREAK_EVENT; the session must be deleted and the run end with status 0, as SIGINT and
// SIGTERM do on Linux. Runs only in the Windows run, which names the programs:
//   CORVANE_TEST_CONSOLE_BREAK=.../console_break.exe CORVANE_TEST_BRIDGE=.../corvane-cypressbridge.exe
//   CORVANE_TEST_LAUNCHER="tests/integration/wine-bridge.sh <wine prefix>"
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "net_helpers.h"
#include "run_bridge.h"
#include "service.h"

namespace bridge_test {
namespace {

const std::string kProject = "0f8fad5b-d9cb-469f-a165-70867728950e";
// What console_break.exe answers when the system refuses to deliver the event.
constexpr int kNotDelivered = 77;

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// wine shows the Unix file system as drive Z:.
std::string WindowsPath(const std::string& unixPath) {
  std::string out = "Z:" + std::filesystem::absolute(unixPath).string();
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

TEST(ConsoleEvent, CtrlBreakDeletesTheSessionAndEndsWithStatusZero) {
  const std::string sender = EnvOr("CORVANE_TEST_CONSOLE_BREAK");
  const std::string bridge = EnvOr("CORVANE_TEST_BRIDGE");
  if (sender.empty() || bridge.empty()) {
    GTEST_SKIP() << "CORVANE_TEST_CONSOLE_BREAK and CORVANE_TEST_BRIDGE name no Windows programs (the Windows run "
                    "of scripts/test.sh sets them)";
  }
  std::vector<std::string> command;
  std::istringstream launcher(EnvOr("CORVANE_TEST_LAUNCHER"));
  for (std::string word; launcher >> word;) command.push_back(word);
  ASSERT_FALSE(command.empty()) << "CORVANE_TEST_LAUNCHER names no launcher";

  char tmpl[] = "/tmp/bridge-console.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  {
    Service service(home);
    std::ofstream(home + "/corvane-cypressbridge.conf")
        << "corvane-apikey: secret-key-123\ncorvane-project: " << kProject << "\ncorvane-baseuri: " << service.Base()
        << "\n";
    const std::string trigger = home + "/break-now";
    command.insert(command.end(), {sender, WindowsPath(trigger), WindowsPath(bridge),
                                   "--proxy-server=http://localhost:" + std::to_string(FreePort()),
                                   "--remote-debugging-port=" + std::to_string(FreePort())});
    const std::string program = command.front();
    Process run(program, std::vector<std::string>(command.begin() + 1, command.end()),
                {{"HOME", home}, {"PATH", "/usr/bin:/bin"}});
    ASSERT_TRUE(run.WaitForOutput("Heartbeat sent succesfully", 60)) << run.Out() << run.Err();
    std::ofstream(trigger) << "";
    const int status = run.Wait(90);
    if (status == kNotDelivered) {
      GTEST_SKIP() << "this system does not deliver console control events to another process group (wine 8's "
                      "GenerateConsoleCtrlEvent fails); the console handler is tested through SIGINT, which wine "
                      "delivers as CTRL_C_EVENT: "
                   << run.Err();
    }
    EXPECT_EQ(status, 0) << run.Out() << run.Err();
    EXPECT_NE(run.Out().find("Terminated cypress bridge."), std::string::npos) << run.Out();
    EXPECT_EQ(service.Events("DELETE").size(), 1u);
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace bridge_test

// The bridge run against the service double's HTTP API: session creation, heartbeats, the
// signal shutdown and the statistics signal, with the real binary.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "net_helpers.h"
#include "run_bridge.h"
#include "service.h"

namespace bridge_test {
namespace {

// Runs the real bridge through whole sessions against a child process that plays the HTTP service,
// and judges standard output, the log file and the requests the service noted. The service has to
// start first, because the port it prints goes into the base address that WriteConfig writes for
// the bridge. A test then launches the bridge, waits for an output text or a noted request as
// proof of how far it got, and sends the signal. Output is complete once Wait returns, so checks
// on the whole of it come after that call.
const std::string kProject = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Ports of their own, so that runs in parallel never meet.
const int kCdpPort = FreePort();
// Uses kCdpPort, so it must stay below it: constants of one source file are initialised in the
// order they are written.
const std::vector<std::string> kChromeLaunch = {"--proxy-server=http://localhost:" + std::to_string(FreePort()),
                                                "--remote-debugging-port=" + std::to_string(kCdpPort)};

class Session : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, hence the writable array. If it fails, home_ stays empty
  // and TearDown's rm -rf has nothing to remove.
  void SetUp() override {
    char tmpl[] = "/tmp/bridge-session.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + home_).c_str()); }

  // This is the child's whole environment; nothing is inherited, so settings of the machine that
  // runs the tests cannot leak in.
  std::map<std::string, std::string> Env() const { return {{"HOME", home_}, {"PATH", "/usr/bin:/bin"}}; }
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // bridge starts. Each call replaces the earlier content; extra must be whole lines, newline
  // included.
  void WriteConfig(const std::string& base, const std::string& extra = "") const {
    std::ofstream(home_ + "/corvane-cypressbridge.conf")
        << "corvane-apikey: secret-key-123\ncorvane-project: " << kProject << "\ncorvane-baseuri: " << base << "\n"
        << extra;
  }
  // Reads the file afresh on each call, so a loop can poll it; a log that does not exist yet reads
  // as empty.
  std::string Log() const { return ReadAll(home_ + "/corvane_cypressbridge.log"); }
  // The process is already running when this returns. If a test leaves early on a failed ASSERT,
  // the destructor of Process kills it.
  std::unique_ptr<Process> Launch(const std::vector<std::string>& args = kChromeLaunch) const {
    return std::make_unique<Process>(BridgeCommand(args), Env());
  }
  // Searches what has been collected so far, so call it after Wait. The text must stay the same as
  // the key in WriteConfig.
  void ExpectNoSecret(const Process& p) const {
    EXPECT_EQ(p.Out().find("secret-key-123"), std::string::npos);
    EXPECT_EQ(p.Err().find("secret-key-123"), std::string::npos);
    EXPECT_EQ(Log().find("secret-key-123"), std::string::npos);
  }

  std::string home_;
};

TEST_F(Session, RoadOfOneRunEndedBySigterm) {
  if (UnderWine()) GTEST_SKIP() << "wine cannot deliver SIGTERM as a console event; it ends a wine process at once";
  Service service(home_);
  WriteConfig(service.Base());
  auto bridge = Launch();
  // A heartbeat proves that the session exists, so the signal below meets a session that has to be
  // deleted.
  ASSERT_TRUE(bridge->WaitForOutput("Heartbeat sent succesfully ... 200 OK ")) << bridge->Out() << Log();
  bridge->Signal(SIGTERM);
  EXPECT_EQ(bridge->Wait(), 0);
  // The duration line with its newline is 30 characters; the two after it pin how the next output
  // begins.
  EXPECT_EQ(bridge->Out().substr(0, 32), "Duration Cypressbridge:  6m0s\nSe");
  EXPECT_NE(bridge->Out().find("\rTerminating cypress bridge.\n"), std::string::npos) << bridge->Out();
  EXPECT_TRUE(bridge->Out().ends_with("\rTerminated cypress bridge.\n")) << bridge->Out();

  auto posts = service.Events("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/api/v1/connect/cypress");
  auto body = nlohmann::ordered_json::parse(posts[0].body);
  EXPECT_EQ(body["projectId"], kProject);
  EXPECT_EQ(body["cdpPort"], kCdpPort);
  // The proxy port was drawn inside kChromeLaunch and has no name here, so it is taken from the
  // body: a proxyPort of 23456 demands localhost:23456 in browserArgs.
  EXPECT_EQ(body["browserArgs"], "--proxy-server=http://localhost:" + std::to_string(int(body["proxyPort"])) +
                                     " --remote-debugging-port=" + std::to_string(kCdpPort));
  EXPECT_GE(body["proxyPort"], 10000);
  EXPECT_LE(body["proxyPort"], 59999);
  EXPECT_EQ(posts[0].Header("Corvane.api-Token"), "secret-key-123");
  // Count is used because Header returns an empty string both for a missing header and for an
  // empty one.
  EXPECT_EQ(posts[0].Count("Corvane.user"), 0);
  EXPECT_EQ(posts[0].Count("Content-Type"), 1);

  std::vector<Event> gets;
  for (auto& e : service.Events("GET")) {
    if (e.path.find("/heartbeat/") != std::string::npos) gets.push_back(e);
  }
  // How many heartbeats were sent depends on timing, so one is enough and the first is examined.
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets[0].path, "/api/v1/heartbeat/cypress/session-1");
  EXPECT_EQ(gets[0].Count("Content-Type"), 1);
  auto deletes = service.Events("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, "/api/v1/connect/cypress/session-1");
  EXPECT_EQ(deletes[0].Count("Content-Type"), 1);
  EXPECT_EQ(deletes[0].Header("Corvane.api-Token"), "secret-key-123");

  std::string log = Log();
  for (const char* line :
       {"client: cypresslogic: Response type is 200 OK\n", "client: cypresslogic: New Cypress Session is session-1\n",
        "client: cypresslogic: Terminating cypress session\n",
        "client: cypresslogic: Terminated cypressSession: HTTP/1.1 200 OK\n",
        "client: cypresslogic: Session finished\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  ExpectNoSecret(*bridge);
}

TEST_F(Session, CreationFailuresEndTheRun) {
  // The flags shape the service's reply; fatal is the log text expected for it, without stamp and
  // newline. A 201 fails just like a 500, and so does a reply whose JSON holds nothing but an id.
  struct Case {
    std::vector<std::string> flags;
    std::string fatal;
  } cases[] = {
      {{"-create-status", "201", "-create-body", "quota"},
       "corvane cypressbridge has crashed: client: cypresslogic: Unable to create Cypress session at corvane2: quota"},
      {{"-create-status", "500", "-create-body", "boom"},
       "corvane cypressbridge has crashed: client: cypresslogic: Unable to create Cypress session at corvane2: boom"},
      {{"-create-status", "500", "-create-body", "boom\n2026/12/17 05:00:00 FORGED LINE"},
       "corvane cypressbridge has crashed: client: cypresslogic: Unable to create Cypress session at corvane2: "
       "boom\\n2026/12/17 05:00:00 FORGED LINE"},
      {{"-create-body", "{\"id\":\"x\"}"},
       "corvane cypressbridge has crashed: client: cypresslogic: Unable to create Cypress session at corvane2: "
       "{\"id\":\"x\"}"},
  };
  for (const auto& c : cases) {
    Service service(home_, c.flags);
    WriteConfig(service.Base());
    Outcome o = RunBridge(kChromeLaunch, Env());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Duration Cypressbridge:  6m0s\n");
    // The added newline demands that the message ends there. It also keeps the plain "boom" case
    // apart from the one where escaped text follows on the same line.
    EXPECT_NE(Log().find(c.fatal + "\n"), std::string::npos) << Log();
    // A real line break from the reply would let its text pass for a log entry with a stamp of its
    // own.
    EXPECT_EQ(Log().find("\n2026/12/17 05:00:00 FORGED"), std::string::npos) << Log();
    EXPECT_TRUE(service.Events("GET").empty());
  }
  // Nothing is expected to listen on port 1, so the connection itself fails. That message says
  // "corvane:", while a bad reply gives "corvane2:".
  WriteConfig("http://127.0.0.1:1/api/v1");
  Outcome refused = RunBridge(kChromeLaunch, Env());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(Log().find("corvane cypressbridge has crashed: client: cypresslogic: Unable to create Cypress session "
                       "at corvane: "),
            std::string::npos)
      << Log();
}

TEST_F(Session, HeartbeatShowsEveryStatusAndGoesOn) {
  Service service(home_, {"-heartbeat-status", "404"});
  WriteConfig(service.Base(), "corvane-user: me@example.com\n");
  auto bridge = Launch();
  ASSERT_TRUE(bridge->WaitForOutput("Heartbeat sent succesfully ... 404 Not Found ")) << bridge->Out();
  // Two equal signals sent this close may be merged into one by the kernel. Either way there must
  // be one termination message and one DELETE.
  bridge->Signal(SIGINT);
  bridge->Signal(SIGINT);
  EXPECT_EQ(bridge->Wait(), 0);
  const std::string& out = bridge->Out();
  size_t first = out.find("\rTerminating cypress bridge.\n");
  // Must be an ASSERT: with npos, first + 1 would wrap to 0 and the next search would start from
  // the beginning.
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.find("\rTerminating cypress bridge.\n", first + 1), std::string::npos);
  EXPECT_EQ(service.Events("DELETE").size(), 1u);
  auto posts = service.Events("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("Corvane.user"), "me@example.com");
  ExpectNoSecret(*bridge);
}

TEST_F(Session, SignalDuringStalledCreationEndsWithinTheBound) {
  Service service(home_, {"-create-delay", "120s"});
  WriteConfig(service.Base());
  auto bridge = Launch();
  // Waits up to about 10 s for the request to be noted, which happens while its reply is still
  // held back.
  for (int i = 0; i < 100 && service.Events("POST").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(service.Events("POST").size(), 1u);
  auto before = std::chrono::steady_clock::now();
  bridge->Signal(EndSignal());
  EXPECT_EQ(bridge->Wait(60), 0);
  // Tighter than the 60 s of Wait, and both lie far below the 120 s delay, so the end cannot come
  // from the late reply.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(50));
  // No reply means no session id, so there is nothing to delete and the log shows <nil> as the
  // response.
  EXPECT_TRUE(service.Events("DELETE").empty());
  EXPECT_NE(Log().find("client: cypresslogic: Terminated cypressSession: <nil>\n"), std::string::npos) << Log();
}

TEST_F(Session, StalledDeleteIsGivenUpOnWithinItsBound) {
  Service service(home_, {"-delete-delay", "120s"});
  WriteConfig(service.Base());
  auto bridge = Launch();
  ASSERT_TRUE(bridge->WaitForOutput("Sending Heartbeat")) << Log();
  bridge->Signal(EndSignal());
  EXPECT_EQ(bridge->Wait(60), 0);
  // One request: a DELETE that gets no answer is not sent again.
  EXPECT_EQ(service.Events("DELETE").size(), 1u);
  EXPECT_NE(Log().find("client: cypresslogic: Terminated cypressSession: <nil>\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("(let's ignore that for once)\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("client: cypresslogic: Session finished\n"), std::string::npos) << Log();
}

TEST_F(Session, StatisticsLineOnlyAfterTheFirstSecond) {
  if (UnderWine()) GTEST_SKIP() << "Windows has no SIGUSR2: the statistics are not offered there";
  // Creation stalls a little, so that the first signal surely falls in the first second.
  Service service(home_, {"-create-delay", "3s"});
  WriteConfig(service.Base());
  auto bridge = Launch();
  // Polls in 5 ms steps because the signal has to go out within the first second.
  for (int i = 0; i < 200 && service.Events("POST").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The statistics thread starts with the client, before creation; a signal in its first
  // second has no effect at all.
  bridge->Signal(SIGUSR2);
  // After 1.5 s the first second is over, and the first signal has had ample time to show up in
  // the log if it had counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Log().find("recieved SIGUSR2"), std::string::npos);
  bridge->Signal(SIGUSR2);
  for (int i = 0; i < 50 && Log().find("recieved SIGUSR2") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(bridge->WaitForOutput("Sending Heartbeat"));
  bridge->Signal(EndSignal());
  EXPECT_EQ(bridge->Wait(), 0);
  std::string log = Log();
  size_t at = log.find("recieved SIGUSR2, go-routines: ");
  ASSERT_NE(at, std::string::npos) << log;
  // A single entry shows that the early signal was dropped, not kept for later.
  EXPECT_EQ(log.find("recieved SIGUSR2", at + 1), std::string::npos);
  EXPECT_NE(log.find(", go-memory-usage: ", at), std::string::npos);
}

}  // namespace
}  // namespace bridge_test

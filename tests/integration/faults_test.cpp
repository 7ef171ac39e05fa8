// Faults under a Cypress-like load (tests/support/cypress_load.h): what fails is what the fault
// touches, it fails cleanly, and whatever survives goes on with every byte intact.
#include <sys/socket.h>

#include <memory>

#include "tests/support/cypress_load.h"
#include "tunnel_fixture.h"

namespace bridge_test {
namespace {

using namespace std::chrono_literals;
using cypressload::Stream;

class UnderLoad : public TunnelFixture {
 protected:
  // Starts the double with flags, the bridge and the load: commands at commandsPerSecond (0:
  // back to back), page loads pausing pagePause on kept connections (0: back to back).
  void Start(std::vector<std::string> flags, int commandsPerSecond = 30, std::chrono::milliseconds pagePause = 200ms,
             int keptAlive = 2) {
    browser_ = std::make_unique<cypressload::Browser>(tally_, 10);
    cypressProxy_ = std::make_unique<cypressload::CypressProxy>(tally_);
    flags.insert(flags.end(), {"-cdp-target", "127.0.0.1:" + std::to_string(browser_->Port())});
    service_ = std::make_unique<Service>(home_, flags);
    WriteConfig(*service_);
    bridge_ = std::make_unique<Process>(BridgeCommand(ChromeLaunch(cypressProxy_->Port())), Env());
    ASSERT_TRUE(service_->WaitForNotes("proxy-listening")) << Log();
    ASSERT_TRUE(LogHas("client: cypresslogic: Proxy-CDP: 127.0.0.1:")) << Log();
    cdp_ = std::make_unique<cypressload::CdpSession>(tally_, cdpPort_, commandsPerSecond);
    pages_ = std::make_unique<cypressload::PageLoads>(tally_, SatellitePort(*service_), 1000ms, keptAlive, pagePause);
  }
  void StopLoad() {
    if (cdp_) cdp_->Stop();
    if (pages_) pages_->Stop();
  }
  void TearDown() override {
    StopLoad();
    TunnelFixture::TearDown();
  }

  // Waits until the stream has completed n more exchanges than it had.
  static bool Progress(const Stream& s, uint64_t n, std::chrono::seconds limit = 60s) {
    const uint64_t from = s.done;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (s.done >= from + n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The bridge ends on the signal and deletes the session.
  void EndTheRun() {
    StopLoad();
    bridge_->Signal(EndSignal());
    EXPECT_EQ(bridge_->Wait(30), 0) << Log();
    EXPECT_EQ(service_->Events("DELETE").size(), 1u);
    EXPECT_EQ(tally_.Corrupted(), 0u) << tally_.FirstCorruption();
  }

  // The service drops one tunnel's WebSocket: that tunnel's connections end and its end is
  // logged once; the other tunnel's traffic goes on untouched.
  void DropOneTunnel(const std::string& endpoint) {
    Start({"-close-after", "3s", "-fault-endpoint", endpoint});
    const bool proxyDropped = endpoint == "proxytunnel";
    Stream& survivor = proxyDropped ? tally_.cdp : tally_.pages;
    Stream& victim = proxyDropped ? tally_.pages : tally_.cdp;
    ASSERT_TRUE(service_->WaitForNotes("tunnel-dropped")) << Log();
    EXPECT_TRUE(Progress(survivor, proxyDropped ? 60 : 10)) << tally_.Summary();
    if (!proxyDropped) {
      EXPECT_TRUE(Progress(tally_.pages, 3)) << tally_.Summary();
    }
    // The dropped tunnel's connections ended and nothing new gets through it.
    EXPECT_GT(victim.ended, 0u) << tally_.Summary();
    EXPECT_FALSE(Progress(victim, 1, 3s)) << tally_.Summary();
    if (proxyDropped) {
      for (int i = 0; i < 200 && cypressProxy_->Open() > 0; ++i) std::this_thread::sleep_for(50ms);
      EXPECT_EQ(cypressProxy_->Open(), 0u) << "the bridge kept connections to Cypress's proxy";
    }
    EXPECT_EQ(survivor.ended, 0u) << tally_.Summary();
    EXPECT_EQ(LogCount(" client: cypresslogic: EOF\n"), 1u) << Log();
    EndTheRun();
  }

  cypressload::Tally tally_;
  std::unique_ptr<cypressload::Browser> browser_;
  std::unique_ptr<cypressload::CypressProxy> cypressProxy_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Process> bridge_;
  std::unique_ptr<cypressload::CdpSession> cdp_;
  std::unique_ptr<cypressload::PageLoads> pages_;
};

TEST_F(UnderLoad, TheServiceDropsTheProxyTunnel) { DropOneTunnel("proxytunnel"); }

TEST_F(UnderLoad, TheServiceDropsTheCdpTunnel) { DropOneTunnel("cdptunnel"); }

// Cypress's proxy goes away and comes back: page loads meanwhile fail cleanly, later ones
// work, and the CDP session never notices.
TEST_F(UnderLoad, CypressProxyRestarts) {
  Start({});
  ASSERT_TRUE(Progress(tally_.pages, 3)) << tally_.Summary();
  cypressProxy_->Stop();
  const uint64_t endedBefore = tally_.pages.ended;
  for (int i = 0; i < 300 && tally_.pages.ended < endedBefore + 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(tally_.pages.ended, endedBefore + 3) << tally_.Summary();
  EXPECT_TRUE(LogHas("Remote failed (")) << Log();
  ASSERT_TRUE(cypressProxy_->Restart());
  EXPECT_TRUE(Progress(tally_.pages, 10)) << tally_.Summary();
  EXPECT_TRUE(Progress(tally_.cdp, 30)) << tally_.Summary();
  EXPECT_EQ(tally_.cdp.ended, 0u) << tally_.Summary();
  EndTheRun();
}

// A connection that resets in the middle of a transfer, on either tunnel: only its own channel
// ends.
TEST_F(UnderLoad, ALocalClientResetMidTransferEndsOnlyItsChannel) {
  Start({});
  ASSERT_TRUE(Progress(tally_.pages, 3)) << tally_.Summary();
  auto reset = [](int fd) {
    linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
  };
  for (int round = 0; round < 5; ++round) {
    // Cypress's side: half of a large command, then a reset.
    int cdp = cypressload::Dial(cdpPort_);
    ASSERT_GE(cdp, 0);
    // A session whose first command is large.
    uint32_t salt = 1;
    while (cypressload::CommandSize(salt, 0) < 30000) ++salt;
    ASSERT_TRUE(cypressload::SendMessage(cdp, cypressload::kHello, salt, 0, salt));
    char head[9] = {};
    const uint32_t len = static_cast<uint32_t>(cypressload::CommandSize(salt, 0));
    std::memcpy(head, &len, 4);
    head[8] = cypressload::kCommand;
    ASSERT_TRUE(cypressload::WriteAll(cdp, head, sizeof head));
    ASSERT_TRUE(cypressload::SendMade(cdp, len / 2, cypressload::MessageSeed(salt, cypressload::kCommand, 0)));
    // The remote browser's side: a page of 1 MiB read for its first bytes, then a reset.
    int page = cypressload::Dial(SatellitePort(*service_));
    ASSERT_GE(page, 0);
    const std::string get = "GET /d/1048576/42 HTTP/1.1\r\nHost: cypress.test\r\n\r\n";
    ASSERT_TRUE(cypressload::WriteAll(page, get.data(), get.size()));
    char first[1024];
    ASSERT_TRUE(cypressload::ReadFull(page, first, sizeof first));
    std::this_thread::sleep_for(100ms);
    reset(cdp);
    reset(page);
  }
  EXPECT_TRUE(Progress(tally_.pages, 10)) << tally_.Summary();
  EXPECT_TRUE(Progress(tally_.cdp, 60)) << tally_.Summary();
  EXPECT_TRUE(Progress(tally_.screencast, 20)) << tally_.Summary();
  EXPECT_EQ(tally_.cdp.ended, 0u) << tally_.Summary();
  EXPECT_EQ(tally_.pages.ended, 0u) << tally_.Summary();
  // The browser saw the cut commands end: none of them reached it whole.
  EXPECT_EQ(tally_.cdp.corrupt, 0u) << tally_.FirstCorruption();
  EndTheRun();
}

// Heartbeats answered with 500 for a while: each answer is shown, and the session and its
// traffic go on.
TEST_F(UnderLoad, HeartbeatFailuresLeaveTheSessionRunning) {
  Start({"-heartbeat-failures", "2"});
  // The first heartbeat goes at once, the others 10 s apart: the third is answered 200.
  ASSERT_TRUE(bridge_->WaitForOutput("Heartbeat sent succesfully ... 200 OK ", 40)) << bridge_->Out();
  const std::string out = bridge_->Out();
  const std::string failed = "Heartbeat sent succesfully ... 500 Internal Server Error ";
  const size_t first = out.find(failed);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(failed, first + 1), std::string::npos) << out;
  EXPECT_TRUE(service_->Events("DELETE").empty());
  EXPECT_TRUE(Progress(tally_.cdp, 30)) << tally_.Summary();
  EXPECT_TRUE(Progress(tally_.pages, 3)) << tally_.Summary();
  EXPECT_GT(tally_.screencast.done, 150u) << tally_.Summary();
  EXPECT_EQ(tally_.cdp.ended + tally_.pages.ended, 0u) << tally_.Summary();
  EndTheRun();
}

// The signal while both tunnels carry all they can: the session is deleted and the bridge
// exits 0; what was cut was cut cleanly.
TEST_F(UnderLoad, SignalWhileBothTunnelsRunFlatOut) {
  Start({}, 0, 0ms, 4);
  ASSERT_TRUE(Progress(tally_.pages, 10)) << tally_.Summary();
  ASSERT_TRUE(Progress(tally_.cdp, 200)) << tally_.Summary();
  bridge_->Signal(EndSignal());
  EXPECT_EQ(bridge_->Wait(30), 0) << Log();
  EXPECT_EQ(service_->Events("DELETE").size(), 1u);
  StopLoad();
  EXPECT_EQ(tally_.Corrupted(), 0u) << tally_.FirstCorruption();
}

}  // namespace
}  // namespace bridge_test

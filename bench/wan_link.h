// An emulated long network path between two network namespaces: each has a TUN device, and
// relay threads of this process, one per direction, carry every packet from one to the other
// after a fixed one-way delay, dropping a given share at random. No bandwidth limit; delivery is
// FIFO per direction. A packet written to a TUN device is taken through the receiving network
// stack right there, so each direction's thread also does that work, as a host's CPU would.
//
// The service double listens on its loopback only, so the service namespace's programs are
// reached there: the relay rewrites the service address to 127.0.0.1 on the way in and back on
// the way out (the service namespace routes its loopback to the link, route_localnet). No hop
// of user space is added to any path.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wanlink {

inline const char* kClientAddress = "10.77.0.1";
inline const char* kServiceAddress = "10.77.0.2";

struct Options {
  int delayMs = 25;          // one way
  double loss = 0;           // share of packets dropped, each direction, 0..1
  uint64_t seed = 1;         // of the loss draw
  int queuePackets = 16384;  // per direction; beyond it a packet is dropped as by a full router
};

struct Counters {
  uint64_t forwarded = 0, lost = 0, overflowed = 0;
  double relayCpu = 0;    // CPU seconds of the relay thread
  double maxLateUs = 0;   // the latest delivery after its due time, since the last Read
  uint64_t lateMs = 0;    // deliveries a millisecond or more after their due time
  uint64_t late10Ms = 0;  // ten milliseconds or more
  uint64_t wakeups = 0;   // of the relay thread
  bool realtime = false;  // the relay thread runs SCHED_FIFO
};

// One packet as the relay saw it, for the tracing of a start-up.
struct TraceRecord {
  int64_t ns;           // arrival, steady clock
  bool towardsService;  // direction
  uint8_t flags;        // TCP flags
  uint16_t clientPort;  // the client namespace's port of the connection
  uint16_t servicePort;
  uint32_t payload;  // TCP payload bytes
  bool lost;
  std::string head;  // the first payload bytes, printable ones only
};

class Link {
 public:
  // Why the link could not be set up; empty when it runs.
  std::string problem;

  explicit Link(Options options);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const std::string& ClientName() const { return names_[0]; }
  const std::string& ServiceName() const { return names_[1]; }
  int ClientNs() const { return nsFds_[0]; }
  int ServiceNs() const { return nsFds_[1]; }

  void SetLoss(double share) { lossPpm_.store(static_cast<uint32_t>(share * 1e6)); }
  Counters Read();
  void Trace(bool on);
  std::vector<TraceRecord> TakeTrace();

 private:
  // One direction: from tuns_[from] to the other device.
  struct Direction {
    std::atomic<uint64_t> forwarded{0}, lost{0}, overflowed{0}, maxLateNs{0}, lateMs{0}, late10Ms{0}, wakeups{0};
    std::thread thread;
    pthread_t handle{};
  };
  void Run(int from);

  Options options_;
  std::string names_[2];
  int nsFds_[2] = {-1, -1};
  int tuns_[2] = {-1, -1};
  int stopFd_ = -1;
  std::atomic<uint32_t> lossPpm_{0};
  std::atomic<bool> tracing_{false}, realtime_{true};
  mutable std::mutex traceMu_;
  std::vector<TraceRecord> trace_;
  Direction directions_[2];
};

// Switches the calling thread into the network namespace nsFd, and back when it goes.
class InNamespace {
 public:
  explicit InNamespace(int nsFd);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

 private:
  int back_ = -1;
};

// Removes the namespaces of this process at exit and on SIGINT, SIGTERM, SIGHUP (and crashes),
// and those that earlier runs, now dead, left behind. On a signal, first runs first (which must
// be async-signal-safe) while the link still works, to end the programs that use it.
void InstallCleanup(void (*first)() = nullptr);

}  // namespace wanlink

/*
 * Builds two network namespaces, each with a TUN device, and shuttles IP packets between them with
 * a delay and random loss. The Link constructor goes step by step and starts its two threads in
 * Run only once everything stands; a step that fails leaves its reason in problem and no thread
 * running. Each thread keeps its own ring of waiting packets and meets the callers through
 * atomics, the trace under traceMu_ and an eventfd that stops both. The namespace paths also sit
 * in plain globals, where a signal handler or the exit hook can reach them.
 */
#include "bench/wan_link.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace wanlink {
namespace {

const char* kDevice = "cbw0";
constexpr size_t kSlotBytes = 2048;  // a packet of the 1500-byte MTU, with room to spare

// ---- Namespace names, removed at exit and on signals.

char gPaths[2][96];
// Entries below this count are complete paths. The type allows a signal handler to read it between
// any two steps of ordinary code.
volatile sig_atomic_t gPathCount = 0;

// What `ip netns delete` does: async-signal-safe.
void RemoveRegistered() {
  // An entry in /run/netns is a file with the namespace mounted on it, so the mount goes first and
  // the file after. MNT_DETACH succeeds even while something still uses the mount.
  for (int i = 0; i < gPathCount; ++i) {
    ::umount2(gPaths[i], MNT_DETACH);
    ::unlink(gPaths[i]);
  }
  // Makes a repeated call do nothing: the Link destructor, the exit hook and a signal can each
  // come here.
  gPathCount = 0;
}

void (*gFirst)() = nullptr;

// The callback comes first, while the namespaces still have their names. With the default action
// restored, the raised signal then ends the process, so its parent sees the true cause of death.
void OnSignal(int sig) {
  if (gFirst) gFirst();
  RemoveRegistered();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// There is room for the two names of one Link; a further one is ignored. The count rises only
// after the path is written, so a signal in between finds no half-made entry.
void Register(const std::string& name) {
  if (gPathCount >= 2) return;
  std::snprintf(gPaths[gPathCount], sizeof gPaths[0], "/run/netns/%s", name.c_str());
  gPathCount = gPathCount + 1;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

bool WriteSysctl(const std::string& path, const char* value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, value, std::strlen(value)) == static_cast<ssize_t>(std::strlen(value));
  ::close(fd);
  return ok;
}

int64_t NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// These four read and write network byte order, one byte at a time, so p needs no alignment. Put16
// of 0x0a4d stores 0x0a, then 0x4d.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// A ones' complement checksum after a 32-bit word of what it covers changed (RFC 1624).
uint16_t Adjusted(uint16_t sum, uint32_t from, uint32_t to) {
  // Works on the complement: adds the complemented old halves and the new halves, folds the
  // carries back in and complements again. Sum 0x1234 with 0x0a4d0002 becoming 0x7f000001 gives
  // 0x3627b, folded 0x627e, result 0x9d81.
  uint32_t s = static_cast<uint16_t>(~sum);
  s += static_cast<uint16_t>(~(from >> 16)) + static_cast<uint16_t>(~from & 0xffff);
  s += (to >> 16) + (to & 0xffff);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// The service's address as the client namespace sees it, and as its own programs listen.
const uint32_t kServiceIp = 0x0a4d0002;  // 10.77.0.2
const uint32_t kLoopbackIp = 0x7f000001;

// Changes the packet in place, and only if the address on the relevant side is the expected one;
// other packets pass untouched. Since the IP, TCP and UDP checksums are adjusted rather than
// recomputed, the payload is never read. kServiceIp must stay the same address as kServiceAddress
// in the header.
void Rewrite(uint8_t* p, size_t n, bool towardsService) {
  if (n < 20 || (p[0] >> 4) != 4) return;
  const size_t ihl = (p[0] & 15u) * 4;
  if (ihl < 20 || n < ihl) return;
  const size_t at = towardsService ? 16 : 12;  // destination, or source
  const uint32_t from = towardsService ? kServiceIp : kLoopbackIp;
  const uint32_t to = towardsService ? kLoopbackIp : kServiceIp;
  if (Get32(p + at) != from) return;
  Put32(p + at, to);
  Put16(p + 10, Adjusted(Get16(p + 10), from, to));
  if ((Get16(p + 6) & 0x1fff) != 0) return;  // a later fragment: no transport header
  // TCP's and UDP's checksums cover the addresses too.
  if (p[9] == IPPROTO_TCP && n >= ihl + 18) {
    Put16(p + ihl + 16, Adjusted(Get16(p + ihl + 16), from, to));
  } else if (p[9] == IPPROTO_UDP && n >= ihl + 8 && Get16(p + ihl + 6) != 0) {
    // A UDP checksum of 0 means that the sender made none, so such a packet is left alone above,
    // and a computed 0 is sent as 0xffff, its equal in ones' complement.
    uint16_t sum = Adjusted(Get16(p + ihl + 6), from, to);
    Put16(p + ihl + 6, sum == 0 ? 0xffff : sum);
  }
}

// Fills r from a TCP packet; false means that the packet is not one, or is too short, and r is not
// to be used.
bool Describe(const uint8_t* p, size_t n, bool towardsService, bool lost, int64_t ns, TraceRecord& r) {
  if (n < 20 || (p[0] >> 4) != 4 || p[9] != IPPROTO_TCP) return false;
  const size_t ihl = (p[0] & 15u) * 4;
  if (n < ihl + 20) return false;
  const uint8_t* t = p + ihl;
  // The IP header's own length, bounded by the bytes read. With a total of 60, an IP header of 20
  // and a TCP header of 20, the payload is 20; a bare acknowledgement gives 0.
  const size_t total = std::min<size_t>(Get16(p + 2), n);
  const size_t doff = (t[12] >> 4) * 4u;
  r.ns = ns;
  r.towardsService = towardsService;
  r.flags = t[13];
  r.clientPort = towardsService ? Get16(t) : Get16(t + 2);
  r.servicePort = towardsService ? Get16(t + 2) : Get16(t);
  r.payload = total > ihl + doff ? static_cast<uint32_t>(total - ihl - doff) : 0;
  r.lost = lost;
  r.head.clear();
  for (size_t i = ihl + doff; i < total && r.head.size() < 24; ++i) {
    r.head += (p[i] >= 0x20 && p[i] < 0x7f) ? static_cast<char>(p[i]) : '.';
  }
  return true;
}

}  // namespace

InNamespace::InNamespace(int nsFd) {
  // Opened before the switch, while it still names the old namespace. The path is the thread's,
  // since setns moves just the calling thread.
  back_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (::setns(nsFd, CLONE_NEWNET) != 0) std::perror("setns");
}

InNamespace::~InNamespace() {
  if (back_ >= 0) {
    ::setns(back_, CLONE_NEWNET);
    ::close(back_);
  }
}

// The callback is stored before any handler is installed, so no signal can find it unset.
void InstallCleanup(void (*first)()) {
  gFirst = first;
  std::atexit(RemoveRegistered);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS}) ::signal(sig, OnSignal);
  // Namespaces of runs that died by SIGKILL: their process is gone.
  if (DIR* d = ::opendir("/run/netns")) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (!name.starts_with("cbw-")) continue;
      // The pid follows the last dash: "cbw-client-1234" gives 1234. Text that is no number gives
      // 0, which the next test skips. Only ESRCH proves the process gone; EPERM would mean that it
      // runs under another user.
      const pid_t pid = std::atoi(name.c_str() + name.rfind('-') + 1);
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
        const std::string path = "/run/netns/" + name;
        ::umount2(path.c_str(), MNT_DETACH);
        ::unlink(path.c_str());
      }
    }
    ::closedir(d);
  }
}

// Each failure returns early rather than throwing, so the destructor still runs and undoes what
// was made: unopened descriptors are -1 and unstarted threads are not joinable.
Link::Link(Options options) : options_(options) {
  SetLoss(options.loss);
  const std::string pid = std::to_string(::getpid());
  names_[0] = "cbw-client-" + pid;
  names_[1] = "cbw-service-" + pid;
  const char* addresses[2] = {kClientAddress, kServiceAddress};
  for (int i = 0; i < 2; ++i) {
    if (!Shell("ip netns add " + names_[i])) {
      problem = "ip netns add " + names_[i] + " failed";
      return;
    }
    Register(names_[i]);
    nsFds_[i] = ::open(("/run/netns/" + names_[i]).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFds_[i] < 0) {
      problem = "cannot open the namespace " + names_[i];
      return;
    }
    {
      // The device and the /proc/sys/net entries belong to the namespace the thread is in, hence
      // this scope. The TUN descriptor keeps working after the thread has gone back.
      InNamespace in(nsFds_[i]);
      tuns_[i] = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ifreq ifr{};
      // Without IFF_NO_PI each packet would carry a four-byte prefix, and Rewrite and Describe
      // expect the IP header at byte 0.
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, kDevice, IFNAMSIZ - 1);
      if (tuns_[i] < 0 || ::ioctl(tuns_[i], TUNSETIFF, &ifr) != 0) {
        problem = std::string("cannot make a TUN device: ") + std::strerror(errno);
        return;
      }
      // No IPv6 chatter on the link; the service side answers from its loopback (see above).
      const std::string conf = std::string("/proc/sys/net/ipv6/conf/") + kDevice + "/disable_ipv6";
      // This directory exists only once TUNSETIFF has made the device.
      bool ok = WriteSysctl(conf, "1");
      if (i == 1) {
        ok = ok && WriteSysctl("/proc/sys/net/ipv4/conf/all/route_localnet", "1") &&
             WriteSysctl(std::string("/proc/sys/net/ipv4/conf/") + kDevice + "/route_localnet", "1");
      }
      if (!ok) {
        problem = "cannot set the link's sysctls in " + names_[i];
        return;
      }
    }
    const std::string ip = "ip -n " + names_[i] + " ";
    if (!Shell(ip + "link set lo up && " + ip + "addr add " + addresses[i] + "/24 dev " + kDevice + " && " + ip +
               "link set " + kDevice + " mtu 1500 txqueuelen 10000 up")) {
      problem = "cannot configure the link in " + names_[i];
      return;
    }
  }
  // Nobody reads this eventfd, so a single write leaves it readable for both threads.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, because each thread uses both TUN descriptors and stopFd_.
  for (int d = 0; d < 2; ++d) {
    directions_[d].thread = std::thread([this, d] { Run(d); });
    directions_[d].handle = directions_[d].thread.native_handle();
  }
}

Link::~Link() {
  uint64_t one = 1;
  if (stopFd_ >= 0 && ::write(stopFd_, &one, sizeof one) < 0) std::perror("eventfd");
  for (auto& d : directions_) {
    if (d.thread.joinable()) d.thread.join();
  }
  // Closed only after the joins: a running relay would otherwise poll or write to a descriptor
  // number that may already be reused.
  for (int fd : {tuns_[0], tuns_[1], nsFds_[0], nsFds_[1], stopFd_}) {
    if (fd >= 0) ::close(fd);
  }
  RemoveRegistered();
}

// Sums both directions; the totals run from the start of the link, except maxLateUs, which is the
// larger of the two and is reset by each call. A second caller would therefore take maxima away
// from the first.
Counters Link::Read() {
  Counters c;
  c.realtime = realtime_.load();
  for (auto& d : directions_) {
    c.forwarded += d.forwarded.load();
    c.lost += d.lost.load();
    c.overflowed += d.overflowed.load();
    c.maxLateUs = std::max(c.maxLateUs, static_cast<double>(d.maxLateNs.exchange(0)) / 1e3);
    c.lateMs += d.lateMs.load();
    c.late10Ms += d.late10Ms.load();
    c.wakeups += d.wakeups.load();
    clockid_t clock;
    timespec ts{};
    if (d.thread.joinable() && ::pthread_getcpuclockid(d.handle, &clock) == 0 && ::clock_gettime(clock, &ts) == 0) {
      c.relayCpu += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
  }
  return c;
}

// Clearing happens before the flag goes up, so a new trace starts empty. A relay that saw the flag
// just before it went down may still add one record.
void Link::Trace(bool on) {
  std::lock_guard lock(traceMu_);
  if (on) trace_.clear();
  tracing_.store(on);
}

std::vector<TraceRecord> Link::TakeTrace() {
  std::lock_guard lock(traceMu_);
  return std::move(trace_);
}

// One pass waits for a packet, a due time or the stop signal, reads a batch into the ring, then
// delivers what is due. The delay is the same for every packet, so the ring is in due order and
// only its head needs a look.
void Link::Run(int from) {
  // The delay is the point: timers fire within a microsecond, not within the default 50.
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  // The link's timing should not depend on the machine's load (its two cores are shared with
  // the programs measured, and with others): the relay runs before ordinary threads. It sleeps
  // most of the time; the kernel's real-time throttling bounds it anyway.
  sched_param rt{};
  rt.sched_priority = 10;
  if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &rt) != 0) realtime_.store(false);
  struct Slot {
    int64_t due;
    uint32_t len;
    uint8_t data[kSlotBytes];
  };
  const size_t cap = static_cast<size_t>(std::max(16, options_.queuePackets));
  std::vector<Slot> ring(cap);
  size_t head = 0, count = 0;
  // Seeded per direction, so the two draw different sequences that repeat with the same seed.
  std::mt19937_64 draw(options_.seed + static_cast<uint64_t>(from));
  std::uniform_int_distribution<uint32_t> ppm(0, 999999);
  const int64_t delay = static_cast<int64_t>(options_.delayMs) * 1000000;
  const bool towardsService = from == 0;
  const int in = tuns_[from], out = tuns_[1 - from];
  Direction& stats = directions_[from];
  uint8_t scratch[kSlotBytes];
  uint64_t forwarded = 0, lost = 0, overflowed = 0, lateMs = 0, late10Ms = 0, wakeups = 0;

  pollfd fds[2] = {{in, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    timespec wait{};
    if (count > 0) {
      // An overdue packet gives 0, which makes ppoll look at the descriptors without sleeping.
      const int64_t left = std::max<int64_t>(0, ring[head].due - NowNs());
      wait.tv_sec = left / 1000000000;
      wait.tv_nsec = left % 1000000000;
    }
    if (::ppoll(fds, 2, count > 0 ? &wait : nullptr, nullptr) < 0 && errno != EINTR) break;
    // Packets still in the ring at this point are discarded.
    if (fds[1].revents) break;
    ++wakeups;
    // What has come, in a bounded batch so that the deliveries wait little.
    for (int batch = 0; (fds[0].revents & POLLIN) && batch < 64; ++batch) {
      const bool full = count == cap;
      // In a full ring this is the oldest waiting packet: head 3 and count 16 of 16 give slot 3
      // again. The read then goes to scratch, which still takes the packet off the device.
      Slot& slot = ring[(head + count) % cap];
      uint8_t* into = full ? scratch : slot.data;
      const ssize_t n = ::read(in, into, kSlotBytes);
      if (n <= 0) break;
      const int64_t now = NowNs();
      const uint32_t loss = lossPpm_.load(std::memory_order_relaxed);
      // A share of 0.25 is stored as 250000, so draws 0 to 249999 lose the packet. A full ring or
      // zero loss consumes no draw.
      const bool drop = full || (loss > 0 && ppm(draw) < loss);
      if (tracing_.load(std::memory_order_relaxed)) {
        TraceRecord r;
        if (Describe(into, static_cast<size_t>(n), towardsService, drop, now, r)) {
          std::lock_guard lock(traceMu_);
          trace_.push_back(std::move(r));
        }
      }
      if (full) {
        ++overflowed;
        continue;
      }
      // The slot is not counted, so the next packet overwrites it.
      if (drop) {
        ++lost;
        continue;
      }
      Rewrite(slot.data, static_cast<size_t>(n), towardsService);
      slot.due = now + delay;
      slot.len = static_cast<uint32_t>(n);
      ++count;
    }
    // Taken once, so packets falling due during the deliveries wait for the next pass and reading
    // gets its turn. It also keeps late from being negative below.
    const int64_t now = NowNs();
    while (count > 0 && ring[head].due <= now) {
      const Slot& slot = ring[head];
      // A packet waits past its due time behind the deliveries before it: each takes the
      // receiving stack's work (and an acknowledgement's, the sender's next burst) with it.
      const int64_t late = NowNs() - slot.due;
      if (::write(out, slot.data, slot.len) > 0) ++forwarded;
      if (static_cast<uint64_t>(late) > stats.maxLateNs.load(std::memory_order_relaxed)) {
        stats.maxLateNs.store(static_cast<uint64_t>(late), std::memory_order_relaxed);
      }
      if (late >= 1000000) ++lateMs;
      if (late >= 10000000) ++late10Ms;
      head = (head + 1) % cap;
      --count;
    }
    // This thread is the only writer of these totals, so plain stores of its local counts suffice.
    stats.forwarded.store(forwarded, std::memory_order_relaxed);
    stats.lost.store(lost, std::memory_order_relaxed);
    stats.overflowed.store(overflowed, std::memory_order_relaxed);
    stats.lateMs.store(lateMs, std::memory_order_relaxed);
    stats.late10Ms.store(late10Ms, std::memory_order_relaxed);
    stats.wakeups.store(wakeups, std::memory_order_relaxed);
  }
}

}  // namespace wanlink

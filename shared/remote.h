// A local and a remote address, as the tunnels name them in their log prefixes.
#pragma once

#include <string>

namespace shared {

struct Remote {
  std::string LocalHost;
  std::string LocalPort;
  std::string RemoteHost;
  std::string RemotePort;
  bool Reverse = false;

  std::string Local() const { return LocalHost + ":" + LocalPort; }
  // The remote end, host:port (a member cannot share the record's name).
  std::string RemoteEnd() const { return RemoteHost + ":" + RemotePort; }
  // "127.0.0.1:9222=>:", with "R:" in front of a reverse mapping.
  std::string String() const { return (Reverse ? "R:" : "") + Local() + "=>" + RemoteEnd(); }
};

}  // namespace shared

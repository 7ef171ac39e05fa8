// The records the front end fills for the session client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gotext.h"

namespace shared {

using base::Nanos;

struct BrowserCapabilities {
  std::string BrowserType;  // "CHROME", "FIREFOX" or "EDGE"
  std::string BrowserVersion;
  std::string Platform;
};

struct CypressConfig {
  std::string ProjectId;
  BrowserCapabilities Browser;
  std::string SlotId;
  std::string BrowserCLIArgs;
  int64_t CDPPort = 0;
  int64_t SatelliteProxyPort = 0;
  int64_t LocalProxyPort = 0;
  int64_t MarionettePort = 0;
  int64_t FoxdriverPort = 0;
};

struct ClientConfig {
  std::string Fingerprint;
  std::string Auth;
  std::string CorvaneUser;
  std::string CorvaneApikey;
  bool Verbose = false;
  std::string Server;
  std::string Proxy;
  // Canonical names. One list is shared by every copy of the record.
  std::shared_ptr<base::HeaderList> Headers;
};

// How every tunnel logs in to the service's SSH server.
struct SshSettings {
  std::string user;
  std::string password;
  std::string clientVersion;  // the identification string, "SSH-corvane-v0.1-client"
  // Decides on the server's host key (its wire blob) once its signature has been checked.
  std::function<base::Result<void>(const std::string& hostname, const std::string& remote, std::string_view keyBlob)>
      hostKeyCallback;
};

}  // namespace shared

// The bridge run: checks the launch, translates it and hands it to the session client.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/gotext.h"
#include "base/writer.h"
#include "browser_args.h"
#include "shared/client.h"

namespace bridge {

// What start-up hands to the bridge run, in the order the run's call names them. Filled with
// designated initializers, so that none of the adjacent texts can take another's place; the
// settings without a default must be named (the compiler warns otherwise).
struct Settings {
  std::string serverBase;
  std::string user = {};
  std::string apikey;
  std::string projectId;
  shared::BrowserCapabilities browser;
  std::string browserArgs;
  std::shared_ptr<base::Writer> logwriter = nullptr;  // the log file
  bool verbose = false;
  base::Nanos sessionTimeout = 0;
  std::string upstreamproxy = {};
  CypressVersion cypressVersion;
};

// What the run prepared for the session client.
struct PreparedRun {
  shared::ClientConfig config;
  shared::CypressConfig cypressConfig;
};

// Everything the run does before the session client exists: the project and argument
// checks, the translation and the two records, for the remote proxy port chosen.
base::Result<PreparedRun> PrepareRun(const Settings& settings, int64_t newProxyPort);

// Returns only with an error in practice: on success the client runs until a signal ends
// the process.
base::Result<void> cypressbridge(Settings settings);

// Ends the process on the first SIGINT or SIGTERM: the client is closed, which ends the
// remote session, and the status is 0. Returns at once.
void SetupSigIntHandler(std::shared_ptr<shared::CypressClient> client);

// The HTTP exchange with the service.
shared::HttpTransport HttpTransport();

}  // namespace bridge

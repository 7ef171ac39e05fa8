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

// What the run prepared for the session client.
struct PreparedRun {
  shared::ClientConfig config;
  shared::CypressConfig cypressConfig;
};

// Everything the run does before the session client exists: the project and argument
// checks, the remote proxy port, the translation and the two records.
base::Result<PreparedRun> PrepareRun(const std::string& serverBase, const std::string& user,
                                     const std::string& apikey, const std::string& projectId,
                                     const shared::BrowserCapabilities& browser, const std::string& browserArgs,
                                     bool verbose, const std::string& upstreamproxy,
                                     const CypressVersion& cypressVersion, int64_t newProxyPort);

// Returns only with an error in practice: on success the client runs until a signal ends
// the process.
base::Result<void> cypressbridge(const std::string& serverBase, const std::string& user, const std::string& apikey,
                          const std::string& projectId, const shared::BrowserCapabilities& browser,
                          const std::string& browserArgs, std::shared_ptr<base::Writer> logwriter, bool verbose,
                          base::Nanos sessionTimeout, const std::string& upstreamproxy,
                          const CypressVersion& cypressVersion);

// Ends the process on the first SIGINT or SIGTERM: the client is closed, which ends the
// remote session, and the status is 0. Returns at once.
void SetupSigIntHandler(std::shared_ptr<shared::CypressClient> client);

// The HTTP exchange with the service.
shared::HttpTransport HttpTransport();

}  // namespace bridge

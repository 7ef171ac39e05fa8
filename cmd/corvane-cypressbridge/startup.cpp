/*
 * Turns the command line, the configuration file and two environment variables into the settings
 * of one Cypress session, then runs it through cypressbridge. A call without arguments and
 * --bridgeversion are answered before any configuration is read. After that the order matters: the
 * configuration names the log file, the log has to be open before later messages can reach it, and
 * the browser defaults have to be in place before a --version probe prints them. Fatal problems
 * end the process where they are found, so code after a check relies on it.
 */
#include "startup.h"

#include <string>

#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/stdlog.h"
#include "base/text.h"
#include "base/uuid.h"
#include "bridge.h"
#include "config.h"
#include "shared/version.h"

namespace bridge {
namespace {

constexpr const char* kDocumentationUrl = "https://docs.corvane.io/cypress/";
constexpr const char* kDefaultServer = "https://api.corvane.io/api/v1";

using base::stdlog::Fatalf;

// An empty value counts as unset, so a key that is present but blank gets the fallback too.
std::string OrDefault(std::string value, const char* fallback) { return value.empty() ? fallback : value; }

// The path travels with the values so that Main can log it once the log file, itself named by the
// configuration, is open.
struct LoadedConfig {
  Config config;
  std::string path;
};

// A path from the environment is the sole candidate: when it is missing, the search directories
// are not tried.
LoadedConfig LoadConfig(const std::string& home) {
  LoadedConfig loaded;
  const std::string explicitPath = base::Getenv("CORVANE_CYPRESSBRIDGE_CONFIGPATH");
  if (!explicitPath.empty()) {
    if (base::PathMissing(explicitPath)) {
      Fatalf(
          "Did not find config file. I have looked at '%s, as configured by the environment variable "
          "CORVANE_CYPRESSBRIDGE_CONFIGPATH",
          explicitPath);
    }
    loaded.path = explicitPath;
  } else {
    auto found = FindConfigFile(ConfigSearchDirs(home));
    if (!found) {
      const std::string sep(1, base::kPathSeparator);
      const std::string name(kConfigBaseName);
      Fatalf("Did not find config file. I have looked at '%s' and '%s'", home + sep + name,
             home + sep + ".corvane" + sep + name);
    }
    loaded.path = *found;
  }
  auto text = base::ReadFile(loaded.path, kMaxConfigBytes);
  if (!text) Fatalf("Could not read config file");
  auto config = Config::Parse(*text);
  // An empty file passes here, since Parse accepts nothing at the top; the checks for required
  // entries in Main then catch it.
  if (!config) Fatalf("Could not read config file");
  loaded.config = std::move(*config);
  return loaded;
}

// Creates the directories above path, not path itself, so the log can be opened in a folder that
// is new.
void ensureDir(const std::string& path) {
  auto made = base::MakeDirAll(base::DirOf(path));
  if (!made) base::stdlog::FatalText(made.error().Message());
}

}  // namespace

bool isOldAPIKey(std::string_view apiKey) { return base::IsLowerCaseUUID(apiKey); }

int Main(const std::vector<std::string>& argv) {
  const int argc = static_cast<int>(argv.size());
  // The first entry is the program itself, so fewer than two means no arguments.
  if (argc < 2) {
    base::WriteToConsole(
        base::Sprintf("Starting the Cypress bridge as a a standalone application does not work. Please see %s for "
                      "instructions on how to use the Cypress bridge.\n"
                      "You can use --bridgeversion to print out version information.\n\nVersion: %s\n\n",
                      kDocumentationUrl, shared::BuildVersion));
    return 0;
  }
  // Only the first argument is compared; a later --bridgeversion goes on as a browser argument.
  if (std::string_view(argv[1]) == "--bridgeversion") {
    base::WriteToConsole(base::Sprintf("corvane-cypressbridge %s\n", shared::BuildVersion));
    return 0;
  }

  const std::string home = base::HomeDir();
  LoadedConfig loaded = LoadConfig(home);
  const Config& config = loaded.config;

  std::string logPath = config.GetString("logfile");
  if (logPath.empty()) {
    // An unknown home is tolerated up to here, because a configured logfile makes it unnecessary.
    if (home.empty()) Fatalf("Could not get user home directory");
    logPath = base::JoinPath(home, "corvane_cypressbridge.log");
  }
  ensureDir(logPath);
  auto opened = base::OpenAppend(logPath);
  if (!opened) Fatalf("Could not create logfile%s", opened.error());
  const int logFd = *opened;
  // One writer serves both the standard log and the session, so the descriptor has to stay open
  // until both are done.
  auto logWriter = std::make_shared<base::FdWriter>(logFd);
  base::stdlog::SetOutput(logWriter);
  // The closing line belongs to the normal returns of Main only; every other ending leaves
  // the descriptor to the process exit.
  auto closeLog = [logFd] {
    // Logged before the close, since the log still writes to this descriptor.
    base::stdlog::Printf("Closing log file");
    base::CloseFile(logFd);
  };

  base::stdlog::Printf("Using config file %s\n", loaded.path);

  std::string apikey = config.GetString("corvane-apikey");
  // The configuration wins; the environment variable is read only when the entry gives no text.
  if (apikey.empty()) apikey = base::Getenv("CORVANE_API_KEY");
  if (apikey.empty()) {
    Fatalf(
        "Config file does not contain a 'corvane-apikey' entry and CORVANE_API_KEY environment variable is not "
        "set");
  }
  const std::string user = config.GetString("corvane-user");
  if (user.empty() && isOldAPIKey(apikey)) {
    Fatalf("The apikey you are using requires that you add a corvane-user (email) to the cypressbridge config");
  }
  const std::string projectId = config.GetString("corvane-project");
  if (projectId.empty()) Fatalf("Config file does not contain a 'corvane-project' entry");
  const std::string serverBase = OrDefault(config.GetString("corvane-baseuri"), kDefaultServer);
  const std::string upstreamProxy = config.GetString("proxy");
  shared::BrowserCapabilities browser;
  browser.BrowserType = base::AsciiUpper(config.GetString("browserName"));
  browser.BrowserVersion = config.GetString("version");

  // No cypressVersion means v12. A value that cannot be parsed ends the run by a normal return, so
  // the log gets its closing line.
  auto cypressVersion = ParseCypressVersion(OrDefault(config.GetString("cypressVersion"), "v12"));
  if (!cypressVersion) {
    base::WriteToConsole(base::Sprintf("Error: %s\n", cypressVersion.error()));
    closeLog();
    return 0;
  }

  const bool verbose = config.GetBool("verbose");
  base::Nanos sessionTimeout = config.GetDuration("sessionTimeout");
  // GetDuration also gives 0 for unreadable text, so that and a written 0 both mean six minutes.
  if (sessionTimeout == 0) sessionTimeout = 6 * base::kMinute;
  browser.Platform = config.GetString("platform");

  // The program name is left out and the rest joined by single spaces: "--headless" and
  // "about:blank" become "--headless about:blank".
  std::string browserArgs;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) browserArgs += ' ';
    browserArgs += argv[i];
  }
  base::stdlog::Printf("Start parsing args %s", browserArgs);

  browser.BrowserType = OrDefault(browser.BrowserType, "CHROME");
  browser.BrowserVersion = OrDefault(browser.BrowserVersion, "90");
  browser.Platform = OrDefault(browser.Platform, "WINDOWS_10_64");
  // True only when --version is the sole argument; with another beside it a normal session starts.
  const bool probe = browserArgs == "--version";
  const std::string kind = base::AsciiLower(browser.BrowserType);
  if (kind == "chrome") {
    if (probe) {
      base::WriteToConsole(base::Sprintf("Google Chrome %s.0.0\n", browser.BrowserVersion));
      // A probe has to end here, or it would go on to request a session.
      base::ExitProcess(0);
    }
  } else if (kind == "firefox") {
    base::stdlog::Printf("Firefox");
    if (probe) {
      if (*cypressVersion == "v12") {
        base::WriteToConsole(base::Sprintf("Mozilla Firefox %s.0.0.0\n", browser.BrowserVersion));
      } else {
        base::stdlog::Printf("Mozilla Firefox %s", browser.BrowserVersion);
        base::WriteToConsole(base::Sprintf("Mozilla Firefox %s.0\n", browser.BrowserVersion));
      }
      base::ExitProcess(0);
    }
    base::stdlog::Printf("firefox parsed");
  } else if (kind == "edge") {
    if (probe) {
      base::WriteToConsole(base::Sprintf("Google Chrome %s.0.0.0\n", browser.BrowserVersion));
      base::ExitProcess(0);
    }
  } else {
    // An empty browserName does not end here, as it has already become CHROME.
    Fatalf("Unknown browser");
  }

  base::stdlog::Printf(
      "Requesting Cypress session for user [%s] in project [%s] with [browser: %s], [platform: %s], [version: "
      "%s]\n",
      user, projectId, browser.BrowserType, browser.Platform, browser.BrowserVersion);

  auto run = cypressbridge({
      .serverBase = serverBase,
      .user = user,
      .apikey = apikey,
      .projectId = projectId,
      .browser = browser,
      .browserArgs = browserArgs,
      .logwriter = logWriter,
      .verbose = verbose,
      .sessionTimeout = sessionTimeout,
      .upstreamproxy = upstreamProxy,
      .cypressVersion = *cypressVersion,
  });
  if (!run) base::stdlog::Fatalf("corvane cypressbridge has crashed: %s", run.error());
  closeLog();
  return 0;
}

}  // namespace bridge

// The prefixed, levelled logger of the session client and the tunnels. A component forks
// its parent's logger, so every line names the chain of components that wrote it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/stdlog.h"

namespace shared {

using base::FormatString;

class Logger {
 public:
  // Set before the logger is handed to other threads, never changed afterwards.
  bool Info = false;
  bool Debug = false;

  Logger(std::shared_ptr<base::Writer> writer, std::string prefix, int flags)
      : writer_(writer),
        prefix_(std::move(prefix)),
        head_(prefix_ + ": "),
        logger_(std::move(writer), flags),
        flags_(flags) {}

  // A disabled level costs one test: nothing is formatted, and arguments that are Stringers
  // (or base::ByteSize) are not even turned into text.
  template <class... A>
  void Infof(FormatString f, const A&... args) const {
    if (Info) logger_.WriteLine(head_, base::Sprintf(f, args...));
  }
  template <class... A>
  void Debugf(FormatString f, const A&... args) const {
    if (Debug) logger_.WriteLine(head_, base::Sprintf(f, args...));
  }

  // An error whose text names this component; writes nothing.
  template <class... A>
  base::Error Errorf(FormatString f, const A&... args) const {
    base::Error e = base::Errorf(f, args...);
    return base::Error(head_ + e.Message(), e.CauseShared());
  }

  // A child on the same writer, prefix extended by ": " and the filled template, with the
  // switches as they are now.
  template <class... A>
  Logger Fork(FormatString prefix, const A&... args) const {
    Logger child(writer_, head_ + base::Sprintf(prefix, args...), flags_);
    child.Info = Info;
    child.Debug = Debug;
    return child;
  }

  const std::string& Prefix() const { return prefix_; }

 private:
  std::shared_ptr<base::Writer> writer_;
  std::string prefix_;
  std::string head_;  // prefix and ": ", ready to put in front of a message
  base::LineWriter logger_;
  int flags_;
};

inline Logger NewLoggerFlag(std::shared_ptr<base::Writer> w, std::string prefix, int flags) {
  return Logger(std::move(w), std::move(prefix), flags);
}

inline Logger NewLogger(std::shared_ptr<base::Writer> w, std::string prefix) {
  return NewLoggerFlag(std::move(w), std::move(prefix), base::kStampStandard);
}

}  // namespace shared

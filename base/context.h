// A cancellation state that stays cancelled: the session's context. Whoever registers after
// the cancel is called at once, so a listener opened late still closes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

class Context {
 public:
  static std::shared_ptr<Context> New() { return std::make_shared<Context>(); }

  // Runs the registered actions once, on the calling thread. Later calls do nothing.
  void Cancel() {
    std::vector<std::function<void()>> actions;
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      actions.swap(actions_);
    }
    for (auto& a : actions) a();
  }

  bool Done() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  // Runs action when the context is cancelled, or now if it already is.
  void OnCancel(std::function<void()> action) {
    {
      std::lock_guard lock(mu_);
      if (!cancelled_) {
        actions_.push_back(std::move(action));
        return;
      }
    }
    action();
  }

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::vector<std::function<void()>> actions_;
};

}  // namespace base

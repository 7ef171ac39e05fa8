#include <gtest/gtest.h>

#include "base/process.h"
#include "base/signals.h"

namespace {

TEST(WindowsProcess, CommandLineComesFromTheWideCommandLine) {
  // The C runtime's argv is not consulted: the program's own name comes back, as UTF-8.
  char name[] = "not-the-program";
  char* argv[] = {name, nullptr};
  auto args = base::CommandLineArgs(1, argv);
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0], "not-the-program");
  EXPECT_NE(args[0].find("base_test"), std::string::npos) << args[0];
}

TEST(WindowsProcess, NoStatisticsSignalNoOpenFileLimit) {
  EXPECT_FALSE(base::SignalSupported(base::Signal::kStats));
  EXPECT_TRUE(base::SignalSupported(base::Signal::kInterrupt));
  EXPECT_TRUE(base::SignalSupported(base::Signal::kTerminate));
  base::RaiseOpenFileLimit();  // nothing to raise; must not fail
  EXPECT_GE(base::ThreadCount(), 1);
}

}  // namespace

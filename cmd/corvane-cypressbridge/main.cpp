/*
 * Sets the process up, then exits with the status bridge::Main returns.
 */
#include "base/process.h"
#include "startup.h"

int main(int argc, char** argv) {
  base::InitProcess();
  base::ExitProcess(bridge::Main(base::CommandLineArgs(argc, argv)));
}

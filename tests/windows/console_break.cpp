// Ends a program the way a Windows user does, with Ctrl-Break: the program runs in a process
// group of its own (sharing this console), and the event goes to that group. Exit status: the
// program's; 77 when the system refused to deliver the event (the program is then killed).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/win32_windows.h"

namespace {

constexpr int kNotDelivered = 77;

std::wstring Quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (wchar_t c : arg) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int main(int argc, char** argv) {
  const auto args = base::CommandLineArgs(argc, argv);
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: console_break <trigger file> <program> [args...]\n");
    return 2;
  }
  const std::wstring trigger = base::win32::Widen(args[1]);
  std::wstring command;
  for (size_t i = 2; i < args.size(); ++i) {
    if (!command.empty()) command += L' ';
    command += Quoted(base::win32::Widen(args[i]));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr, nullptr,
                        &si, &pi)) {
    std::fprintf(stderr, "console_break: cannot start the program: %s\n",
                 base::win32::ErrorText(::GetLastError()).c_str());
    return 2;
  }
  // A generous bound: the test creates the trigger once the program's session runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!Exists(trigger) && ::WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (::WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) {
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi.dwProcessId)) {
      const DWORD err = ::GetLastError();
      std::fprintf(stderr, "console_break: the system did not deliver CTRL_BREAK_EVENT: %s (%lu)\n",
                   base::win32::ErrorText(err).c_str(), static_cast<unsigned long>(err));
      ::TerminateProcess(pi.hProcess, 1);
      return kNotDelivered;
    }
  }
  if (::WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "console_break: the program did not end within 60 s of the event\n");
    ::TerminateProcess(pi.hProcess, 1);
    return 3;
  }
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}

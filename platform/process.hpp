// SPDX-License-Identifier: MIT
// Starting a console program and waiting for its end, without a shell.
#pragma once

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace ravek::platform {

// The program could not be started. code() is the Windows system error code
// (2 when the program is not found on PATH, 5 when it may not be run, ...).
class SpawnError : public std::runtime_error {
 public:
  SpawnError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Runs argv[0], found through PATH, with the remaining entries as its arguments, and waits
// until it has ended. Standard input reads nothing; its output goes nowhere, so it can neither
// block nor clutter the tool. Returns the wait status (see ExitDescription).
// Without `stop` the wait has no time-out. With it, the program is asked to end (SIGTERM,
// then SIGKILL after a grace period) once *stop becomes true, and is reaped before returning.
// `cpu`, when given, gets the CPU time the program used (user and system, in seconds).
// `folder`, when given, is the program's working folder.
int RunAndWait(const std::vector<std::string>& argv, const std::atomic<bool>* stop = nullptr,
               double* cpu = nullptr, const std::string& folder = {});

// Runs argv[0] like RunAndWait and returns what it wrote to its standard output (at most
// `limit` bytes are kept). Throws SpawnError when it cannot be started.
std::string RunAndRead(const std::vector<std::string>& argv, std::size_t limit = 65536);

// Whether a wait status counts as success for a program whose exit codes 0 to `lastGood`
// mean success.
bool EndedWell(int waitStatus, int lastGood);
// "exit code 2", "killed by signal 9 (SIGKILL)".
std::string ExitDescription(int waitStatus);

}  // namespace ravek::platform

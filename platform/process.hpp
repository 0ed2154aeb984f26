// Starting a console program and waiting for its end, without a shell.
#pragma once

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
// without a time-out until it has ended. Standard input reads nothing; its output goes
// nowhere, so it can neither block nor clutter the tool. Returns the wait status.
int RunAndWait(const std::vector<std::string>& argv);

}  // namespace ravek::platform

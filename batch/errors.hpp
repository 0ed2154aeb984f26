// SPDX-License-Identifier: MIT
// ravek-batch's one error type and its one reporter: every problem reaches the user as
// "ravek-batch: PATH: reason" (or "ravek-batch: reason") on standard error, and its kind
// gives the exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace ravek::batch {

enum class ErrorKind {
  Usage,    // wrong options: nothing was done (2, with a pointer to --help)
  Refused,  // a tool, the temporary folder or an output is not as the run needs it: nothing
            // was done (2)
  Failure,  // something that was measured, read or written failed (1)
};

class BatchError : public std::runtime_error {
 public:
  BatchError(ErrorKind kind, std::string path, const std::string& reason)
      : std::runtime_error(reason), kind_(kind), path_(std::move(path)) {}
  ErrorKind kind() const { return kind_; }
  const std::string& path() const { return path_; }  // may be empty
  // Lines shown as they are below the reason (a formula with a caret under a place), each made
  // safe for a terminal; "" for none.
  const std::string& shown() const { return shown_; }
  void SetShown(std::string lines) { shown_ = std::move(lines); }

 private:
  ErrorKind kind_;
  std::string path_;
  std::string shown_;
};

// A usage error, and a refusal, without a path or with one.
inline BatchError UsageError(const std::string& reason, std::string path = {}) {
  return BatchError(ErrorKind::Usage, std::move(path), reason);
}
inline BatchError Refusal(const std::string& reason, std::string path = {}) {
  return BatchError(ErrorKind::Refused, std::move(path), reason);
}

// Prints the error (names shown safe for a terminal; usage errors with a pointer to --help)
// and returns the exit status of its kind.
int Report(const BatchError& error);
// The same line for a problem that does not end the run.
void Complain(const std::string& path, const std::string& reason);

}  // namespace ravek::batch

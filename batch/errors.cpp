// SPDX-License-Identifier: MIT
#include "batch/errors.hpp"

#include <iostream>
#include <sstream>

#include "batch/report.hpp"

namespace ravek::batch {

void Complain(const std::string& path, const std::string& reason) {
  std::cerr << "ravek-batch: " << (path.empty() ? "" : ForTerminal(path) + ": ")
            << ForTerminal(reason) << "\n";
}

int Report(const BatchError& error) {
  Complain(error.path(), error.what());
  // Each line passes through ForTerminal by itself and gets its line break afterwards, so the
  // lines stay apart. An empty text prints nothing.
  std::istringstream shown(error.shown());
  for (std::string line; std::getline(shown, line);) std::cerr << ForTerminal(line) << "\n";
  // Failure leaves the switch for status 1, as would a kind added without a case.
  switch (error.kind()) {
    case ErrorKind::Usage:
      std::cerr << "Try 'ravek-batch --help' for the options.\n";
      return 2;
    case ErrorKind::Refused:
      return 2;
    case ErrorKind::Failure:
      break;
  }
  return 1;
}

}  // namespace ravek::batch

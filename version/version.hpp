// SPDX-License-Identifier: MIT
// The version both programs report: the project's, with `git describe` of the checkout
// they were built from, e.g. "1.1.0" or "1.1.0 (git 8b91c91-dirty)".
#pragma once

namespace ravek {

const char* Version();

}  // namespace ravek

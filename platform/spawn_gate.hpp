// SPDX-License-Identifier: MIT
// Inside platform/: starting a process and closing a lock-bearing descriptor exclude each
// other. Closes share the gate; a start holds it alone until the child has run exec, so a
// descriptor closed by one thread is never still open in another thread's new child.
#pragma once

#include <shared_mutex>

namespace ravek::platform {

std::shared_mutex& SpawnGate();

}  // namespace ravek::platform

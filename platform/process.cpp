#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "platform/byte_file.hpp"

extern char** environ;

namespace ravek::platform {
namespace {

// posix_spawn's attribute objects, released on every path.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

int RunAndWait(const std::vector<std::string>& argv) {
  if (argv.empty()) throw SpawnError(OsCodeFromErrno(EINVAL, {}), "empty command");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), 1, 2);

  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  if (err != 0) throw SpawnError(OsCodeFromErrno(err, {}), std::strerror(err));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) break;  // ECHILD: nothing left to wait for
  }
  return status;
}

}  // namespace ravek::platform

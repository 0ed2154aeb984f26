// SPDX-License-Identifier: MIT
// Running ravek-batch as a user does, for the tests: its exit status, what it printed, the
// files it wrote; stand-ins for 7za that fail on purpose.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace ravek::test {

struct Outcome {
  int status = -1;  // the exit code, or -1 when the program did not exit
  std::string out, err;
  double secondsAfterSignal = -1;  // from the signal to the end, when one was sent
  std::string FirstErrorLine() const { return err.substr(0, err.find('\n')); }
};

// How ravek-batch is started, beyond its arguments.
struct Launch {
  std::string tmp;         // TMPDIR
  int signalAfterMs = -1;  // send `signal` this long after the start
  int signal = SIGINT;
  std::string pathPrefix;    // a folder put first on PATH (a stand-in 7za)
  bool asNobody = false;     // run as user and group 65534
  rlim_t fileSizeLimit = 0;  // RLIMIT_FSIZE, when set: writes past it fail, as on a full disk
  std::string cwd;           // the working folder, when set
  int killAfterMs = 60000;   // a run still going then is killed: a hang fails, never blocks
  std::function<void(pid_t)> during;  // called with the run's process id signalAfterMs after
                                      // the start, in place of sending `signal`
  // Send `signal` once this file holds `linesBefore` lines, in place of a fixed wait: how far
  // a run got, whatever the machine's speed.
  std::string signalWhenLinesIn;
  std::size_t linesBefore = 0;
};

inline std::size_t LinesIn(const std::string& path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// The processes below `root`, each before its parent, as /proc shows them now.
inline std::vector<pid_t> Descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');  // the name in parentheses may hold anything
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent) children[parent].push_back(std::stoi(name));
  }
  std::vector<pid_t> order;
  std::function<void(pid_t)> walk = [&](pid_t pid) {
    for (const pid_t child : children[pid]) {
      walk(child);
      order.push_back(child);
    }
  };
  walk(root);
  return order;
}

inline Outcome RunBatch(const std::vector<std::string>& args, const Launch& launch) {
  TempDir capture;
  const std::string outFile = capture / "out", errFile = capture / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", launch.tmp.c_str(), 1);
    if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(95);
    if (!launch.pathPrefix.empty()) {
      ::setenv("PATH", (launch.pathPrefix + ":" + std::getenv("PATH")).c_str(), 1);
    }
    if (!freopen(outFile.c_str(), "w", stdout) || !freopen(errFile.c_str(), "w", stderr))
      ::_exit(99);
    if (launch.fileSizeLimit > 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{launch.fileSizeLimit, launch.fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(96);
    }
    if (launch.asNobody && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                            ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(97);
    }
    std::vector<char*> argv = {const_cast<char*>(RAVEK_BATCH_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(98);
  }
  std::chrono::steady_clock::time_point signalled;
  if (!launch.signalWhenLinesIn.empty()) {
    const auto running = [pid] {  // without reaping it
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == 0;
    };
    while (LinesIn(launch.signalWhenLinesIn) < launch.linesBefore && running()) ::usleep(2000);
    ::kill(pid, launch.signal);
    signalled = std::chrono::steady_clock::now();
  } else if (launch.signalAfterMs >= 0) {
    ::usleep(static_cast<useconds_t>(launch.signalAfterMs) * 1000);
    if (launch.during) {
      launch.during(pid);
    } else {
      ::kill(pid, launch.signal);
    }
    signalled = std::chrono::steady_clock::now();
  }
  int status = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(launch.killAfterMs);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(5000);
  }
  const double after =
      launch.signalAfterMs >= 0 || !launch.signalWhenLinesIn.empty()
          ? std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count()
          : -1;
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(outFile), slurp(errFile), after};
}

// Runs ravek-batch with `args`, TMPDIR set to `tmp`, interrupted with SIGINT if asked.
inline Outcome RunBatch(const std::vector<std::string>& args, const std::string& tmp,
                        int interruptAfterMs = -1) {
  Launch launch;
  launch.tmp = tmp;
  launch.signalAfterMs = interruptAfterMs;
  return RunBatch(args, launch);
}

// A stand-in archiver in its own folder: a shell script named 7za.
// Asked for nothing, as ravek-batch does once to learn the version, or to extract an archive
// (`7za x`, which the lab times as decoding), it is the real 7za.
inline std::string StandIn(const TempDir& bin, const std::string& body) {
  const std::string path = bin / "7za";
  std::ofstream(path) << "#!/bin/sh\n[ $# -eq 0 ] && exec /usr/bin/7za\n"
                      << "[ \"$1\" = x ] && exec /usr/bin/7za \"$@\"\n"
                      << body << "\n";
  ::chmod(path.c_str(), 0755);
  return bin.path().string();
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a folder holds, recursively and without following links, with each file's bytes: the
// same before and after a run that wrote nothing there.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    all[rel] = e.is_symlink()        ? "link to " + std::filesystem::read_symlink(e.path()).string()
               : e.is_regular_file() ? ReadText(e.path().string())
                                     : "folder";
  }
  return all;
}

// A CSV row's cell by the header's column name.
inline std::string Cell(const std::vector<std::vector<std::string>>& csv, std::size_t row,
                        const std::string& column) {
  for (std::size_t c = 0; c < csv.at(0).size(); ++c) {
    if (csv[0][c] == column) return csv.at(row).at(c);
  }
  return "no column " + column;
}

inline std::vector<std::vector<std::string>> ReadCsv(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char ch = line[i];
      if (quoted && ch == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (ch == '"') {
        quoted = !quoted;
      } else if (ch == ',' && !quoted) {
        fields.push_back(field);
        field.clear();
      } else {
        field += ch;
      }
    }
    fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

// The records a run writes as JSON, without what differs from run to run (times, the date).
inline std::string Figures(const std::string& jsonPath) {
  QFile file(QString::fromStdString(jsonPath));
  if (!file.open(QIODevice::ReadOnly)) return "cannot read " + jsonPath;
  const auto doc = QJsonDocument::fromJson(file.readAll());
  std::string text;
  for (const auto& value : doc["records"].toArray()) {
    QJsonObject r = value.toObject();
    for (const QString& key : r.keys()) {
      if (key.endsWith("_s")) r.remove(key);  // times, which differ from run to run
    }
    text += QJsonDocument(r).toJson(QJsonDocument::Compact).toStdString() + "\n";
  }
  for (const auto& value : doc["totals"].toArray()) {
    QJsonObject t = value.toObject();
    for (const QString& key : t.keys()) {
      if (key.endsWith("_s")) t.remove(key);
    }
    text += QJsonDocument(t).toJson(QJsonDocument::Compact).toStdString() + "\n";
  }
  return text;
}

// A file of `text`, as written.
inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A JSON report as Qt reads it; empty when it cannot be read.
inline QJsonObject ReadJsonFile(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

}  // namespace ravek::test

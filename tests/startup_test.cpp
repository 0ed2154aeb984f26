// SPDX-License-Identifier: MIT
// The window program's command line: answers given without a display, the display check,
// FILE accepted as a pick in the browse dialog; signals while no Go command runs.
#include "ui/startup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "archive/archiver.hpp"
#include "engine/working_state.hpp"
#include "tests/support/modal_answerer.hpp"
#include "tests/support/started_program.hpp"
#include "tests/support/test_support.hpp"
#include "ui/form1.hpp"
#include "version/version.hpp"

namespace ravek::ui {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the ravek program with `args`; `env` entries "NAME=value" are set, "NAME" unset.
// Everything the child needs is made before the fork: the test process has threads.
Outcome RunRavek(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> environment = test::ChangedEnvironment(env);
  std::vector<char*> argv = {const_cast<char*>(RAVEK_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  test::TempDir dir;
  const std::string outFile = dir / "out", errFile = dir / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(98);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome outcome;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const test::Bytes out = test::ReadBytes(outFile), err = test::ReadBytes(errFile);
  outcome.out.assign(out.begin(), out.end());
  outcome.err.assign(err.begin(), err.end());
  return outcome;
}

const std::vector<std::string> kNoDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

// None of these may create the application object: a display they would need is absent,
// except where the case sets one that does not answer.
TEST(CommandLine, ProgramAnswersWithoutAWindow) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out;        // exact
    std::string errPrefix;  // the start of the one line on standard error
  };
  const std::string version = std::string("ravek ") + Version() + "\n";
  const Case cases[] = {
      {{"--version"}, kNoDisplay, 0, version, ""},
      {{"-style", "Fusion", "--version"}, kNoDisplay, 0, version, ""},
      {{"--help"}, kNoDisplay, 0, UsageText(), ""},
      {{"a.bmp", "-h"}, kNoDisplay, 0, UsageText(), ""},
      {{"--bogus"}, kNoDisplay, 2, "", "ravek: unknown option --bogus"},
      {{"-platform"}, kNoDisplay, 2, "", "ravek: option -platform needs a value"},
      {{"a.bmp", "b.bmp"}, kNoDisplay, 2, "", "ravek: more than one FILE given"},
      {{"a.bmp"}, kNoDisplay, 1, "", "ravek: cannot open a display: neither DISPLAY nor"},
      {{},
       {"DISPLAY", "WAYLAND_DISPLAY=wayland-0", "QT_QPA_PLATFORM=xcb"},
       1,
       "",
       "ravek: cannot open a display: DISPLAY is not set"},
      // A display that does not answer: Qt's own fatal error becomes the one line.
      {{},
       {"DISPLAY=:9871", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb"},
       1,
       "",
       "ravek: cannot open a display: could not connect to display :9871"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    const Outcome outcome = RunRavek(c.args, c.env);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    if (c.errPrefix.empty()) {
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_EQ(outcome.err.rfind(c.errPrefix, 0), 0u) << outcome.err;
      EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
    }
  }
}

TEST(CommandLine, FindsTheFileAmongQtOptions) {
  struct Case {
    std::vector<const char*> args;
    std::string file, platform;
  };
  const Case cases[] = {
      {{"ravek"}, "", ""},
      {{"ravek", "-platform", "offscreen", "a.bmp"}, "a.bmp", "offscreen"},
      {{"ravek", "--style", "-x.bmp", "-reverse", "a.bmp"}, "a.bmp", ""},
      {{"ravek", "--", "--version"}, "--version", ""},
      {{"ravek", "-"}, "-", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const StartRequest request = ParseCommandLine(static_cast<int>(c.args.size()), c.args.data());
    EXPECT_EQ(request.action, StartRequest::Action::OpenWindow);
    EXPECT_EQ(request.file, c.file);
    EXPECT_EQ(request.platform, c.platform);
  }
}

TEST(CommandLine, HeadlessPlatformsNeedNoDisplay) {
  struct Case {
    const char* platformOption;
    const char* qpa;
    const char* display;
    const char* wayland;
    bool reachable;
  };
  const Case cases[] = {
      {"", "offscreen", nullptr, nullptr, true},
      {"", "minimal:fontengine=x", "", "", true},
      {"offscreen", "xcb", nullptr, nullptr, true},
      {"xcb", "", nullptr, "wayland-0", false},
      {"", "wayland;xcb", ":0", nullptr, true},
      {"", "wayland-egl", ":0", nullptr, false},
      {"", "", ":0", nullptr, true},
      {"", "", nullptr, "wayland-0", true},
      {"", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.platformOption) + "|" + c.qpa);
    StartRequest request;
    request.platform = c.platformOption;
    const auto env = [&](const char* name) -> const char* {
      const std::string n = name;
      if (n == "QT_QPA_PLATFORM") return c.qpa;
      if (n == "DISPLAY") return c.display;
      if (n == "WAYLAND_DISPLAY") return c.wayland;
      return nullptr;
    };
    EXPECT_EQ(MissingDisplay(request, env).empty(), c.reachable);
  }
}

// FILE goes the way of a name confirmed in the browse dialog: the box shows it absolute,
// the groups follow the extension, and a name that is not .bmp gets the same message.
TEST(CommandLine, FileIsAcceptedAsABrowsePick) {
  struct Case {
    std::string arg;
    QString shown;  // a leading "./" stands for the current folder
    bool bmp;
  };
  const Case cases[] = {{"photo.BMP", "./photo.BMP", true},
                        {"sub/../photo.bmp", "./photo.bmp", true},
                        {"/pics//a.bmp", "/pics/a.bmp", true},
                        {"notes.txt", "./notes.txt", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    auto state = std::make_unique<WorkingState>();
    ArchiverSettings settings;
    ArchivePacker packer{settings};
    TForm1 form{*state, settings, packer};
    test::ModalAnswerer answerer;
    OpenStartFile(form, c.arg);
    QString shown = c.shown;
    if (shown.startsWith("./")) shown.replace(0, 1, QDir::currentPath());
    EXPECT_EQ(form.FileNameEdit1.text(), shown);
    EXPECT_EQ(form.RadioGroup1.isEnabled(), c.bmp);
    EXPECT_EQ(form.RadioGroup2.isEnabled(), c.bmp);
    EXPECT_EQ(answerer.Texts(), c.bmp ? std::vector<std::string>{}
                                      : std::vector<std::string>{std::string(kOnlyBmpMessage)});
  }
}

// While no Go command runs, SIGHUP, SIGINT and SIGTERM end the window program at once by
// their default action, though its handler for them is in place; one ignored at start, as
// under nohup, stays ignored.
TEST(Signals, OutsideAGoCommandTheyEndTheProgramAsByDefault) {
  using namespace std::chrono_literals;
  struct Case {
    int sig;
    std::vector<int> ignoredAtStart;
  };
  const Case cases[] = {{SIGHUP, {}}, {SIGINT, {}}, {SIGTERM, {}}, {SIGTERM, {SIGHUP}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(::sigabbrev_np(c.sig)) + (c.ignoredAtStart.empty() ? "" : " nohup"));
    test::TempDir dir;
    test::WriteBytes(dir / "a.bmp", test::PatternBitmap24(4, 4));
    test::StartedProgram ravek({RAVEK_BINARY, dir / "a.bmp"},
                               test::ChangedEnvironment({"QT_QPA_PLATFORM=offscreen"}),
                               dir / "output", c.ignoredAtStart);
    const auto handled = [&](int sig) {
      return test::InMask(test::SignalMask(ravek.pid(), "SigCgt"), sig);
    };
    ASSERT_TRUE(test::WaitUntil([&] { return handled(SIGINT) && handled(SIGTERM); }, 30s));
    for (int ignored : c.ignoredAtStart) {
      EXPECT_FALSE(handled(ignored));
      EXPECT_TRUE(test::InMask(test::SignalMask(ravek.pid(), "SigIgn"), ignored));
    }
    if (c.ignoredAtStart.empty()) {
      EXPECT_TRUE(handled(SIGHUP));
    }

    ::kill(ravek.pid(), c.sig);
    const int status = ravek.WaitFor(10s);
    ASSERT_NE(status, -1) << "still running";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "wait status " << status;
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.bmp", "output"}));
  }
}

}  // namespace
}  // namespace ravek::ui

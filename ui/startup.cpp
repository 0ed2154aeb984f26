// SPDX-License-Identifier: MIT
#include "ui/startup.hpp"

#include <QDir>
#include <QFile>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "ui/form1.hpp"

namespace ravek::ui {
namespace {

// Qt's standard options as its documentation lists them (QGuiApplication, QApplication, X11),
// written with one dash or two.
struct QtOption {
  // Held without dashes, because FindQtOption strips them from the argument before comparing.
  std::string_view name;
  // True when the next argv element belongs to the option, so that ParseCommandLine must not read
  // it as FILE.
  bool takesValue;
};
constexpr QtOption kQtOptions[] = {{"platform", true},        {"platformpluginpath", true},
                                   {"platformtheme", true},   {"plugin", true},
                                   {"qwindowgeometry", true}, {"qwindowicon", true},
                                   {"qwindowtitle", true},    {"session", true},
                                   {"style", true},           {"stylesheet", true},
                                   {"display", true},         {"geometry", true},
                                   {"reverse", false},        {"widgetcount", false}};

// Needs an argument of at least two characters that starts with a dash, which the option test in
// ParseCommandLine ensures. "-style" and "--style" both become "style".
const QtOption* FindQtOption(std::string_view arg) {
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  for (const QtOption& option : kQtOptions) {
    if (option.name == arg) return &option;
  }
  return nullptr;
}

StartRequest WrongUsage(std::string problem) {
  StartRequest request;
  request.action = StartRequest::Action::WrongUsage;
  request.problem = std::move(problem);
  return request;
}

bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

// Works left to right and stops at the first help, version or error, so arguments after that point
// are not checked.
StartRequest ParseCommandLine(int argc, const char* const* argv) {
  StartRequest request;
  bool filesOnly = false;  // after "--"
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" and an empty argument count as FILE, and so does "-x.bmp" once "--" was seen.
    const bool option = !filesOnly && arg.size() > 1 && arg[0] == '-';
    if (!option) {
      // A non-empty file can stand for "already given" because an empty FILE is refused just
      // below.
      if (!request.file.empty()) return WrongUsage("more than one FILE given");
      request.file = arg;
      if (request.file.empty()) return WrongUsage("FILE is empty");
    } else if (arg == "--") {
      filesOnly = true;
    } else if (arg == "-h" || arg == "--help") {
      request.action = StartRequest::Action::ShowHelp;
      return request;
    } else if (arg == "--version") {
      request.action = StartRequest::Action::ShowVersion;
      return request;
    } else if (const QtOption* qt = FindQtOption(arg)) {
      if (!qt->takesValue) continue;
      if (i + 1 >= argc) return WrongUsage("option " + std::string(arg) + " needs a value");
      // Advancing i consumes the value: in "-style fusion a.bmp", "fusion" is skipped and "a.bmp"
      // becomes FILE. When an option is repeated, the last value wins.
      const std::string value = argv[++i];
      if (qt->name == "platform") request.platform = value;
      if (qt->name == "display") request.display = value;
    } else {
      return WrongUsage("unknown option " + std::string(arg));
    }
  }
  return request;
}

const char* UsageText() {
  return "usage: ravek [FILE]\n"
         "Measures how much a simple pixel predictor helps 7z or zip compress an uncompressed\n"
         "Windows bitmap: pick the bitmap, a predictor and the archive format, then press Go.\n"
         "\n"
         "  FILE          the bitmap to open, as if picked with the browse button\n"
         "  -h, --help    show this text and exit\n"
         "  --version     show the version and exit\n"
         "\n"
         "Qt's standard options (-platform NAME, -style NAME, ...) are passed on to Qt.\n"
         "ravek-batch measures a whole folder of bitmaps without a window.\n";
}

// The request's platform outranks QT_QPA_PLATFORM. The list is walked until one entry can work,
// which gives the empty result; the two flags remember which display the failed entries lacked, to
// word the answer.
std::string MissingDisplay(const StartRequest& request,
                           const std::function<const char*(const char*)>& env) {
  // A -display value counts as an X11 display even when DISPLAY is unset.
  const bool x11 = !request.display.empty() || IsSet(env("DISPLAY"));
  const bool wayland = IsSet(env("WAYLAND_DISPLAY"));
  std::string platforms = request.platform;
  if (platforms.empty() && IsSet(env("QT_QPA_PLATFORM"))) platforms = env("QT_QPA_PLATFORM");
  if (platforms.empty()) {
    return x11 || wayland ? "" : "neither DISPLAY nor WAYLAND_DISPLAY is set";
  }
  // Qt tries a list such as "wayland;xcb" in order; "name:option=value" passes options on.
  bool needsX11 = false;
  bool needsWayland = false;
  std::string_view rest = platforms;
  while (!rest.empty()) {
    const std::string_view entry = rest.substr(0, rest.find(';'));
    // The extra 1 drops the semicolon; the last entry has none, so min keeps the count within the
    // view. "wayland;xcb" loses 8 characters, leaving "xcb", which then loses 3.
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    const std::string_view name = entry.substr(0, entry.find(':'));
    if (name == "xcb") {
      if (x11) return "";
      needsX11 = true;
    } else if (name.starts_with("wayland")) {
      // The prefix test also covers names such as "wayland-egl".
      if (wayland) return "";
      needsWayland = true;
    } else if (!name.empty()) {
      return "";  // offscreen, minimal, eglfs, linuxfb, vnc, ...: no display server needed
    }
  }
  if (needsX11 && needsWayland) return "neither DISPLAY nor WAYLAND_DISPLAY is set";
  if (needsX11) return "DISPLAY is not set";
  if (needsWayland) return "WAYLAND_DISPLAY is not set";
  // Reached when every entry has an empty name, as with ";".
  return "QT_QPA_PLATFORM names no platform";
}

void OpenStartFile(TForm1& form, const std::string& file) {
  // Decodes the bytes as Qt decodes file names. A relative name is resolved against the current
  // directory: "../a.bmp" in "/home/u" gives "/home/a.bmp".
  const QString name = QFile::decodeName(QByteArray::fromStdString(file));
  form.FileNameEdit1.AcceptFileName(QDir::cleanPath(QDir::current().absoluteFilePath(name)));
}

namespace {

struct HeldMessage {
  QtMsgType type;
  // An owned copy, since the context's category is a bare pointer and the message is replayed
  // later.
  QByteArray category;
  QString text;
};

// Guards heldMessages, as Qt may call the handler from several threads.
std::mutex heldMutex;
std::vector<HeldMessage> heldMessages;
// The handler to restore. It is a single global, so only one guard may be alive at a time: a
// nested one would store HoldMessage here.
QtMessageHandler passedOn = nullptr;

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  std::lock_guard lock(heldMutex);
  if (type != QtFatalMsg) {
    heldMessages.push_back({type, context.category, text});
    return;
  }
  // Qt gives up here only when no platform plugin could start: no display answered. The
  // plugin's own warning says why ("could not connect to display :1"); Qt's text is long.
  QString reason = text;
  for (const HeldMessage& held : heldMessages) {
    // The first message from a specific plugin category, such as "qt.qpa.xcb", wins; without one,
    // the fatal text itself is the reason.
    if (held.category.startsWith("qt.qpa.") && held.category != "qt.qpa.plugin") {
      reason = held.text;
      break;
    }
  }
  reason = reason.section(u'\n', 0, 0).trimmed();
  std::fprintf(stderr, "ravek: cannot open a display: %s\n", reason.toLocal8Bit().constData());
  std::fflush(stderr);
  // Ends the process without destructors, exit handlers or the abort that follows a fatal message.
  // Streams need not be flushed by it, hence the fflush before.
  std::_Exit(1);
}

}  // namespace

DisplayConnectionGuard::DisplayConnectionGuard() { passedOn = qInstallMessageHandler(HoldMessage); }

DisplayConnectionGuard::~DisplayConnectionGuard() {
  // Must come before the replay, or qt_message_output would hand each message back to HoldMessage.
  qInstallMessageHandler(passedOn);
  std::vector<HeldMessage> held;
  {
    std::lock_guard lock(heldMutex);
    // Swapping empties the shared list under the lock, so the replay below runs unlocked.
    held.swap(heldMessages);
  }
  for (const HeldMessage& message : held) {
    // Only the category was kept, so file, line and function are blank. The pointer stays valid
    // because held outlives the call.
    const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
    qt_message_output(message.type, context, message.text);
  }
}

}  // namespace ravek::ui

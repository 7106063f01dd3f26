#pragma once
// Support for driving the real programs from outside: child processes with their output in
// files, private Xvfb servers, and a person's keyboard and mouse through XTest. Shared by the
// end-to-end test and the start-up benchmark. Plain POSIX and Xlib, no Qt.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/runtime/test_support.h"

extern char** environ;

namespace khv::e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

using khv::testing::TempDir;

// The test's own environment with some variables replaced (empty value: removed).
inline std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!changes.count(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (!value.empty()) out.push_back(name + "=" + value);
  return out;
}

// One child process; its output goes to files. Killed and reaped when dropped.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(milliseconds(5000));
    }
  }

  // `keepFd` stays open in the child (for Xvfb's -displayfd); every other descriptor of
  // ours is close-on-exec or closed by the caller.
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& out, const std::filesystem::path& err, int keepFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    stdout_ = out;
    stderr_ = err;
  }

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      status_ = status;
      return false;
    }
    return true;
  }

  // Sends `sig` and waits for the end; the wait status, or nullopt when it did not end.
  std::optional<int> stop(int sig, milliseconds timeout) {
    if (pid_ > 0) ::kill(pid_, sig);
    return reap(timeout);
  }

  std::string readStdout() const { return readAll(stdout_); }
  std::string readStderr() const { return readAll(stderr_); }

  static std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::optional<int> reap(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        pid_ = -1;
        status_ = status;
        break;
      }
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return status_;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path stdout_, stderr_;
};

// Polls `probe` until it gives a value or the time is up.
template <typename T>
std::optional<T> waitFor(milliseconds timeout, const std::function<std::optional<T>()>& probe,
                         milliseconds step = milliseconds(20)) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (auto v = probe()) return v;
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(step);
  }
}

// The rest of the first line of `text` that contains `marker`, after the marker.
inline std::optional<std::string> afterMarker(const std::string& text, const std::string& marker) {
  auto at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  auto from = at + marker.size();
  return text.substr(from, text.find('\n', from) - from);
}

// A private X server. Xvfb picks a free display number itself and reports it on a pipe.
class Xvfb {
 public:
  explicit Xvfb(const std::filesystem::path& folder, const std::string& screen = "1920x1200x24") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    try {
      child_.start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
                    "-noreset"},
                   environmentWith({}), folder / "xvfb.out", folder / "xvfb.err", fds[1]);
    } catch (...) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw;
    }
    ::close(fds[1]);
    std::string number;
    auto deadline = Clock::now() + milliseconds(10000);
    while (number.empty() || number.back() != '\n') {
      int left = static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
      pollfd p{fds[0], POLLIN, 0};
      char c;
      if (left <= 0 || ::poll(&p, 1, left) <= 0 || ::read(fds[0], &c, 1) != 1) break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty() || number.back() != '\n')
      throw std::runtime_error("Xvfb did not start: " + Child::readAll(folder / "xvfb.err"));
    number.pop_back();
    name_ = ":" + number;
  }
  ~Xvfb() { child_.stop(SIGTERM, milliseconds(5000)); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& name() const { return name_; }

 private:
  Child child_;
  std::string name_;
};

// One X connection playing a person at that display: windows to look at, XTest for the
// keyboard and mouse.
class Desk {
 public:
  struct Press {
    Window window;
    int x, y;
    Clock::time_point at;
  };

  explicit Desk(const std::string& displayName) : display_(XOpenDisplay(displayName.c_str())) {
    // Other programs' windows come and go while we look at them; a window gone is no error.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (!display_) throw std::runtime_error("cannot open display " + displayName);
    int ev, err, major, minor;
    if (!XTestQueryExtension(display_, &ev, &err, &major, &minor))
      throw std::runtime_error("no XTest on " + displayName);
    opacity_ = XInternAtom(display_, "_NET_WM_WINDOW_OPACITY", False);
  }
  ~Desk() { XCloseDisplay(display_); }
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  Display* display() const { return display_; }
  int fd() const { return ConnectionNumber(display_); }
  Window root() const { return DefaultRootWindow(display_); }

  // A top-level window at (0, 0) with both title properties set, as the game has; it
  // records every button press it receives.
  Window createTitledWindow(const std::string& title, unsigned width, unsigned height) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = ButtonPressMask | StructureNotifyMask;
    attributes.background_pixel = BlackPixel(display_, DefaultScreen(display_));
    Window w = XCreateWindow(display_, root(), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWEventMask | CWBackPixel, &attributes);
    XStoreName(display_, w, title.c_str());
    XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XMapWindow(display_, w);
    XSync(display_, False);
    auto deadline = Clock::now() + milliseconds(5000);
    while (!mapped_.count(w) && Clock::now() < deadline) pump(milliseconds(50));
    if (!mapped_.count(w)) throw std::runtime_error("the window '" + title + "' was not mapped");
    return w;
  }

  std::string title(Window w) {
    char* name = nullptr;
    std::string out;
    if (XFetchName(display_, w, &name) && name) out = name;
    if (name) XFree(name);
    return out;
  }

  // A viewable child of the root titled `title`, at least `minWidth` wide, or None (Qt keeps
  // small helper windows with the same title).
  Window findViewable(const std::string& title, int minWidth = 1) {
    Window rootReturn, parent, *children = nullptr;
    unsigned count = 0;
    Window found = None;
    if (XQueryTree(display_, root(), &rootReturn, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && found == None; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(display_, children[i], &a) && a.map_state == IsViewable && a.width >= minWidth &&
            this->title(children[i]) == title)
          found = children[i];
      }
    }
    if (children) XFree(children);
    return found;
  }

  Window inputFocus() {
    Window w = None;
    int revert = 0;
    XGetInputFocus(display_, &w, &revert);
    return w;
  }

  // _NET_WM_WINDOW_OPACITY as a fraction; nullopt when the window has none (fully opaque).
  std::optional<double> opacity(Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::optional<double> out;
    if (XGetWindowProperty(display_, w, opacity_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        type == XA_CARDINAL && count == 1 && data) {
      out = static_cast<double>(*reinterpret_cast<unsigned long*>(data) & 0xffffffffUL) / 0xffffffffUL;
    }
    if (data) XFree(data);
    return out;
  }
  Atom opacityAtom() const { return opacity_; }

  // Where `w`'s (0, 0) is on the screen.
  std::pair<int, int> origin(Window w) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display_, w, root(), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // A person clicks into the window; with no window manager on this display the test gives
  // it the keyboard focus, as the manager would on that click.
  void activate(Window w, int x, int y) {
    auto [ox, oy] = origin(w);
    click(ox + x, oy + y);
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(milliseconds(100));
  }

  // The keyboard focus alone, as a window manager gives it when the window comes up.
  void focus(Window w) {
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(milliseconds(100));
  }

  void click(int screenX, int screenY) {
    XTestFakeMotionEvent(display_, -1, screenX, screenY, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(milliseconds(30));
    XTestFakeButtonEvent(display_, Button1, True, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(milliseconds(30));
    XTestFakeButtonEvent(display_, Button1, False, CurrentTime);
    XSync(display_, False);
  }

  // The mouse wheel turned down `clicks` steps where the pointer is.
  void scrollDown(int clicks) {
    for (int i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(display_, Button5, True, CurrentTime);
      XTestFakeButtonEvent(display_, Button5, False, CurrentTime);
      XSync(display_, False);
      std::this_thread::sleep_for(milliseconds(30));
    }
  }

  void press(KeySym sym, bool shift = false) {
    KeyCode code = XKeysymToKeycode(display_, sym);
    KeyCode shiftCode = XKeysymToKeycode(display_, XK_Shift_L);
    if (code == 0) throw std::runtime_error("no key for keysym " + std::to_string(sym));
    if (shift) XTestFakeKeyEvent(display_, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display_, shiftCode, False, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(milliseconds(15));
  }

  void tab(int times = 1) {
    for (int i = 0; i < times; ++i) press(XK_Tab);
  }

  // Letters and digits, as typed on a US keyboard.
  void type(const std::string& text) {
    for (char c : text) {
      if (!std::isalnum(static_cast<unsigned char>(c))) throw std::runtime_error("cannot type '" + text + "'");
      char lower[2] = {static_cast<char>(std::tolower(static_cast<unsigned char>(c))), 0};
      press(XStringToKeysym(lower), std::isupper(static_cast<unsigned char>(c)) != 0);
    }
  }

  // Handles the events that have arrived, waiting up to `timeout` for the first.
  void pump(milliseconds timeout) { pumpAll({this}, timeout); }

  // The same over several displays at once: whichever display has an event first is read
  // first, so each press is stamped when it arrives.
  static void pumpAll(const std::vector<Desk*>& desks, milliseconds timeout) {
    std::vector<pollfd> fds;
    bool pending = false;
    for (Desk* d : desks) {
      pending = pending || XPending(d->display_);
      fds.push_back({d->fd(), POLLIN, 0});
    }
    if (!pending) ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    for (Desk* d : desks) d->drain();
  }

  void drain() {
    while (XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == ButtonPress)
        presses_.push_back({e.xbutton.window, e.xbutton.x, e.xbutton.y, Clock::now()});
      else if (e.type == MapNotify)
        mapped_.insert({e.xmap.window, Clock::now()});
    }
  }

  const std::vector<Press>& presses() const { return presses_; }

 private:
  Display* display_;
  Atom opacity_;
  std::vector<Press> presses_;
  std::map<Window, Clock::time_point> mapped_;
};

// What a keelhaven process needs to live in `home` alone: its settings, runtime files and
// Qt's runtime folder there, on `display`; `extra` adds or replaces variables.
inline std::vector<std::string> keelhavenEnvironment(const std::filesystem::path& home, const std::string& display,
                                                     const std::map<std::string, std::string>& extra = {}) {
  std::filesystem::create_directories(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  std::map<std::string, std::string> changes{{"DISPLAY", display},
                                             {"HOME", home.string()},
                                             {"APPDATA", (home / "appdata").string()},
                                             {"LOCALAPPDATA", (home / "localappdata").string()},
                                             {"XDG_CONFIG_HOME", (home / "config").string()},
                                             {"XDG_CACHE_HOME", (home / "cache").string()},
                                             {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                             {"QT_QPA_PLATFORM", ""},
                                             {"QT_QUICK_BACKEND", ""},
                                             {"WAYLAND_DISPLAY", ""},
                                             {"XAUTHORITY", ""}};
  for (const auto& [name, value] : extra) changes[name] = value;
  return environmentWith(changes);
}

// An update URL that fails at once without leaving the machine: https on a closed
// loopback port (port 9, discard, is not served here).
inline const char* kNoUpdateUrl = "https://127.0.0.1:9/Keelhaven/update.json";

// The start page by keyboard: the empty name field has the focus when the page opens, and
// Enter in it creates the lobby. Focus order from there: Create Lobby, code field, Paste,
// Join Lobby. `w` must have the keyboard focus.
inline void createLobbyByKeyboard(Desk& desk, const std::string& name) {
  desk.type(name);
  desk.press(XK_Return);
}

}  // namespace khv::e2e

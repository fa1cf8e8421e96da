// The built Tumbix as a process: where no display can be opened, and under a session
// manager that asks it to commit its data, cancels the logout and later ends the session.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/x_server.h"

// Last: they define macros (Bool, Status) that clash with names in the headers above.
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::Line;
using testing_support::PrivateXServer;

// A private scratch directory, removed at the end.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/tumbix-app-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~Scratch() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for the test and the programs it starts, and puts back
// what was there before.
class EnvSetting {
 public:
  EnvSetting(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvSetting() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// An X display number that no server answers: neither its socket file nor its
// abstract socket exists.
std::string unservedDisplay() {
  std::ifstream unix("/proc/net/unix");
  const std::string sockets((std::istreambuf_iterator<char>(unix)), std::istreambuf_iterator<char>());
  for (int n = 7000 + ::getpid() % 900;; ++n) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (!fs::exists(socket) && sockets.find("@" + socket + "\n") == std::string::npos) return ":" + std::to_string(n);
  }
}

// A copy of the app beside a stand-in daemon that only leaves a mark when started.
fs::path appWithMarkingDaemon(const fs::path& dir, const fs::path& mark) {
  fs::create_directories(dir / "Resources");
  // The app finds its bundle from its own path, which resolves links: a hard link or a copy.
  std::error_code linkError;
  fs::create_hard_link(TUMBIX_APP, dir / "Tumbix", linkError);
  if (linkError) fs::copy_file(TUMBIX_APP, dir / "Tumbix");
  std::ofstream(dir / "Resources" / "tumbix-core") << "#!/bin/sh\ntouch '" << mark.string() << "'\nexec cat\n";
  fs::permissions(dir / "Resources" / "tumbix-core", fs::perms::owner_all);
  return dir / "Tumbix";
}

TEST(AppProcess, WithoutADisplayItSaysSoInOneLineAndEndsWithStatusOne) {
  Scratch scratch;
  const fs::path mark = scratch.path() / "daemon-started";
  const fs::path app = appWithMarkingDaemon(scratch.path() / "bundle", mark);
  const std::string unserved = unservedDisplay();
  const struct {
    const char* display;
    const char* platform;
    std::string line;
  } cases[] = {
      {unserved.c_str(), nullptr, "Tumbix: cannot open a graphical session on display \"" + unserved + "\"\n"},
      {unserved.c_str(), "xcb", "Tumbix: cannot open a graphical session on display \"" + unserved + "\"\n"},
      {nullptr, nullptr, "Tumbix: cannot open a graphical session: DISPLAY is not set\n"},
  };
  const EnvSetting noWayland("WAYLAND_DISPLAY", nullptr);
  const EnvSetting config("XDG_CONFIG_HOME", scratch.path().c_str());
  for (const auto& c : cases) {
    const EnvSetting display("DISPLAY", c.display);
    const EnvSetting platform("QT_QPA_PLATFORM", c.platform);
    Child child = Child::start(app, std::string());
    const auto ended = child.wait(20s);
    EXPECT_TRUE(ended.exited) << "ended by signal " << ended.signal;
    EXPECT_EQ(ended.code, 1);
    EXPECT_EQ(child.out(), c.line);
    EXPECT_FALSE(fs::exists(mark)) << "a daemon was started";
  }
}

// The session manager's side of the X session management protocol, for one client.
class SessionManager {
 public:
  SessionManager() {
    // The default ends the whole process when a client's connection breaks.
    IceSetIOErrorHandler([](IceConn) {});
    char error[256] = "";
    if (!SmsInitialize("tumbix-test", "1", newClient, this, acceptAnyHost, sizeof error, error)) {
      throw std::runtime_error(std::string("SmsInitialize: ") + error);
    }
    if (!IceListenForConnections(&listenerCount_, &listeners_, sizeof error, error)) {
      throw std::runtime_error(std::string("IceListenForConnections: ") + error);
    }
    for (int i = 0; i < listenerCount_; ++i) IceSetHostBasedAuthProc(listeners_[i], acceptAnyHost);
    char* ids = IceComposeNetworkIdList(listenerCount_, listeners_);
    address_ = ids;
    std::free(ids);
  }
  ~SessionManager() {
    // The client's protocol goes first (a connection still in use is only marked for
    // closing), and the connection closes without asking the client, which is gone by now.
    if (client_) SmsCleanUp(client_);
    if (ice_) {
      IceSetShutdownNegotiation(ice_, False);
      IceCloseConnection(ice_);
    }
    IceFreeListenObjs(listenerCount_, listeners_);
  }

  const std::string& address() const { return address_; }

  // Serves the connection until `done` holds, at most `limit`.
  bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::vector<pollfd> fds;
      for (int i = 0; i < listenerCount_; ++i) fds.push_back({IceGetListenConnectionNumber(listeners_[i]), POLLIN, 0});
      if (ice_) fds.push_back({IceConnectionNumber(ice_), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (int i = 0; i < listenerCount_; ++i) {
        if (!(fds[i].revents & POLLIN) || ice_) continue;
        IceAcceptStatus status;
        ice_ = IceAcceptConnection(listeners_[i], &status);
        while (ice_ && IceConnectionStatus(ice_) == IceConnectPending) IceProcessMessages(ice_, nullptr, nullptr);
      }
      if (ice_ && fds.back().revents & (POLLIN | POLLHUP)) {
        if (IceProcessMessages(ice_, nullptr, nullptr) != IceProcessMessagesSuccess) {
          closed = true;
          ice_ = nullptr;
        }
      }
    }
    return true;
  }

  // A logout: the client commits its data and saves its state, and may be ended next.
  void logoutRequest() { SmsSaveYourself(client_, SmSaveBoth, True, SmInteractStyleNone, False); }
  void cancelLogout() { SmsShutdownCancelled(client_); }
  void endSession() { SmsDie(client_); }

  bool registered = false;
  int savesDone = 0;
  bool closed = false;

 private:
  static Bool acceptAnyHost(char*) { return True; }  // the library frees the name

  static Status newClient(SmsConn conn, SmPointer data, unsigned long* mask, SmsCallbacks* cb, char**) {
    auto* self = static_cast<SessionManager*>(data);
    self->client_ = conn;
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
            SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
            SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
            SmsGetPropertiesProcMask;
    cb->register_client = {[](SmsConn c, SmPointer d, char* previous) -> Status {
                             std::free(previous);
                             char id[] = "1tumbix-test-client";
                             SmsRegisterClientReply(c, id);
                             static_cast<SessionManager*>(d)->registered = true;
                             return 1;
                           },
                           self};
    cb->interact_request = {[](SmsConn c, SmPointer, int) { SmsInteract(c); }, self};
    cb->interact_done = {[](SmsConn, SmPointer, Bool) {}, self};
    cb->save_yourself_request = {[](SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}, self};
    cb->save_yourself_phase2_request = {[](SmsConn c, SmPointer) { SmsSaveYourselfPhase2(c); }, self};
    cb->save_yourself_done = {[](SmsConn, SmPointer d, Bool) { ++static_cast<SessionManager*>(d)->savesDone; },
                              self};
    cb->close_connection = {[](SmsConn, SmPointer d, int count, char** reasons) {
                              SmFreeReasons(count, reasons);
                              static_cast<SessionManager*>(d)->closed = true;
                            },
                            self};
    cb->set_properties = {[](SmsConn, SmPointer, int count, SmProp** props) {
                            for (int i = 0; i < count; ++i) SmFreeProperty(props[i]);
                            std::free(props);
                          },
                          self};
    cb->delete_properties = {[](SmsConn, SmPointer, int count, char** names) {
                               for (int i = 0; i < count; ++i) std::free(names[i]);
                               std::free(names);
                             },
                             self};
    cb->get_properties = {[](SmsConn c, SmPointer) { SmsReturnProperties(c, 0, nullptr); }, self};
    return 1;
  }

  int listenerCount_ = 0;
  IceListenObj* listeners_ = nullptr;
  std::string address_;
  IceConn ice_ = nullptr;
  SmsConn client_ = nullptr;
};

// Reads the app's lines until one starts with `prefix`; all lines read go to `seen`.
bool readUntil(Child& app, const std::string& prefix, std::vector<std::string>& seen) {
  for (;;) {
    const Line line = app.readLine(20s);
    if (line.kind != Line::kLine) return false;
    seen.push_back(line.text);
    if (line.text.rfind(prefix, 0) == 0) return true;
  }
}

TEST(AppProcess, ACommitRequestAloneDoesNotEndTheAppTheSessionsEndDoes) {
  Scratch scratch;
  PrivateXServer x;
  SessionManager manager;
  const fs::path socket = scratch.path() / "sim.sock";
  const EnvSetting settings[] = {
      {"DISPLAY", x.display().c_str()},
      {"QT_QPA_PLATFORM", "xcb"},
      {"WAYLAND_DISPLAY", nullptr},
      {"SESSION_MANAGER", manager.address().c_str()},
      {"ICEAUTHORITY", (scratch.path() / "no-ice-authority").c_str()},
      {"XDG_CONFIG_HOME", scratch.path().c_str()},
      {"TUMBIX_SIM_SOCKET", socket.c_str()},
      {"SDL_AUDIODRIVER", "dummy"},
  };
  Child app = Child::start(TUMBIX_APP, std::string(), {}, {.pipeOutput = true});
  // The app joins the session while its application object is made, before its daemon.
  ASSERT_TRUE(manager.serveUntil([&] { return manager.registered; }, 20s)) << "the app joined no session";
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(app, "IPC: daemon started", seen));

  manager.logoutRequest();
  ASSERT_TRUE(manager.serveUntil([&] { return manager.savesDone == 1; }, 20s));
  manager.cancelLogout();

  // Still at work: a slap is still handled, with the daemon still running.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(std::system((std::string(TUMBIX_SLAP) + " 1.0").c_str()), 0);
  EXPECT_TRUE(readUntil(app, "IPC: hit event", seen));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "IPC: daemon terminated"), 0);

  manager.endSession();
  manager.serveUntil([&] { return manager.closed; }, 5s);
  EXPECT_TRUE(readUntil(app, "IPC: daemon terminated", seen));
  const auto ended = app.wait(20s);
  EXPECT_TRUE(ended.exited);
  EXPECT_EQ(ended.code, 0);
}

}  // namespace

// Measures the daemon with its sensor stand-in, as a user would feel it:
//   daemon_measure latency [SLAPS]   delay from an impact entering the stand-in to the
//                                    first hit line, over SLAPS slaps (default 50)
//   daemon_measure idle [SECONDS]    CPU the daemon uses while nothing happens
// Not a test: it reports numbers and asserts nothing.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::Child;
using testing_support::Line;
namespace fs = std::filesystem;

struct Daemon {
  fs::path dir;
  fs::path socket;
  Child child;
};

Daemon startDaemon() {
  char tmpl[] = "/tmp/tumbix-measure-XXXXXX";
  if (!::mkdtemp(tmpl)) std::exit(1);
  const fs::path dir = tmpl;
  const fs::path sock = dir / "sim.sock";
  auto child = Child::start(TUMBIX_CORE, std::nullopt, {"TUMBIX_SIM_SOCKET=" + sock.string()}, {.pipeOutput = true, .args = {}});
  const auto deadline = Clock::now() + 10s;
  while (!fs::exists(sock)) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the daemon's sensor never started\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(1ms);
  }
  // A slap in the very first samples becomes the high-pass filter's starting point,
  // and it then rings down like a step (about half a second) instead of an impulse:
  // let the sensor settle first, as a real start-up does.
  std::this_thread::sleep_for(1s);
  return {dir, sock, std::move(child)};
}

void sendImpact(const fs::path& sock, double peak) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  const std::string msg = "impact " + std::to_string(peak);
  if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    std::perror("sendto");
    std::exit(1);
  }
  ::close(fd);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int latency(int slaps) {
  auto d = startDaemon();
  std::vector<double> delays;
  std::vector<int> lines;
  for (int i = 0; i < slaps; ++i) {
    const auto t0 = Clock::now();
    sendImpact(d.socket, 0.5);
    const Line first = d.child.readLine(2s);
    if (first.kind != Line::kLine) {
      std::printf("slap %d: no hit line\n", i + 1);
      continue;
    }
    delays.push_back(ms(first.at - t0));
    int count = 1;
    auto last = first.at;
    // Let the ring-down finish, so each slap starts from a quiet sensor.
    for (Line l; (l = d.child.readLine(1200ms)).kind == Line::kLine; last = l.at) ++count;
    lines.push_back(count);
    std::printf("slap %2d: first hit after %5.1f ms, %2d lines over %5.1f ms\n", i + 1, delays.back(),
                count, ms(last - first.at));
  }
  std::sort(delays.begin(), delays.end());
  std::sort(lines.begin(), lines.end());
  if (delays.empty()) return 1;
  std::printf("slaps: %d, with hits: %zu\n", slaps, delays.size());
  std::printf("impact to first hit line: median %.1f ms, best %.1f ms, worst %.1f ms\n",
              delays[delays.size() / 2], delays.front(), delays.back());
  std::printf("hit lines per slap: median %d, min %d, max %d\n", lines[lines.size() / 2], lines.front(),
              lines.back());
  d.child.closeInput();
  d.child.wait();
  fs::remove_all(d.dir);
  return 0;
}

// user + system time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

int idle(int seconds) {
  auto d = startDaemon();
  const long before = cpuTicks(d.child.pid());
  const auto t0 = Clock::now();
  const Line l = d.child.readLine(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const long after = cpuTicks(d.child.pid());
  const double cpu = static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("idle for %.1f s: %.2f s of CPU (%.2f%% of one core)%s\n", wall, cpu, 100 * cpu / wall,
              l.kind == Line::kLine ? ", and a hit line appeared" : "");
  d.child.closeInput();
  d.child.wait();
  fs::remove_all(d.dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "latency") return latency(argc > 2 ? std::atoi(argv[2]) : 50);
  if (mode == "idle") return idle(argc > 2 ? std::atoi(argv[2]) : 60);
  std::fprintf(stderr, "usage: daemon_measure latency [SLAPS] | idle [SECONDS]\n");
  return 2;
}

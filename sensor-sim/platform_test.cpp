// The stand-in libraries driven the way the daemon drives them: loaded by full
// path, every name bound with dlsym, the devices served by the run loop of the
// thread that scheduled them.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sensor/decimation.h"
#include "sensor/platform_abi.h"

extern char** environ;

namespace {

namespace abi = sensor::abi;
namespace fs = std::filesystem;

constexpr std::uint32_t kUTF8 = 0x08000100;
constexpr abi::CFIndex kSInt32 = 3, kSInt64 = 4;
constexpr std::int32_t kRunFinished = 1, kRunTimedOut = 3, kRunHandledSource = 4;
constexpr std::size_t kBufferSize = 4096;
constexpr double kCountsPerG = 65536;

struct Platform {
  void* iokit = nullptr;
  void* cf = nullptr;
  abi::IOServiceMatchingFn IOServiceMatching;
  abi::IOServiceGetMatchingServicesFn IOServiceGetMatchingServices;
  abi::IOIteratorNextFn IOIteratorNext;
  abi::IOObjectReleaseFn IOObjectRelease;
  abi::IORegistryEntryCreateCFPropertyFn IORegistryEntryCreateCFProperty;
  abi::IORegistryEntrySetCFPropertyFn IORegistryEntrySetCFProperty;
  abi::IOHIDDeviceCreateFn IOHIDDeviceCreate;
  abi::IOHIDDeviceOpenFn IOHIDDeviceOpen;
  abi::IOHIDDeviceRegisterInputReportCallbackFn IOHIDDeviceRegisterInputReportCallback;
  abi::IOHIDDeviceScheduleWithRunLoopFn IOHIDDeviceScheduleWithRunLoop;
  abi::CFStringCreateWithCStringFn CFStringCreateWithCString;
  abi::CFNumberCreateFn CFNumberCreate;
  abi::CFNumberGetValueFn CFNumberGetValue;
  abi::CFRunLoopGetCurrentFn CFRunLoopGetCurrent;
  abi::CFRunLoopRunInModeFn CFRunLoopRunInMode;
  abi::CFTypeRef kCFAllocatorDefault;
  abi::CFTypeRef kCFRunLoopDefaultMode;

  template <class Fn>
  static void bind(Fn& fn, void* lib, const char* name) {
    void* sym = ::dlsym(lib, name);
    if (!sym) throw std::runtime_error(std::string("dlsym ") + name + ": " + ::dlerror());
    fn = reinterpret_cast<Fn>(sym);
  }

  Platform() {
    // IOKit first, as the daemon loads it: it must find its CoreFoundation by itself.
    iokit = ::dlopen(SIM_IOKIT, RTLD_LAZY);
    if (!iokit) throw std::runtime_error(std::string("dlopen IOKit: ") + ::dlerror());
    cf = ::dlopen(SIM_COREFOUNDATION, RTLD_LAZY);
    if (!cf) throw std::runtime_error(std::string("dlopen CoreFoundation: ") + ::dlerror());
    bind(IOServiceMatching, iokit, "IOServiceMatching");
    bind(IOServiceGetMatchingServices, iokit, "IOServiceGetMatchingServices");
    bind(IOIteratorNext, iokit, "IOIteratorNext");
    bind(IOObjectRelease, iokit, "IOObjectRelease");
    bind(IORegistryEntryCreateCFProperty, iokit, "IORegistryEntryCreateCFProperty");
    bind(IORegistryEntrySetCFProperty, iokit, "IORegistryEntrySetCFProperty");
    bind(IOHIDDeviceCreate, iokit, "IOHIDDeviceCreate");
    bind(IOHIDDeviceOpen, iokit, "IOHIDDeviceOpen");
    bind(IOHIDDeviceRegisterInputReportCallback, iokit, "IOHIDDeviceRegisterInputReportCallback");
    bind(IOHIDDeviceScheduleWithRunLoop, iokit, "IOHIDDeviceScheduleWithRunLoop");
    bind(CFStringCreateWithCString, cf, "CFStringCreateWithCString");
    bind(CFNumberCreate, cf, "CFNumberCreate");
    bind(CFNumberGetValue, cf, "CFNumberGetValue");
    bind(CFRunLoopGetCurrent, cf, "CFRunLoopGetCurrent");
    bind(CFRunLoopRunInMode, cf, "CFRunLoopRunInMode");
    const abi::CFTypeRef* allocator;
    const abi::CFTypeRef* mode;
    bind(allocator, cf, "kCFAllocatorDefault");
    bind(mode, cf, "kCFRunLoopDefaultMode");
    kCFAllocatorDefault = *allocator;
    kCFRunLoopDefaultMode = *mode;
  }
};

const Platform& P() {
  static const Platform platform;
  return platform;
}

// One process, one socket: the control channel is made when the first
// accelerometer is scheduled, so its place is fixed before any test runs.
class SimEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/tumbix-sim-platform-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir = tmpl;
    ::setenv("TUMBIX_SIM_SOCKET", (dir + "/sim.sock").c_str(), 1);
    ::unsetenv("TUMBIX_SIM_TRACE");
    ::unsetenv("TUMBIX_SIM_FAULT");
  }
  void TearDown() override { fs::remove_all(dir); }
  static inline std::string dir;
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new SimEnvironment);

}  // namespace

// The stand-in has no release function: what it makes lives as long as the program, in
// the tests as in the daemon. The tests make everything through these, and only
// through these, so that the leak checker can be told to pass over exactly these
// objects (tests/sanitizers/lsan.supp): by the name of this namespace, which is why it
// stands outside the unnamed one, and by the frame of each function, which is why the
// test is built without tail calls.
namespace lifelong {
[[gnu::noinline]] sensor::abi::CFTypeRef string(const char* s, std::uint32_t encoding = kUTF8) {
  return P().CFStringCreateWithCString(nullptr, s, encoding);
}
[[gnu::noinline]] sensor::abi::CFTypeRef number(sensor::abi::CFIndex type, const void* value) {
  return P().CFNumberCreate(nullptr, type, value);
}
[[gnu::noinline]] void* matching(const char* className) { return P().IOServiceMatching(className); }
[[gnu::noinline]] sensor::abi::CFTypeRef property(sensor::abi::io_object_t service, const char* key) {
  return P().IORegistryEntryCreateCFProperty(service, string(key), nullptr, 0);
}
[[gnu::noinline]] void* device(sensor::abi::io_object_t service) {
  return P().IOHIDDeviceCreate(P().kCFAllocatorDefault, service);
}
}  // namespace lifelong

namespace {

abi::CFTypeRef str(const char* s) { return lifelong::string(s); }

abi::CFTypeRef num32(std::int32_t v) { return lifelong::number(kSInt32, &v); }

std::optional<std::int64_t> prop(abi::io_object_t service, const char* key) {
  abi::CFTypeRef v = lifelong::property(service, key);
  std::int64_t out = 0;
  if (!v || !P().CFNumberGetValue(v, kSInt64, &out)) return std::nullopt;
  return out;
}

struct Lookup {
  abi::IOReturn status;
  std::vector<abi::io_object_t> services;
};

Lookup lookup(const char* className) {
  abi::io_object_t iterator = 0;
  Lookup out{P().IOServiceGetMatchingServices(0, lifelong::matching(className), &iterator), {}};
  if (out.status != 0) return out;
  for (abi::io_object_t s; (s = P().IOIteratorNext(iterator)) != 0;) out.services.push_back(s);
  P().IOObjectRelease(iterator);
  return out;
}

// The daemon's power-up, with the values given.
void writeDrivers(std::int32_t reporting, std::int32_t power, std::int32_t intervalUS) {
  for (abi::io_object_t d : lookup("AppleSPUHIDDriver").services) {
    P().IORegistryEntrySetCFProperty(d, str("SensorPropertyReportingState"), num32(reporting));
    P().IORegistryEntrySetCFProperty(d, str("SensorPropertyPowerState"), num32(power));
    P().IORegistryEntrySetCFProperty(d, str("ReportInterval"), num32(intervalUS));
  }
}
void powerUp() { writeDrivers(1, 1, 1000); }

abi::io_object_t findDevice(std::int64_t page, std::int64_t usage) {
  for (abi::io_object_t s : lookup("AppleSPUHIDDevice").services) {
    if (prop(s, "PrimaryUsagePage") == page && prop(s, "PrimaryUsage") == usage) return s;
  }
  return 0;
}

struct Report {
  std::vector<std::uint8_t> bytes;
  std::int32_t axis(std::size_t at) const {
    std::int32_t v;
    std::memcpy(&v, bytes.data() + at, 4);  // little-endian host
    return v;
  }
};

// A device the way the daemon sets one up, collecting what its callback is given.
struct Device {
  void* handle = nullptr;
  std::unique_ptr<std::uint8_t[]> buffer = std::make_unique<std::uint8_t[]>(kBufferSize);
  std::vector<Report> reports;
  std::thread::id servedOn;
  bool argumentsAsExpected = true;

  static void callback(void* context, abi::IOReturn result, void* sender, std::int32_t type, std::uint32_t reportID,
                       std::uint8_t* report, abi::CFIndex length) {
    auto* d = static_cast<Device*>(context);
    d->argumentsAsExpected = d->argumentsAsExpected && result == 0 && sender == d->handle && type == 1 &&
                             reportID == 0 && report == d->buffer.get() && length > 0;
    d->servedOn = std::this_thread::get_id();
    d->reports.push_back({{report, report + length}});
  }

  // Created, opened, given the callback and scheduled on the calling thread's run loop.
  bool attach(abi::io_object_t service) {
    handle = lifelong::device(service);
    if (!handle || P().IOHIDDeviceOpen(handle, 0) != 0) return false;
    P().IOHIDDeviceRegisterInputReportCallback(handle, buffer.get(), kBufferSize, callback, this);
    P().IOHIDDeviceScheduleWithRunLoop(handle, P().CFRunLoopGetCurrent(), P().kCFRunLoopDefaultMode);
    return true;
  }
};

// Runs the current thread's run loop in short calls until `done`, within a budget
// that only keeps a broken build from hanging.
void runUntil(const std::function<bool()>& done, double budgetSeconds = 20) {
  for (double spent = 0; !done() && spent < budgetSeconds; spent += 0.05) {
    P().CFRunLoopRunInMode(P().kCFRunLoopDefaultMode, 0.05, false);
  }
}

// Each test serves its devices on a thread of its own; when it ends, the devices
// scheduled there are never served again.
void onOwnThread(const std::function<void()>& body) { std::thread(body).join(); }

struct Exit {
  int code = -1;
  std::string err;
};

Exit run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& mine : env) replaced |= entry.substr(0, entry.find('=')) == mine.substr(0, mine.find('='));
    if (!replaced) envs.emplace_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);

  const int err = ::memfd_create("stderr", MFD_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  pid_t pid;
  Exit out;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    char buf[4096];
    const ssize_t n = ::pread(err, buf, sizeof buf, 0);
    if (n > 0) out.err.assign(buf, static_cast<std::size_t>(n));
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(err);
  return out;
}

std::string command(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

TEST(SimLibraries, ExportOnlyThePlatformNames) {
  if (command("command -v nm").empty()) GTEST_SKIP() << "nm is not installed";
  const auto exported = [](const char* lib) {
    std::set<std::string> names;
    std::istringstream lines(command(std::string("nm -D --defined-only ") + lib));
    for (std::string line; std::getline(lines, line);) names.insert(line.substr(line.find_last_of(' ') + 1));
    return names;
  };
  EXPECT_EQ(exported(SIM_IOKIT),
            (std::set<std::string>{"IOHIDDeviceCreate", "IOHIDDeviceOpen", "IOHIDDeviceRegisterInputReportCallback",
                                   "IOHIDDeviceScheduleWithRunLoop", "IOIteratorNext", "IOObjectRelease",
                                   "IORegistryEntryCreateCFProperty", "IORegistryEntrySetCFProperty",
                                   "IOServiceGetMatchingServices", "IOServiceMatching"}));
  std::set<std::string> cf;
  for (const std::string& n : exported(SIM_COREFOUNDATION)) {
    if (!n.starts_with("tumbixsim_")) cf.insert(n);
  }
  EXPECT_EQ(cf,
            (std::set<std::string>{"CFNumberCreate", "CFNumberGetValue", "CFRunLoopGetCurrent", "CFRunLoopRunInMode",
                                   "CFStringCreateWithCString", "kCFAllocatorDefault", "kCFRunLoopDefaultMode"}));
}

TEST(SimLibraries, IOKitFindsItsCoreFoundationBesideItselfOnly) {
  if (command("command -v readelf").empty()) GTEST_SKIP() << "readelf is not installed";
  const std::string dynamic = command(std::string("readelf -d ") + SIM_IOKIT);
  EXPECT_NE(dynamic.find("(NEEDED)             Shared library: [libsim-CoreFoundation.so]"), std::string::npos)
      << dynamic;
  EXPECT_NE(dynamic.find("(RUNPATH)            Library runpath: [$ORIGIN]"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("(RPATH)"), std::string::npos) << dynamic;
}

TEST(SimCoreFoundation, NumbersConvertOnlyWhenTheValueSurvives) {
  const struct {
    abi::CFIndex from;
    double value;
    abi::CFIndex to;
    bool ok;
    double want;
  } cases[] = {
      {kSInt32, 7, kSInt64, true, 7},
      {kSInt32, -0x80000000LL, kSInt64, true, -0x80000000LL},
      {kSInt64, 0x7FFFFFFF, kSInt32, true, 0x7FFFFFFF},
      {kSInt64, 0x80000000LL, kSInt32, false, 0},
      {kSInt64, -1, kSInt32, true, -1},
      {6 /* Float64 */, 2, kSInt64, true, 2},
      {6, 1.5, kSInt64, false, 0},
      {6, 1e300, kSInt64, false, 0},
      {kSInt32, 3, 6, true, 3},
  };
  for (const auto& c : cases) {
    abi::CFTypeRef n;
    if (c.from == 6) {
      n = lifelong::number(c.from, &c.value);
    } else {
      const std::int64_t v64 = static_cast<std::int64_t>(c.value);
      const std::int32_t v32 = static_cast<std::int32_t>(v64);
      n = lifelong::number(c.from, c.from == kSInt32 ? static_cast<const void*>(&v32) : &v64);
    }
    ASSERT_TRUE(n);
    if (c.to == 6) {
      double out = 0;
      EXPECT_EQ(P().CFNumberGetValue(n, c.to, &out), c.ok);
      if (c.ok) {
        EXPECT_EQ(out, c.want);
      }
    } else {
      std::int64_t out = 0;
      EXPECT_EQ(P().CFNumberGetValue(n, c.to, &out), c.ok) << c.value << " into type " << c.to;
      if (c.ok) {
        EXPECT_EQ(c.to == kSInt32 ? static_cast<std::int32_t>(out) : out, c.want) << c.value;
      }
    }
  }
  std::int64_t out;
  const std::int32_t one = 1;
  EXPECT_EQ(P().CFNumberGetValue(str("7"), kSInt64, &out), 0) << "a string is no number";
  EXPECT_EQ(P().CFNumberGetValue(num32(1), 99, &out), 0) << "an unknown type";
  EXPECT_EQ(lifelong::number(99, &one), nullptr);
}

TEST(SimCoreFoundation, StringsMustBeValidInTheirEncoding) {
  EXPECT_TRUE(str("SensorPropertyPowerState"));
  EXPECT_TRUE(str("caf\xC3\xA9"));
  EXPECT_FALSE(str("caf\xE9"));
  EXPECT_FALSE(lifelong::string("x", 0x12345));
  EXPECT_TRUE(P().kCFAllocatorDefault);
  EXPECT_TRUE(P().kCFRunLoopDefaultMode);
}

TEST(SimRegistry, ShowsOneDriverAndTheSensorProcessorsDevices) {
  const Lookup drivers = lookup("AppleSPUHIDDriver");
  EXPECT_EQ(drivers.status, 0);
  EXPECT_EQ(drivers.services.size(), 1u);

  const Lookup devices = lookup("AppleSPUHIDDevice");
  ASSERT_EQ(devices.status, 0);
  std::multiset<std::pair<std::int64_t, std::int64_t>> usages;
  int withoutUsage = 0;
  for (abi::io_object_t s : devices.services) {
    const auto page = prop(s, "PrimaryUsagePage");
    const auto usage = prop(s, "PrimaryUsage");
    if (!page && !usage) {
      ++withoutUsage;
      continue;
    }
    ASSERT_TRUE(page && usage);
    usages.insert({*page, *usage});
  }
  EXPECT_EQ(usages, (std::multiset<std::pair<std::int64_t, std::int64_t>>{
                        {0xFF00, 3}, {0xFF00, 9}, {0xFF00, 4}, {0x20, 0x8A}}));
  EXPECT_EQ(withoutUsage, 1);

  const Lookup none = lookup("NoSuchClass");
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.services.empty());
  EXPECT_EQ(lifelong::device(drivers.services.at(0)), nullptr)
      << "a driver is not a HID device";
}

TEST(SimPlatform, AccelerometerReportsGravityOnlyOnceTheDriversArePoweredUp) {
  onOwnThread([] {
    writeDrivers(0, 0, 1000);
    Device accel;
    ASSERT_TRUE(accel.attach(findDevice(0xFF00, 3)));
    EXPECT_EQ(P().CFRunLoopRunInMode(P().kCFRunLoopDefaultMode, 0.3, false), kRunTimedOut);
    EXPECT_TRUE(accel.reports.empty()) << "reports before the power-up writes";

    powerUp();
    runUntil([&] { return accel.reports.size() >= 200; });
    ASSERT_GE(accel.reports.size(), 200u);
    EXPECT_TRUE(accel.argumentsAsExpected);
    EXPECT_EQ(accel.servedOn, std::this_thread::get_id());
    for (const Report& r : accel.reports) {
      ASSERT_EQ(r.bytes.size(), 22u);
      for (std::size_t i : {0, 1, 2, 3, 4, 5, 18, 19, 20, 21}) ASSERT_EQ(r.bytes[i], 0) << "byte " << i;
      EXPECT_NEAR(r.axis(6), 0, 0.01 * kCountsPerG);
      EXPECT_NEAR(r.axis(10), 0, 0.01 * kCountsPerG);
      EXPECT_NEAR(r.axis(14), -kCountsPerG, 0.01 * kCountsPerG);
    }
  });
}

TEST(SimPlatform, OtherSensorsDeliverReportsOfTheirOwnKinds) {
  onOwnThread([] {
    powerUp();
    Device gyro, light, lid;
    ASSERT_TRUE(gyro.attach(findDevice(0xFF00, 9)));
    ASSERT_TRUE(light.attach(findDevice(0xFF00, 4)));
    ASSERT_TRUE(lid.attach(findDevice(0x20, 0x8A)));
    runUntil([&] { return gyro.reports.size() >= 3 && light.reports.size() >= 3 && lid.reports.size() >= 3; });
    ASSERT_GE(gyro.reports.size(), 3u);
    ASSERT_GE(light.reports.size(), 3u);
    ASSERT_GE(lid.reports.size(), 3u);
    EXPECT_EQ(gyro.reports[0].bytes.size(), 22u);
    EXPECT_EQ(light.reports[0].bytes.size(), 122u);
    EXPECT_EQ(lid.reports[0].bytes, (std::vector<std::uint8_t>{0x01, 110, 0x00}));
  });
}

TEST(SimPlatform, RunLoopAnswersWithThePlatformsResultCodes) {
  onOwnThread([] {
    // Nothing to serve: the call comes back at once rather than sleeping out its time.
    EXPECT_EQ(P().CFRunLoopRunInMode(P().kCFRunLoopDefaultMode, 3600, false), kRunFinished);
    powerUp();
    Device accel;
    ASSERT_TRUE(accel.attach(findDevice(0xFF00, 3)));
    EXPECT_EQ(P().CFRunLoopRunInMode(P().kCFRunLoopDefaultMode, 20, true), kRunHandledSource);
    EXPECT_FALSE(accel.reports.empty());
    EXPECT_EQ(P().CFRunLoopRunInMode(str("SomeOtherMode"), 3600, false), kRunFinished);
    EXPECT_EQ(P().CFRunLoopRunInMode(P().kCFRunLoopDefaultMode, 0.01, false), kRunTimedOut);
  });
}

// The daemon keeps every IMUDecimation-th accelerometer report. Reports come in
// batches, one wake-up each, that end on the reports it keeps and hold no more
// than one of them, so the kept ones are never held back, at whatever interval the
// daemon asks for; a late wake-up must not shift that phase for good. A batch is as
// long as the stride allows while its reports fall due within 8 ms.
struct BatchCase {
  std::int32_t intervalUS;
  std::size_t batch;  // reports a prompt wake-up hands over
};

void PrintTo(const BatchCase& c, std::ostream* out) { *out << c.intervalUS << " us"; }

class AccelerometerBatches : public ::testing::TestWithParam<BatchCase> {};

TEST_P(AccelerometerBatches, EndOnEachKeptReportAlsoAfterALateWakeUp) {
  const BatchCase c = GetParam();
  onOwnThread([c] {
    writeDrivers(1, 1, c.intervalUS);
    Device accel;
    ASSERT_TRUE(accel.attach(findDevice(0xFF00, 3)));
    // One wake-up; whether it was a whole batch that ended where batches end.
    const auto oneBatch = [&] {
      const std::size_t before = accel.reports.size();
      EXPECT_EQ(P().CFRunLoopRunInMode(P().kCFRunLoopDefaultMode, 20, true), kRunHandledSource);
      const std::size_t after = accel.reports.size();
      return after % c.batch == 0 && after - before == c.batch;
    };
    oneBatch();
    EXPECT_GE(accel.reports.size(), c.batch) << "one wake-up per report";

    // Kept away from the loop past a batch's end, it catches up on everything due:
    // a count that no longer ends where a batch ends. With batches of one report
    // every count does, and there is no phase to shift.
    if (c.batch > 1) {
      for (int tries = 0; tries < 20 && accel.reports.size() % c.batch == 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::microseconds(11'300 + 1'000 * tries));
        oneBatch();
      }
      ASSERT_NE(accel.reports.size() % c.batch, 0u);
    }

    // Prompt wake-ups hand over whole batches again, ending where batches end; only a
    // late one may not, so a loaded machine just takes more batches to show it.
    int whole = 0;
    for (int i = 0; i < 200 && whole < 8; ++i) whole += oneBatch();
    EXPECT_EQ(whole, 8);
  });
}

// The stride is 8: a batch is 8, 4, 2 or 1 reports, the most of those that fall due
// within 8 ms at the interval (8 at 1 ms fills it exactly; 8 at 1.5 ms would take 12 ms,
// 4 at 3 ms also 12, and 2 at 5 ms 10).
static_assert(sensor::IMUDecimation == 8, "the batches below are worked out for a stride of 8");
INSTANTIATE_TEST_SUITE_P(Intervals, AccelerometerBatches,
                         ::testing::Values(BatchCase{500, 8}, BatchCase{700, 8}, BatchCase{1000, 8},
                                           BatchCase{1500, 4}, BatchCase{3000, 2}, BatchCase{5000, 1}),
                         [](const auto& p) { return std::to_string(p.param.intervalUS) + "us"; });

TEST(SimPlatform, SlapFromTumbixSlapShowsUpAsALargeZDeviation) {
  onOwnThread([] {
    powerUp();
    Device accel;
    ASSERT_TRUE(accel.attach(findDevice(0xFF00, 3)));
    runUntil([&] { return accel.reports.size() >= 10; });
    ASSERT_GE(accel.reports.size(), 10u);
    const std::size_t before = accel.reports.size();

    // The loop runs while the slap is sent: the reports it comes late for are made up
    // only so far back, and the slap program may take its time to end. A loop kept from
    // running for longer than that on a loaded machine skips the whole impact, as the
    // daemon would; the slap is then sent again, a few times at most.
    double largest = 0;
    for (int attempt = 0; attempt < 3 && largest <= 2; ++attempt) {
      std::future<Exit> slap = std::async(std::launch::async, [] { return run({TUMBIX_SLAP, "4"}); });
      runUntil([&] { return slap.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
      const Exit sent = slap.get();
      ASSERT_EQ(sent.code, 0) << sent.err;
      // The impact rings for a few tens of milliseconds after the program has sent it.
      runUntil([&] {
        for (std::size_t i = before; i < accel.reports.size(); ++i) {
          largest = std::max(largest, std::fabs(accel.reports[i].axis(14) + kCountsPerG) / kCountsPerG);
        }
        return largest > 2;
      }, 2);
    }
    EXPECT_GT(largest, 2) << "a 4 g slap, mostly along z";

    // And then the laptop lies still again.
    runUntil([&] {
      const std::size_t n = accel.reports.size();
      if (n < 100) return false;
      return std::all_of(accel.reports.end() - 100, accel.reports.end(),
                         [](const Report& r) { return std::fabs(r.axis(14) + kCountsPerG) < 0.01 * kCountsPerG; });
    });
    EXPECT_LT(std::fabs(accel.reports.back().axis(14) + kCountsPerG), 0.01 * kCountsPerG) << "still ringing";
  });
}

TEST(TumbixSlap, FailsClearlyWhenNothingListens) {
  const std::string nowhere = SimEnvironment::dir + "/nobody.sock";
  const Exit e = run({TUMBIX_SLAP}, {"TUMBIX_SIM_SOCKET=" + nowhere});
  EXPECT_EQ(e.code, 1);
  EXPECT_NE(e.err.find("nothing listens at " + nowhere), std::string::npos) << e.err;
}

TEST(TumbixSlap, RejectsAnInvalidPeak) {
  for (const char* peak : {"0", "-1", "16.5", "nan", "inf", "loud", ""}) {
    const Exit e = run({TUMBIX_SLAP, peak});
    EXPECT_EQ(e.code, 1) << peak;
    EXPECT_NE(e.err.find("PEAK_G"), std::string::npos) << e.err;
  }
  EXPECT_EQ(run({TUMBIX_SLAP, "1", "2"}).code, 1);
}

struct FaultCase {
  const char* fault;
  abi::IOReturn drivers, devices;
  std::size_t deviceCount;
  bool opens;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << '"' << c.fault << '"'; }

class FaultSwitch : public ::testing::TestWithParam<FaultCase> {
 protected:
  void TearDown() override { ::unsetenv("TUMBIX_SIM_FAULT"); }
};

TEST_P(FaultSwitch, ChangesWhatTheDaemonSees) {
  const FaultCase& c = GetParam();
  ::setenv("TUMBIX_SIM_FAULT", c.fault, 1);
  EXPECT_EQ(lookup("AppleSPUHIDDriver").status, c.drivers);
  const Lookup devices = lookup("AppleSPUHIDDevice");
  EXPECT_EQ(devices.status, c.devices);
  EXPECT_EQ(devices.services.size(), c.deviceCount);
  if (!devices.services.empty()) {
    void* device = lifelong::device(devices.services[0]);
    ASSERT_TRUE(device);
    EXPECT_EQ(P().IOHIDDeviceOpen(device, 0) == 0, c.opens);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FaultSwitch,
                         ::testing::Values(FaultCase{"", 0, 0, 5, true},
                                           FaultCase{"drivers-lookup=0xE00002C7", -536870201, 0, 5, true},
                                           FaultCase{"devices-lookup=-5", 0, -5, 0, true},
                                           FaultCase{"no-devices", 0, 0, 0, true},
                                           FaultCase{"open-fails", 0, 0, 5, false}));

class ReportLength : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ReportLength, FaultPadsOrCutsAccelerometerReports) {
  const std::size_t length = GetParam();
  onOwnThread([length] {
    ::setenv("TUMBIX_SIM_FAULT", ("report-length=" + std::to_string(length)).c_str(), 1);
    powerUp();
    Device accel;
    const bool attached = accel.attach(findDevice(0xFF00, 3));
    ::unsetenv("TUMBIX_SIM_FAULT");
    ASSERT_TRUE(attached);
    runUntil([&] { return accel.reports.size() >= 3; });
    ASSERT_GE(accel.reports.size(), 3u);
    for (const Report& r : accel.reports) {
      ASSERT_EQ(r.bytes.size(), length);
      if (length >= 18) {
        EXPECT_NEAR(r.axis(14), -kCountsPerG, 0.01 * kCountsPerG);
      }
      for (std::size_t i = 18; i < length; ++i) ASSERT_EQ(r.bytes[i], 0) << "padding byte " << i;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReportLength, ::testing::Values(12u, 21u, 23u, 64u));

}  // namespace

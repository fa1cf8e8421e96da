#include "sensor/sensor.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <map>

#include "sensor/binding.h"

namespace sensor {
namespace {

// A registry and HID layer in memory, installed in place of the bound platform.
class FakePlatform {
 public:
  struct Service {
    std::int64_t page = 0, usage = 0;
    bool hasUsage = true;
  };
  struct Device {
    abi::io_object_t service;
    abi::IOHIDReportCallback callback = nullptr;
    std::uint8_t* buffer = nullptr;
    abi::CFIndex length = 0;
  };

  std::vector<Service> devices;  // registry ids 1..n
  int drivers = 1;               // registry ids 1001..
  abi::IOReturn driverLookup = 0, deviceLookup = 0;
  std::vector<std::string> log;
  std::map<abi::io_object_t, std::unique_ptr<Device>> created;

  static FakePlatform* current;

  FakePlatform() {
    current = this;
    IOServiceMatching = [](const char* name) -> void* { return current->object(name); };
    IOServiceGetMatchingServices = [](std::uint32_t, void* matching, abi::io_object_t* it) {
      const bool driver = current->text(matching) == "AppleSPUHIDDriver";
      current->log.push_back(std::string("lookup ") + (driver ? "drivers" : "devices"));
      *it = driver ? 1000 : 0;
      current->next_ = driver ? 1001 : 1;
      return driver ? current->driverLookup : current->deviceLookup;
    };
    IOIteratorNext = [](abi::io_object_t it) -> abi::io_object_t {
      auto& f = *current;
      const bool more = it == 1000 ? f.next_ <= 1000u + static_cast<unsigned>(f.drivers)
                                   : f.next_ <= f.devices.size();
      return more ? f.next_++ : 0;
    };
    IOObjectRelease = [](abi::io_object_t o) {
      current->log.push_back("release " + std::to_string(o));
      return abi::IOReturn{0};
    };
    IORegistryEntryCreateCFProperty = [](abi::io_object_t svc, abi::CFTypeRef key, abi::CFTypeRef,
                                         std::uint32_t) -> abi::CFTypeRef {
      const auto& s = current->devices.at(svc - 1);
      if (!s.hasUsage) return nullptr;
      const std::string k = current->text(key);
      return current->number(k == "PrimaryUsagePage" ? s.page : s.usage);
    };
    IORegistryEntrySetCFProperty = [](abi::io_object_t svc, abi::CFTypeRef key, abi::CFTypeRef value) {
      current->log.push_back("set " + std::to_string(svc) + " " + current->text(key) + "=" +
                             std::to_string(current->value(value)));
      return abi::IOReturn{0};
    };
    IOHIDDeviceCreate = [](abi::CFTypeRef, abi::io_object_t svc) -> void* {
      auto& d = current->created[svc];
      d = std::make_unique<Device>(Device{svc});
      return d.get();
    };
    IOHIDDeviceOpen = [](void* dev, std::uint32_t) {
      current->log.push_back("open " + std::to_string(static_cast<Device*>(dev)->service));
      return abi::IOReturn{0};
    };
    IOHIDDeviceRegisterInputReportCallback = [](void* dev, std::uint8_t* buf, abi::CFIndex len,
                                                abi::IOHIDReportCallback cb, void*) {
      auto* d = static_cast<Device*>(dev);
      d->callback = cb, d->buffer = buf, d->length = len;
    };
    IOHIDDeviceScheduleWithRunLoop = [](void* dev, abi::CFTypeRef, abi::CFTypeRef) {
      current->log.push_back("schedule " + std::to_string(static_cast<Device*>(dev)->service));
    };
    CFStringCreateWithCString = [](abi::CFTypeRef, const char* s, std::uint32_t) -> abi::CFTypeRef {
      return current->object(s);
    };
    CFNumberCreate = [](abi::CFTypeRef, abi::CFIndex, const void* v) -> abi::CFTypeRef {
      return current->number(*static_cast<const std::int32_t*>(v));
    };
    CFNumberGetValue = [](abi::CFTypeRef n, abi::CFIndex, void* out) -> abi::Boolean {
      *static_cast<std::int64_t*>(out) = current->value(n);
      return 1;
    };
    CFRunLoopGetCurrent = []() -> abi::CFTypeRef { return nullptr; };
  }
  ~FakePlatform() { current = nullptr; }

  // Delivers one report through the callback registered for a device service.
  void deliver(abi::io_object_t svc, const std::vector<std::uint8_t>& report) {
    auto& d = *created.at(svc);
    std::memcpy(d.buffer, report.data(), report.size());
    d.callback(nullptr, 0, &d, 1, 0, d.buffer, static_cast<abi::CFIndex>(report.size()));
  }

 private:
  struct Obj {
    std::string text;
    std::int64_t number = 0;
  };
  void* object(std::string s) { return objects_.emplace_back(std::make_unique<Obj>(Obj{std::move(s)})).get(); }
  void* number(std::int64_t n) { return objects_.emplace_back(std::make_unique<Obj>(Obj{"", n})).get(); }
  std::string text(const void* o) { return static_cast<const Obj*>(o)->text; }
  std::int64_t value(const void* o) { return static_cast<const Obj*>(o)->number; }

  std::vector<std::unique_ptr<Obj>> objects_;
  abi::io_object_t next_ = 0;
};

FakePlatform* FakePlatform::current = nullptr;

std::vector<std::uint8_t> imuReport(std::int32_t x, std::int32_t y, std::int32_t z, std::size_t length = 22) {
  std::vector<std::uint8_t> r(length, 0);
  for (auto [at, v] : {std::pair{6, x}, {10, y}, {14, z}}) {
    if (static_cast<std::size_t>(at) + 4 <= length) std::memcpy(r.data() + at, &v, 4);
  }
  return r;
}

class Acquisition : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "tumbix_sensor_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto r = shm::CreateRing(name_);
    ASSERT_TRUE(r.ok());
    ring_ = std::move(*r);
    state_ = callbackState{};
    globalState = &state_;
  }
  void TearDown() override {
    globalState = nullptr;
    ::shm_unlink(("/" + name_).c_str());
  }

  std::uint64_t written() const { return ring_->ReadNew(0, 1).total; }

  std::string name_;
  std::unique_ptr<shm::RingBuffer> ring_;
  callbackState state_;
};

void accel(const std::vector<std::uint8_t>& r) {
  accelCallback(nullptr, 0, nullptr, 1, 0, const_cast<std::uint8_t*>(r.data()),
                static_cast<abi::CFIndex>(r.size()));
}

TEST_F(Acquisition, EveryEighthAccelerometerReportIsWritten) {
  state_.accelRing = ring_.get();
  for (int k = 1; k <= 7; ++k) accel(imuReport(k, 0, 0));
  EXPECT_EQ(written(), 0u);
  accel(imuReport(8, 80, -800));
  ASSERT_EQ(written(), 1u);
  const auto s = ring_->ReadNew(0, 1).samples.at(0);
  EXPECT_EQ(s.X, 8);
  EXPECT_EQ(s.Y, 80);
  EXPECT_EQ(s.Z, -800);
  for (int k = 9; k <= 16; ++k) accel(imuReport(k, 0, 0));
  EXPECT_EQ(written(), 2u);
  EXPECT_EQ(ring_->ReadNew(1, 1).samples.at(0).X, 16);
}

TEST_F(Acquisition, ReportsOfTheWrongLengthAreDroppedWithoutCounting) {
  state_.accelRing = ring_.get();
  for (int k = 0; k < 7; ++k) accel(imuReport(1, 1, 1));
  accel(imuReport(9, 9, 9, 21));
  accel(imuReport(9, 9, 9, 23));
  EXPECT_EQ(state_.accelDec, 7);
  EXPECT_EQ(written(), 0u);
  accel(imuReport(2, 2, 2));
  EXPECT_EQ(written(), 1u);
}

TEST_F(Acquisition, NoDestinationMeansNoCounting) {
  for (int k = 0; k < 20; ++k) accel(imuReport(1, 1, 1));
  EXPECT_EQ(state_.accelDec, 0);
  globalState = nullptr;
  accel(imuReport(1, 1, 1));  // before any state is installed: nothing happens
}

TEST(Reports, ImuCountsAreLittleEndianSigned) {
  struct Case {
    std::array<std::uint8_t, 4> bytes;
    std::int32_t value;
  };
  for (const Case& c : {Case{{0x00, 0x00, 0x01, 0x00}, 65536}, Case{{0xFF, 0xFF, 0xFF, 0xFF}, -1},
                        Case{{0x00, 0x00, 0xFF, 0xFF}, -65536}, Case{{0x78, 0x56, 0x34, 0x12}, 0x12345678}}) {
    std::vector<std::uint8_t> r(22, 0);
    std::copy(c.bytes.begin(), c.bytes.end(), r.begin() + 6);
    std::copy(c.bytes.begin(), c.bytes.end(), r.begin() + 14);
    const auto s = ParseIMUReport(r);
    EXPECT_EQ(s.x, c.value);
    EXPECT_EQ(s.y, 0);
    EXPECT_EQ(s.z, c.value);
  }
}

TEST(Reports, LidAngleIsTheLowNineBitsWhenTheFirstByteIsOne) {
  const std::vector<std::uint8_t> lid{0x01, 0x2C, 0x81};
  EXPECT_EQ(ParseLidAngle(lid).angle, 300.0f);
  EXPECT_TRUE(ParseLidAngle(lid).ok);
  EXPECT_FALSE(ParseLidAngle(std::vector<std::uint8_t>{0x02, 0x2C, 0x81}).ok);
}

TEST(Reports, SnapshotHandlersCheckLengthAndMarker) {
  alignas(4) std::array<std::uint8_t, shm::LidSize> lidBuf{};
  alignas(4) std::array<std::uint8_t, shm::ALSSize> alsBuf{};
  shm::Snapshot lidSnap(lidBuf), alsSnap(alsBuf);
  callbackState state{};
  state.lidSnap = &lidSnap;
  state.alsSnap = &alsSnap;
  globalState = &state;
  std::vector<std::uint8_t> lid{0x01, 0x2C, 0x81}, wrongMarker{0x02, 0x2C, 0x81}, als(122, 0x42);
  lidCallback(nullptr, 0, nullptr, 1, 0, wrongMarker.data(), 3);
  lidCallback(nullptr, 0, nullptr, 1, 0, lid.data(), 2);
  alsCallback(nullptr, 0, nullptr, 1, 0, als.data(), 121);
  EXPECT_EQ(lidBuf[0], 0);
  EXPECT_EQ(alsBuf[0], 0);
  lidCallback(nullptr, 0, nullptr, 1, 0, lid.data(), 3);
  alsCallback(nullptr, 0, nullptr, 1, 0, als.data(), 122);
  float angle;
  std::memcpy(&angle, lidBuf.data() + 8, 4);
  EXPECT_EQ(angle, 300.0f);
  EXPECT_EQ(lidBuf[0], 1);
  EXPECT_EQ(alsBuf[0], 1);
  EXPECT_EQ(alsBuf[8 + 121], 0x42);
  globalState = nullptr;
}

using Registration = Acquisition;

TEST_F(Registration, DevicesAreOpenedOnlyWhenTheirDestinationIsSet) {
  FakePlatform fake;
  fake.devices = {{0xFF00, 3}, {0xFF00, 9}, {0xFF00, 4}, {0x20, 0x8A}, {0, 0, false}, {0xFF00, 5}};
  ASSERT_FALSE(registerHIDDevices().has_value());
  // The accelerometer is opened even without a ring; the others need theirs.
  EXPECT_EQ(fake.log, (std::vector<std::string>{"lookup devices", "open 1", "schedule 1", "release 1",
                                                "release 2", "release 3", "release 4", "release 5",
                                                "release 6"}));
  EXPECT_EQ(fake.created.at(1)->length, 4096);

  alignas(4) std::array<std::uint8_t, shm::LidSize> lidBuf{};
  alignas(4) std::array<std::uint8_t, shm::ALSSize> alsBuf{};
  shm::Snapshot lidSnap(lidBuf), alsSnap(alsBuf);
  state_.gyroRing = ring_.get();
  state_.alsSnap = &alsSnap;
  state_.lidSnap = &lidSnap;
  fake.log.clear();
  ASSERT_FALSE(registerHIDDevices().has_value());
  for (int svc : {1, 2, 3, 4}) {
    EXPECT_NE(std::find(fake.log.begin(), fake.log.end(), "open " + std::to_string(svc)), fake.log.end()) << svc;
  }
  EXPECT_EQ(std::count_if(fake.log.begin(), fake.log.end(), [](auto& l) { return l.starts_with("open"); }), 4);
}

TEST_F(Registration, TwoAccelerometersShareOneCounterAndRing) {
  FakePlatform fake;
  fake.devices = {{0xFF00, 3}, {0xFF00, 3}};
  state_.accelRing = ring_.get();
  ASSERT_FALSE(registerHIDDevices().has_value());
  for (int k = 0; k < 4; ++k) {
    fake.deliver(1, imuReport(1, 0, 0));
    fake.deliver(2, imuReport(2, 0, 0));
  }
  ASSERT_EQ(written(), 1u);
  EXPECT_EQ(ring_->ReadNew(0, 1).samples.at(0).X, 2);  // the eighth report, from the second device
}

TEST_F(Registration, DriversGetTheThreePropertiesInOrder) {
  FakePlatform fake;
  fake.drivers = 2;
  ASSERT_FALSE(wakeSPUDrivers().has_value());
  EXPECT_EQ(fake.log, (std::vector<std::string>{
                          "lookup drivers", "set 1001 SensorPropertyReportingState=1",
                          "set 1001 SensorPropertyPowerState=1", "set 1001 ReportInterval=1000",
                          "release 1001", "set 1002 SensorPropertyReportingState=1",
                          "set 1002 SensorPropertyPowerState=1", "set 1002 ReportInterval=1000",
                          "release 1002"}));
}

TEST_F(Registration, FailingLookupsEndRunWithTheirContext) {
  {
    FakePlatform fake;
    fake.driverLookup = static_cast<abi::IOReturn>(0xE00002C7);
    const auto err = sensor::Run(Config{ring_.get(), nullptr, nullptr, nullptr, 5});
    EXPECT_EQ(err.message, "waking SPU drivers: IOServiceGetMatchingServices returned -536870201");
    EXPECT_EQ(fake.log, std::vector<std::string>{"lookup drivers"});  // no device was looked for
  }
  {
    FakePlatform fake;
    fake.deviceLookup = 7;
    const auto err = sensor::Run(Config{ring_.get(), nullptr, nullptr, nullptr, 0});
    EXPECT_EQ(err.message, "registering HID devices: IOServiceGetMatchingServices returned 7");
    EXPECT_EQ(fake.log.front(), "lookup drivers");
    EXPECT_EQ(fake.log.back(), "lookup devices");
  }
  globalState = nullptr;
}

TEST_F(Registration, RunStoresTheRestartCountFirst) {
  FakePlatform fake;
  fake.driverLookup = 1;
  (void)sensor::Run(Config{ring_.get(), nullptr, nullptr, nullptr, 5});
  std::uint32_t restarts;
  std::memcpy(&restarts, ring_->bytes() + shm::kRestartsOffset, 4);
  EXPECT_EQ(restarts, 5u);
  globalState = nullptr;
}

}  // namespace
}  // namespace sensor

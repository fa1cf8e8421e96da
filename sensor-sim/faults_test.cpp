#include "sensor-sim/faults.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tumbixsim {
namespace {

struct Case {
  const char* text;
  Faults want;
  std::size_t problems;
};

Faults lookups(std::optional<std::int32_t> drivers, std::optional<std::int32_t> devices) {
  Faults f;
  f.driversLookup = drivers;
  f.devicesLookup = devices;
  return f;
}
Faults driversFail(std::int32_t s) { return lookups(s, std::nullopt); }
Faults devicesFail(std::int32_t s) { return lookups(std::nullopt, s); }
Faults noDevicesOpenFails(bool noDevices, bool openFails) {
  Faults f;
  f.noDevices = noDevices;
  f.openFails = openFails;
  return f;
}
Faults reportLength(std::size_t n) {
  Faults f;
  f.reportLength = n;
  return f;
}

// Test names show the setting itself.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class FaultSwitches : public ::testing::TestWithParam<Case> {};

TEST_P(FaultSwitches, ParseToTheirFaultsAndReportWhatIsIgnored) {
  const Case& c = GetParam();
  const ParsedFaults got = ParseFaults(c.text);
  EXPECT_EQ(got.faults.driversLookup, c.want.driversLookup);
  EXPECT_EQ(got.faults.devicesLookup, c.want.devicesLookup);
  EXPECT_EQ(got.faults.noDevices, c.want.noDevices);
  EXPECT_EQ(got.faults.openFails, c.want.openFails);
  EXPECT_EQ(got.faults.reportLength, c.want.reportLength);
  EXPECT_EQ(got.problems.size(), c.problems);
  for (const std::string& p : got.problems) EXPECT_TRUE(p.starts_with("TUMBIX_SIM_FAULT: \"")) << p;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FaultSwitches,
    ::testing::Values(Case{"", {}, 0}, Case{" , ,", {}, 0},
                      // A status with its top bit set is a negative 32-bit status.
                      Case{"drivers-lookup=0xE00002C7", driversFail(static_cast<std::int32_t>(0xE00002C7)), 0},
                      Case{"drivers-lookup=0Xe00002c7", driversFail(-536870201), 0},
                      Case{"drivers-lookup=-536870201", driversFail(-536870201), 0},
                      Case{"drivers-lookup=4294967295", driversFail(-1), 0},
                      Case{"devices-lookup=5", devicesFail(5), 0},
                      Case{"drivers-lookup=1,devices-lookup=2", lookups(1, 2), 0},
                      Case{" no-devices , open-fails ", noDevicesOpenFails(true, true), 0},
                      Case{"report-length=23", reportLength(23), 0}, Case{"report-length=1", reportLength(1), 0},
                      // Each bad switch is reported and skipped; the good ones around it still count.
                      Case{"shake-it,open-fails", noDevicesOpenFails(false, true), 1}, Case{"drivers-lookup", {}, 1},
                      Case{"drivers-lookup=", {}, 1}, Case{"drivers-lookup=0x", {}, 1},
                      Case{"drivers-lookup=0x-5", {}, 1}, Case{"drivers-lookup=0x100000000", {}, 1},
                      Case{"drivers-lookup=-2147483649", {}, 1}, Case{"drivers-lookup=12abc", {}, 1},
                      Case{"drivers-lookup=+5", {}, 1}, Case{"no-devices=1", {}, 1}, Case{"open-fails=yes", {}, 1},
                      Case{"report-length=0", {}, 1}, Case{"report-length=65537", {}, 1},
                      Case{"report-length=-1", {}, 1}, Case{"Report-Length=22,NO-DEVICES", {}, 2}));

}  // namespace
}  // namespace tumbixsim

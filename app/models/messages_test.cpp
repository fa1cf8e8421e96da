#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/models/inbound_event.h"
#include "app/models/outbound_command.h"

namespace tumbix {
namespace {

struct Decoded {
  std::string line;
  std::optional<InboundEvent> event;
};

void PrintTo(const Decoded& d, std::ostream* os) { *os << ::testing::PrintToString(d.line); }

class InboundLine : public ::testing::TestWithParam<Decoded> {};

TEST_P(InboundLine, DecodesByTheReadingRules) {
  EXPECT_EQ(InboundEvent::decode(GetParam().line), GetParam().event);
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, InboundLine,
    ::testing::Values(
        Decoded{R"({"type":"event","action":"hit","amplitude":0.05})",
                InboundEvent{"event", "hit", 0.05, std::nullopt}},
        Decoded{R"({"type":"error","message":"accel shm init failed: x"})",
                InboundEvent{"error", std::nullopt, std::nullopt, "accel shm init failed: x"}},
        Decoded{R"({"type":"error","message":"two\nlines"})",
                InboundEvent{"error", std::nullopt, std::nullopt, "two\nlines"}},
        Decoded{"{\"type\":\"event\",\"action\":\"hit\",\"amplitude\":5e-2}\r",
                InboundEvent{"event", "hit", 0.05, std::nullopt}},
        Decoded{R"({"type":"event","amplitude":null,"action":null})", InboundEvent{"event"}},
        Decoded{R"({"type":"event","amplitude":3,"extra":[1,{"a":2}]})", InboundEvent{"event", std::nullopt, 3.0}},
        Decoded{R"( {"type":"anything"} )", InboundEvent{"anything"}}));

INSTANTIATE_TEST_SUITE_P(
    Dropped, InboundLine,
    ::testing::Values(Decoded{"", std::nullopt}, Decoded{"\r", std::nullopt},
                      Decoded{R"({"action":"hit"})", std::nullopt}, Decoded{R"({"type":null})", std::nullopt},
                      Decoded{R"({"type":5})", std::nullopt},
                      Decoded{R"({"type":"event","amplitude":"0.05"})", std::nullopt},
                      Decoded{R"({"type":"event","action":1})", std::nullopt},
                      Decoded{R"({"type":"error","message":{}})", std::nullopt},
                      Decoded{R"({"type":"event","amplitude":1e400})", std::nullopt},
                      Decoded{"not json", std::nullopt}, Decoded{R"([{"type":"event"}])", std::nullopt},
                      Decoded{"0.05", std::nullopt},
                      Decoded{R"({"type":"event"}{"type":"event"})", std::nullopt},
                      Decoded{std::string("{\"type\":\"event\"}\0garbage", 24), std::nullopt},
                      Decoded{std::string("{\"type\":\"event\"}\0", 17), std::nullopt},
                      Decoded{"{\"type\":\"ev\xFF\"}", std::nullopt}));

TEST(OutboundCommand, ValueIsWrittenOnlyWhenPresentAndFinite) {
  EXPECT_EQ((OutboundCommand{"setThreshold", 0.02}.encode()), R"({"cmd":"setThreshold","value":0.02})");
  EXPECT_EQ((OutboundCommand{"setThreshold", std::nullopt}.encode()), R"({"cmd":"setThreshold"})");
  EXPECT_EQ((OutboundCommand{"setThreshold", 0.1 + 0.2}.encode()),
            R"({"cmd":"setThreshold","value":0.30000000000000004})");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE((OutboundCommand{"setThreshold", bad}.encode()).has_value());
  }
}

TEST(CodingKeys, MatchOnlyTheirExactText) {
  EXPECT_EQ(InboundEvent::codingKey("amplitude"), InboundEvent::CodingKeys::amplitude);
  EXPECT_FALSE(InboundEvent::codingKey("Type").has_value());
  EXPECT_EQ(OutboundCommand::codingKey("value"), OutboundCommand::CodingKeys::value);
  EXPECT_FALSE(OutboundCommand::codingKey("VALUE").has_value());
}

}  // namespace
}  // namespace tumbix

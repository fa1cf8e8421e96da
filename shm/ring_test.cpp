#include "shm/ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>

#include "shm/snapshot.h"

namespace shm {
namespace {

// Each test has an object of its own, so tests may run in parallel processes.
class Ring : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "tumbix_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override { ::shm_unlink(("/" + name_).c_str()); }

  std::unique_ptr<RingBuffer> create() {
    auto ring = CreateRing(name_);
    EXPECT_TRUE(ring.ok()) << (ring.ok() ? "" : ring.error().message);
    return ring.ok() ? std::move(*ring) : nullptr;
  }

  // A second, independent mapping of the object, as another process would see it.
  std::uint8_t* mapAgain() {
    int fd = ::shm_open(("/" + name_).c_str(), O_RDWR, 0);
    EXPECT_GE(fd, 0);
    void* m = ::mmap(nullptr, SHMSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(m, MAP_FAILED);
    mapped_.reset(static_cast<std::uint8_t*>(m));
    return mapped_.get();
  }

  template <class T>
  static T field(const std::uint8_t* buf, std::size_t offset) {
    T v;
    std::memcpy(&v, buf + offset, sizeof v);
    return v;
  }

  std::string name_;

 private:
  struct Unmap {
    void operator()(std::uint8_t* p) const { ::munmap(p, SHMSize); }
  };
  std::unique_ptr<std::uint8_t, Unmap> mapped_;
};

TEST_F(Ring, NewRingIsAllZeroAndReadsNothing) {
  auto ring = create();
  ASSERT_TRUE(ring);
  const std::uint8_t* b = ring->bytes();
  EXPECT_TRUE(std::all_of(b, b + SHMSize, [](std::uint8_t v) { return v == 0; }));
  auto r = ring->ReadNew(0, 65536);
  EXPECT_TRUE(r.samples.empty());
  EXPECT_EQ(r.total, 0u);
}

TEST_F(Ring, SamplesReadBackOldestFirstInG) {
  auto ring = create();
  ASSERT_TRUE(ring);
  ring->WriteSample(65536, 0, -65536);
  ring->WriteSample(65536, 0, -65536);
  ring->WriteSample(32768, -1, 7);
  auto r = ring->ReadNew(0, 65536);
  ASSERT_EQ(r.samples.size(), 3u);
  EXPECT_EQ(r.total, 3u);
  EXPECT_EQ(r.samples[0].X, 1.0);
  EXPECT_EQ(r.samples[0].Y, 0.0);
  EXPECT_EQ(r.samples[0].Z, -1.0);
  EXPECT_EQ(r.samples[2].X, 0.5);
  EXPECT_EQ(r.samples[2].Y, -1.0 / 65536);
  EXPECT_EQ(r.samples[2].Z, 7.0 / 65536);

  auto again = ring->ReadNew(3, 65536);
  EXPECT_TRUE(again.samples.empty());
  EXPECT_EQ(again.total, 3u);
}

TEST_F(Ring, WrapsAfter8000AndKeepsTheNewest8000) {
  auto ring = create();
  ASSERT_TRUE(ring);
  for (int k = 1; k <= 8000; ++k) ring->WriteSample(k, -k, 0);
  EXPECT_EQ(field<std::uint32_t>(ring->bytes(), kIndexOffset), 0u);
  EXPECT_EQ(field<std::uint64_t>(ring->bytes(), kTotalOffset), 8000u);

  ring->WriteSample(8001, -8001, 0);
  EXPECT_EQ(field<std::uint32_t>(ring->bytes(), kIndexOffset), 1u);
  EXPECT_EQ(field<std::uint64_t>(ring->bytes(), kTotalOffset), 8001u);

  auto r = ring->ReadNew(0, 1);
  ASSERT_EQ(r.samples.size(), 8000u);
  EXPECT_EQ(r.total, 8001u);
  EXPECT_EQ(r.samples.front().X, 2);  // slot 1
  EXPECT_EQ(r.samples.back().X, 8001);  // slot 0
  for (std::size_t k = 1; k < r.samples.size(); ++k) ASSERT_EQ(r.samples[k].X, r.samples[k - 1].X + 1);
}

TEST_F(Ring, ReaderAheadOfTheTotalGetsNothingAndTheSmallerTotal) {
  auto ring = create();
  ASSERT_TRUE(ring);
  ring->WriteSample(1, 2, 3);
  auto r = ring->ReadNew(10, 65536);
  EXPECT_TRUE(r.samples.empty());
  EXPECT_EQ(r.total, 1u);
  ring->WriteSample(4, 5, 6);
  auto next = ring->ReadNew(r.total, 1);
  ASSERT_EQ(next.samples.size(), 1u);
  EXPECT_EQ(next.samples[0].X, 4);
}

TEST_F(Ring, StaleObjectOfAnyContentIsReplacedByAZeroOne) {
  // Left behind by someone else: wrong size, wrong mode, junk inside.
  int fd = ::shm_open(("/" + name_).c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 200000), 0);
  std::vector<char> junk(200000, '\x5a');
  ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  ::close(fd);

  auto ring = create();
  ASSERT_TRUE(ring);
  struct stat st{};
  ASSERT_EQ(::stat(("/dev/shm/" + name_).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(SHMSize));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::uint8_t* b = mapAgain();
  EXPECT_TRUE(std::all_of(b, b + SHMSize, [](std::uint8_t v) { return v == 0; }));
}

TEST_F(Ring, OtherMappingsSeeTheHeaderAndSlotsLittleEndian) {
  auto ring = create();
  ASSERT_TRUE(ring);
  ring->SetRestarts(7);
  ring->WriteSample(0x01020304, -2, 3);
  const std::uint8_t* b = mapAgain();
  EXPECT_EQ(field<std::uint32_t>(b, kIndexOffset), 1u);
  EXPECT_EQ(field<std::uint64_t>(b, kTotalOffset), 1u);
  EXPECT_EQ(field<std::uint32_t>(b, kRestartsOffset), 7u);
  const std::array<std::uint8_t, 4> x{b[16], b[17], b[18], b[19]};
  EXPECT_EQ(x, (std::array<std::uint8_t, 4>{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(field<std::int32_t>(b, 20), -2);
}

TEST_F(Ring, WriterStaysInsideTheObjectWhenTheIndexIsCorrupt) {
  auto ring = create();
  ASSERT_TRUE(ring);
  std::uint8_t* other = mapAgain();
  const std::uint32_t bogus = 9000;
  std::memcpy(other + kIndexOffset, &bogus, sizeof bogus);
  ring->WriteSample(11, 12, 13);
  EXPECT_EQ(field<std::int32_t>(other, SHMHeader + RingEntry * 1000), 11);
  EXPECT_EQ(field<std::uint32_t>(other, kIndexOffset), 1001u);
}

TEST_F(Ring, OpenFailureNamesTheObjectAndTheResult) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  // A directory where the object should be cannot be removed or opened as one.
  const std::string path = "/dev/shm/" + name_;
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto ring = CreateRing(name_);
  ::rmdir(path.c_str());
  ASSERT_FALSE(ring.ok());
  EXPECT_EQ(ring.error().message,
            "shm_open " + name_ + ": shm_open(\"/" + name_ + "\") returned -1");
}

TEST_F(Ring, CloseThenUnlinkRemovesTheObjectOnce) {
  auto ring = create();
  ASSERT_TRUE(ring);
  EXPECT_FALSE(ring->Close().has_value());
  EXPECT_FALSE(ring->Unlink().has_value());
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + name_));
  auto again = ring->Unlink();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->message, "shm_unlink(\"/" + name_ + "\") returned -1");
}

TEST(Snapshot, PayloadIsCutToTheObjectAndEachWriteCounts) {
  alignas(4) std::array<std::uint8_t, LidSize> buf{};
  Snapshot snap(buf);
  const std::array<std::uint8_t, 6> payload{1, 2, 3, 4, 5, 6};
  snap.Write(payload);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ((std::array<std::uint8_t, 4>{buf[8], buf[9], buf[10], buf[11]}),
            (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(buf[4], 0);  // reserved stays untouched
  snap.WriteFloat32(300.0f);
  float f;
  std::memcpy(&f, buf.data() + 8, 4);
  EXPECT_EQ(f, 300.0f);
  EXPECT_EQ(buf[0], 2);
}

TEST(Snapshot, SequenceWrapsAt32Bits) {
  alignas(4) std::array<std::uint8_t, LidSize> buf{};
  std::memset(buf.data(), 0xFF, 4);
  Snapshot(buf).WriteFloat32(1.0f);
  std::uint32_t seq;
  std::memcpy(&seq, buf.data(), 4);
  EXPECT_EQ(seq, 0u);
}

}  // namespace
}  // namespace shm

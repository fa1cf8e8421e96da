#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// A lock-free ring of raw accelerometer samples in a named shared-memory object:
// one writer (the sensor's report callback), one reader (the detection loop).
namespace shm {

inline constexpr std::uint32_t RingCap = 8000;
inline constexpr std::size_t RingEntry = 12;
inline constexpr std::size_t SHMHeader = 16;
inline constexpr std::size_t SHMSize = SHMHeader + RingCap * RingEntry;
static_assert(SHMSize == 96016);

// Header layout, little-endian: write index, total (unaligned), restart count.
inline constexpr std::size_t kIndexOffset = 0;
inline constexpr std::size_t kTotalOffset = 4;
inline constexpr std::size_t kRestartsOffset = 12;

struct Sample {
  double X, Y, Z;
};

struct ReadResult {
  std::vector<Sample> samples;  // oldest first
  std::uint64_t total;          // pass it back as lastTotal at the next read
};

class RingBuffer {
 public:
  RingBuffer(std::uint8_t* buf, std::string name, int fd) : buf_(buf), name_(std::move(name)), fd_(fd) {}
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;
  // Releases the mapping and descriptor if Close has not; never removes the object.
  ~RingBuffer();

  // Stores the sample, then the index, then the total; no lock, no system call.
  void WriteSample(std::int32_t x, std::int32_t y, std::int32_t z);
  void SetRestarts(std::uint32_t count);
  ReadResult ReadNew(std::uint64_t lastTotal, double scale) const;

  std::optional<common::Error> Close();
  std::optional<common::Error> Unlink();

  const std::string& name() const { return name_; }
  // The mapped object, for inspection.
  const std::uint8_t* bytes() const { return buf_; }

 private:
  std::uint8_t* buf_;
  std::string name_;
  int fd_;
};

// Removes any object of that name, creates it anew and exclusively (mode 0600), sizes
// it to SHMSize with its memory reserved, maps it and zeroes it. A name still taken
// after the removal fails the creation like any other open.
common::Result<std::unique_ptr<RingBuffer>> CreateRing(std::string_view name);

}  // namespace shm

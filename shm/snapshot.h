#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// A single-reading shared-memory layout: a 32-bit write counter, four reserved bytes,
// then the last reading.
namespace shm {

inline constexpr std::size_t SnapHeader = 8;
inline constexpr std::size_t ALSReportLen = 122;
inline constexpr std::size_t ALSSize = SnapHeader + ALSReportLen;
inline constexpr std::size_t LidReportLen = 3;
inline constexpr std::size_t LidSize = SnapHeader + 4;

class Snapshot {
 public:
  // buf is the mapped object, at least SnapHeader bytes, 4-byte aligned.
  explicit Snapshot(std::span<std::uint8_t> buf) : buf_(buf) {}

  // Copies as much of the payload as fits after the header, then counts the write.
  void Write(std::span<const std::uint8_t> payload);
  void WriteFloat32(float value);

 private:
  void bumpSequence();
  std::span<std::uint8_t> buf_;
};

}  // namespace shm

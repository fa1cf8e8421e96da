#include "shm/snapshot.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

namespace shm {

void Snapshot::Write(std::span<const std::uint8_t> payload) {
  const std::size_t room = buf_.size() > SnapHeader ? buf_.size() - SnapHeader : 0;
  std::memcpy(buf_.data() + SnapHeader, payload.data(), std::min(room, payload.size()));
  bumpSequence();
}

void Snapshot::WriteFloat32(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  std::memcpy(buf_.data() + SnapHeader, &bits, sizeof bits);
  bumpSequence();
}

void Snapshot::bumpSequence() {
  // Published after the payload so that a reader who sees the new count sees the reading.
  std::atomic_ref<std::uint32_t> seq(*reinterpret_cast<std::uint32_t*>(buf_.data()));
  seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

}  // namespace shm

#include "shm/ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

#include "shm/quote.h"
#include "shm/syscalls.h"

namespace shm {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the ring's fields are little-endian and stored natively");

// Header and slot words are read by another thread while they are written, so every
// access is atomic. Slot words are 4-byte aligned (a page-aligned mapping, offsets
// 16 + 12k); relaxed is enough for them because the index and total that publish them
// are stored with release and loaded with acquire.
std::atomic_ref<std::uint32_t> word32(std::uint8_t* buf, std::size_t offset) {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(buf + offset));
}
std::atomic_ref<std::int32_t> slotWord(std::uint8_t* buf, std::size_t offset) {
  return std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(buf + offset));
}

// The total sits at offset 4, so it is not 8-byte aligned and std::atomic_ref cannot
// take it. Both targets make an unaligned 8-byte access single-copy atomic when it stays
// inside one 16-byte-aligned block (x86-64: inside a cache line; Apple silicon: the
// LSE2 rule), which bytes 4..11 of a page-aligned mapping do. The builtins compile to
// exactly one such access, with release and acquire ordering.
static_assert(kTotalOffset / 16 == (kTotalOffset + 7) / 16);
std::uint64_t loadTotal(const std::uint8_t* buf) {
  return __atomic_load_n(reinterpret_cast<const std::uint64_t*>(buf + kTotalOffset), __ATOMIC_ACQUIRE);
}
void storeTotal(std::uint8_t* buf, std::uint64_t v) {
  __atomic_store_n(reinterpret_cast<std::uint64_t*>(buf + kTotalOffset), v, __ATOMIC_RELEASE);
}

std::size_t slotOffset(std::uint32_t slot) { return SHMHeader + RingEntry * slot; }

// Sets the object's size and, where the system can, reserves its memory: on a full
// tmpfs ftruncate succeeds without any, and the first store into the mapping then
// raises SIGBUS. Gives 0 or the error number.
int sizeObject(int fd) {
  if (::ftruncate(fd, static_cast<off_t>(SHMSize)) != 0) return errno;
#if defined(_POSIX_ADVISORY_INFO) && _POSIX_ADVISORY_INFO > 0
  return ::posix_fallocate(fd, 0, static_cast<off_t>(SHMSize));
#else
  return 0;
#endif
}

}  // namespace

RingBuffer::~RingBuffer() {
  if (buf_) ::munmap(buf_, SHMSize);
  if (fd_ >= 0) ::close(fd_);
}

void RingBuffer::WriteSample(std::int32_t x, std::int32_t y, std::int32_t z) {
  // Only another process writing into the object could make the index 8000 or more;
  // wrapping it keeps every store inside the object.
  const std::uint32_t i = word32(buf_, kIndexOffset).load(std::memory_order_relaxed) % RingCap;
  const std::size_t at = slotOffset(i);
  slotWord(buf_, at).store(x, std::memory_order_relaxed);
  slotWord(buf_, at + 4).store(y, std::memory_order_relaxed);
  slotWord(buf_, at + 8).store(z, std::memory_order_relaxed);
  word32(buf_, kIndexOffset).store((i + 1) % RingCap, std::memory_order_release);
  storeTotal(buf_, loadTotal(buf_) + 1);
}

void RingBuffer::SetRestarts(std::uint32_t count) {
  word32(buf_, kRestartsOffset).store(count, std::memory_order_release);
}

ReadResult RingBuffer::ReadNew(std::uint64_t lastTotal, double scale) const {
  // The total first: every sample it counts was stored before it.
  const std::uint64_t total = loadTotal(buf_);
  auto n = static_cast<std::int64_t>(total - lastTotal);
  if (n <= 0) return {{}, total};
  if (n > RingCap) n = RingCap;
  const std::uint32_t i = word32(buf_, kIndexOffset).load(std::memory_order_acquire) % RingCap;
  const auto start = static_cast<std::uint32_t>((i - n + RingCap) % RingCap);
  ReadResult out{{}, total};
  out.samples.reserve(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    const std::size_t at = slotOffset(static_cast<std::uint32_t>((start + k) % RingCap));
    const auto read = [&](std::size_t o) {
      return static_cast<double>(slotWord(buf_, o).load(std::memory_order_relaxed)) / scale;
    };
    out.samples.push_back({read(at), read(at + 4), read(at + 8)});
  }
  return out;
}

std::optional<common::Error> RingBuffer::Close() {
  if (buf_ && ::munmap(buf_, SHMSize) != 0) return common::Error{errnoText(errno)};
  buf_ = nullptr;
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return common::Error{errnoText(errno)};
  return std::nullopt;
}

std::optional<common::Error> RingBuffer::Unlink() { return shmUnlinkDarwin(name_); }

common::Result<std::unique_ptr<RingBuffer>> CreateRing(std::string_view name) {
  const std::string ringName(name);
  // A stale object from an earlier run goes; a missing one does no harm.
  (void)shmUnlinkDarwin(ringName);

  // Exclusive: an object that is still there was not ours to remove (another user's,
  // in a directory anyone may write to) or appeared since, and is never used.
  auto fd = shmOpenDarwin(ringName, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!fd) return fd.error().wrap("shm_open " + ringName);

  if (const int err = sizeObject(*fd); err != 0) {
    ::close(*fd);
    return common::Error{"ftruncate " + ringName + ": " + errnoText(err)};
  }
  void* mem = ::mmap(nullptr, SHMSize, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
  if (mem == MAP_FAILED) {
    const int err = errno;
    ::close(*fd);
    return common::Error{"mmap " + ringName + ": " + errnoText(err)};
  }
  std::memset(mem, 0, SHMSize);
  return std::make_unique<RingBuffer>(static_cast<std::uint8_t*>(mem), ringName, *fd);
}

}  // namespace shm

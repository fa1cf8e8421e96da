// How long after a hit its reaction sound reaches a sound server's sink: from the moment
// the app's hit line arrives to the moment the first non-zero sample of the sound arrives
// from the sink, which is when the sink mixed it (a sink with a buffer of its own plays
// it that much later). The app's standard output comes in on standard input. SINK is
// either a monitor source, recorded with parec (float samples, 44.1 kHz mono, a few
// milliseconds per fragment, which the figure includes, the same in every run), or the
// FIFO that a pipe sink writes the same samples into (a path). Each hit is a slap of the sensor
// stand-in, run as the given command, and the next hit waits GAP seconds after the
// previous one, so that hits can be spaced to find the output open or closed. Given the
// sound's file (16-bit mono WAV at 44.1 kHz), each hit also says whether the whole sound
// reached the sink unchanged, from its first non-zero sample on.
//   app_sound_latency [-n HITS] [-g GAP_SECONDS] [-w WAV] SINK SLAP_COMMAND [ARGS...] < app-output
// Not a test: it reports numbers and asserts nothing.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 44100;

pid_t spawn(const std::vector<std::string>& command, int outputTo) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outputTo >= 0) posix_spawn_file_actions_adddup2(&actions, outputTo, STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(error));
    std::exit(2);
  }
  return pid;
}

// The samples as the device takes them (floats), from the first non-zero one on; nothing
// when the file is not 16-bit PCM.
std::vector<float> soundFrom(const char* file) {
  std::FILE* in = std::fopen(file, "rb");
  if (in == nullptr) return {};
  std::string bytes;
  char buffer[65536];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) bytes.append(buffer, got);
  std::fclose(in);
  const auto u32 = [&](size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return v;
  };
  std::vector<float> samples;
  for (size_t at = 12; at + 8 <= bytes.size(); at += 8 + u32(at + 4) + (u32(at + 4) & 1)) {
    if (bytes.compare(at, 4, "data") != 0) continue;
    const size_t end = std::min(bytes.size(), at + 8 + u32(at + 4));
    for (size_t i = at + 8; i + 2 <= end; i += 2) {
      std::int16_t v;
      std::memcpy(&v, bytes.data() + i, 2);
      samples.push_back(static_cast<float>(v) / 32768.0f);
    }
  }
  const auto first = std::find_if(samples.begin(), samples.end(), [](float v) { return v != 0.0f; });
  samples.erase(samples.begin(), first);
  return samples;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The app's lines and the recorded samples, each taken as it arrives.
class Inputs {
 public:
  explicit Inputs(int recording) : recording_(recording) {}

  // Reads whatever arrives until `until`; calls onLine(text, at) for each line of the
  // app and onSamples(samples, count, at) for each block of the recording.
  template <typename OnLine, typename OnSamples>
  void run(Clock::time_point until, OnLine onLine, OnSamples onSamples) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {recording_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left)) <= 0) continue;
      const auto at = Clock::now();
      if (fds[0].revents != 0) {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
          std::fprintf(stderr, "the app's output ended\n");
          std::exit(1);
        }
        lines_.append(buffer, static_cast<size_t>(got));
        for (size_t end; (end = lines_.find('\n')) != std::string::npos; lines_.erase(0, end + 1)) {
          if (onLine(lines_.substr(0, end), at)) return;
        }
      }
      if (fds[1].revents != 0) {
        char buffer[16384];
        const ssize_t got = ::read(recording_, buffer, sizeof buffer);
        if (got < 0 && errno == EAGAIN) continue;
        if (got <= 0) {
          std::fprintf(stderr, "the recording ended\n");
          std::exit(1);
        }
        samples_.append(buffer, static_cast<size_t>(got));
        const size_t whole = samples_.size() / sizeof(float);
        std::vector<float> block(whole);
        std::memcpy(block.data(), samples_.data(), whole * sizeof(float));
        samples_.erase(0, whole * sizeof(float));
        if (onSamples(block, at)) return;
      }
    }
  }

 private:
  int recording_;
  std::string lines_;
  std::string samples_;
};

}  // namespace

int main(int argc, char** argv) {
  int hits = 10;
  double gap = 5;
  std::vector<float> sound;
  int opt;
  while ((opt = ::getopt(argc, argv, "+n:g:w:")) != -1) {
    if (opt == 'n') {
      hits = std::max(1, std::atoi(optarg));
    } else if (opt == 'g') {
      gap = std::max(0.5, std::atof(optarg));
    } else if (opt == 'w') {
      sound = soundFrom(optarg);
      if (sound.empty()) {
        std::fprintf(stderr, "no 16-bit sound in %s\n", optarg);
        return 2;
      }
    } else {
      return 2;
    }
  }
  if (argc - optind < 2) {
    std::fprintf(stderr, "usage: %s [-n HITS] [-g GAP_SECONDS] [-w WAV] SINK SLAP_COMMAND [ARGS...] < app-output\n",
                 argv[0]);
    return 2;
  }
  const std::string source = argv[optind];
  const std::vector<std::string> slap(argv + optind + 1, argv + argc);
  std::optional<Inputs> inputs;

  const auto ignoreLine = [](const std::string&, Clock::time_point) { return false; };
  const auto ignoreSamples = [](const std::vector<float>&, Clock::time_point) { return false; };
  if (source.starts_with('/')) {
    const int fifo = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) {
      std::fprintf(stderr, "cannot open %s: %s\n", source.c_str(), std::strerror(errno));
      return 2;
    }
    inputs.emplace(fifo);
    // What the sink wrote before anyone read goes.
    inputs->run(Clock::now() + std::chrono::milliseconds(500), ignoreLine, ignoreSamples);
  } else {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return 2;
    spawn({"parec", "--raw", "--format=float32le", "--rate=" + std::to_string(kRate), "--channels=1",
           "--latency-msec=5", "-d", source},
          pipeEnds[1]);
    ::close(pipeEnds[1]);
    inputs.emplace(pipeEnds[0]);
    // A recording of a suspended sink's monitor starts late (about 2 s here); the hits
    // wait until it has delivered a second's worth.
    size_t recorded = 0;
    inputs->run(Clock::now() + std::chrono::seconds(10), ignoreLine,
                [&](const std::vector<float>& block, Clock::time_point) {
                  recorded += block.size();
                  return recorded >= kRate;
                });
    if (recorded < kRate) {
      std::fprintf(stderr, "the recording delivered %zu samples in 10 s\n", recorded);
      return 1;
    }
  }

  std::vector<double> figures;
  int silent = 0;
  int whole = 0;
  for (int hit = 0; hit < hits; ++hit) {
    const auto start = Clock::now();
    int status;
    ::waitpid(spawn(slap, -1), &status, 0);
    std::optional<Clock::time_point> hitLine;
    std::optional<double> latency;
    std::vector<float> heard;
    inputs->run(
        start + std::chrono::seconds(3),
        [&](const std::string& line, Clock::time_point at) {
          if (!hitLine && line.find("hit event") != std::string::npos) hitLine = at;
          return false;
        },
        [&](const std::vector<float>& block, Clock::time_point at) {
          if (!hitLine) return false;
          auto from = block.begin();
          if (!latency) {
            from = std::find_if(block.begin(), block.end(), [](float v) { return v != 0.0f; });
            if (from == block.end()) return false;
            // The block's last sample left the sink as it arrived; the first sound sample
            // left that many samples earlier.
            const double after = static_cast<double>(block.end() - from - 1) / kRate;
            latency = ms(at - hitLine.value()) - after * 1000;
          }
          heard.insert(heard.end(), from, block.end());
          return heard.size() >= sound.size();
        });
    std::string verdict;
    if (!sound.empty() && latency) {
      const bool same = heard.size() >= sound.size() && std::equal(sound.begin(), sound.end(), heard.begin());
      whole += same ? 1 : 0;
      verdict = same ? ", whole and unchanged" : ", NOT the whole sound unchanged";
    }
    if (latency) {
      figures.push_back(*latency);
      std::printf("hit %2d: %.1f ms%s\n", hit + 1, *latency, verdict.c_str());
    } else {
      ++silent;
      std::printf("hit %2d: %s\n", hit + 1, hitLine ? "no sound within 3 s" : "no hit line within 3 s");
    }
    std::fflush(stdout);
    inputs->run(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap)), ignoreLine,
                ignoreSamples);
  }
  if (!sound.empty()) std::printf("%d of %d hits heard whole and unchanged\n", whole, hits);
  if (figures.empty()) return 1;
  std::vector<double> sorted = figures;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.size() % 2 == 1 ? sorted[sorted.size() / 2]
                                               : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  std::printf("hit line to first sound sample at the sink over %zu hits %.1f s apart (%d silent): median %.1f ms, "
              "best %.1f ms, worst %.1f ms\n",
              figures.size(), gap, silent, median, sorted.front(), sorted.back());
  return 0;
}

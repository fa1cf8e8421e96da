#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/platform/sprite/geometry.h"
#include "app/platform/sprite/texture.h"

namespace tumbix::sprite {

class Node;

// How an action's progress maps to elapsed time.
enum class TimingMode {
  linear,
  // Starts at full speed and decelerates to rest: progress 1 - (1 - t)^2 at the fraction
  // t of the duration (a quadratic ease-out; its speed falls linearly to 0 at the end).
  easeOut,
};

// The fraction of the way done at the fraction `t` (0 to 1) of the duration.
double timingProgress(TimingMode mode, double t);

// A description of something a node does over time. It holds no progress of its own:
// every run on a node starts from the beginning, so one action can be run many times.
class Action {
 public:
  // Shows the textures in order, each for `timePerFrame` seconds. With `resize` the node
  // takes each texture's pixel size; with `restore` the node gets back the texture it had
  // before once the last frame's time is over.
  static Action animate(std::vector<Texture> textures, double timePerFrame, bool resize = false,
                        bool restore = false);
  // Runs `action` again and again; never ends by itself.
  static Action repeatForever(Action action);
  // Moves the node's position from wherever it is when the action starts to `point`.
  static Action moveTo(Point point, double duration);
  // Calls `callback` once and ends at once.
  static Action run(std::function<void()> callback);
  // Runs the actions one after the other; a step starts at the exact time the previous
  // one ended, so timing does not drift with the frame rate.
  static Action sequence(std::vector<Action> actions);

  TimingMode timingMode() const { return timingMode_; }
  // Honoured by moveTo; the other kinds take their time as it comes.
  void setTimingMode(TimingMode mode) { timingMode_ = mode; }

  // Seconds from start to end; infinite for repeatForever.
  double duration() const;

  // The running form of this action on `node`, started at `startTime`. Used by Node.
  class Runner;
  std::unique_ptr<Runner> makeRunner(Node& node, double startTime) const;

 private:
  enum class Kind { animate, repeatForever, moveTo, run, sequence };
  struct Parameters;

  Action(Kind kind, std::shared_ptr<const Parameters> parameters);

  Kind kind_;
  std::shared_ptr<const Parameters> parameters_;
  TimingMode timingMode_ = TimingMode::linear;
};

class Action::Runner {
 public:
  virtual ~Runner() = default;
  // Brings the action up to the scene time `now`. Returns the time at which the action
  // ended, or nothing while it still runs. `cancelled` turns true when the node drops the
  // action during a callback, after which no further step may run.
  virtual std::optional<double> advance(double now, const bool& cancelled) = 0;
};

}  // namespace tumbix::sprite

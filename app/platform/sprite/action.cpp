#include "app/platform/sprite/action.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "app/platform/sprite/node.h"

namespace tumbix::sprite {

struct Action::Parameters {
  std::vector<Texture> textures;
  double timePerFrame = 0;
  bool resize = false;
  bool restore = false;
  std::vector<Action> actions;  // the repeated action, or the steps of a sequence
  Point point;
  double duration = 0;
  std::function<void()> callback;
};

double timingProgress(TimingMode mode, double t) {
  t = std::clamp(t, 0.0, 1.0);
  switch (mode) {
    case TimingMode::linear:
      return t;
    case TimingMode::easeOut:
      return 1.0 - (1.0 - t) * (1.0 - t);
  }
  return t;
}

Action::Action(Kind kind, std::shared_ptr<const Parameters> parameters)
    : kind_(kind), parameters_(std::move(parameters)) {}

Action Action::animate(std::vector<Texture> textures, double timePerFrame, bool resize, bool restore) {
  return Action(Kind::animate, std::make_shared<const Parameters>(Parameters{
                                   .textures = std::move(textures),
                                   .timePerFrame = std::max(timePerFrame, 0.0),
                                   .resize = resize,
                                   .restore = restore,
                               }));
}

Action Action::repeatForever(Action action) {
  return Action(Kind::repeatForever, std::make_shared<const Parameters>(Parameters{.actions = {std::move(action)}}));
}

Action Action::moveTo(Point point, double duration) {
  return Action(Kind::moveTo,
                std::make_shared<const Parameters>(Parameters{.point = point, .duration = std::max(duration, 0.0)}));
}

Action Action::run(std::function<void()> callback) {
  return Action(Kind::run, std::make_shared<const Parameters>(Parameters{.callback = std::move(callback)}));
}

Action Action::sequence(std::vector<Action> actions) {
  return Action(Kind::sequence, std::make_shared<const Parameters>(Parameters{.actions = std::move(actions)}));
}

double Action::duration() const {
  switch (kind_) {
    case Kind::animate:
      return static_cast<double>(parameters_->textures.size()) * parameters_->timePerFrame;
    case Kind::repeatForever:
      return std::numeric_limits<double>::infinity();
    case Kind::moveTo:
      return parameters_->duration;
    case Kind::run:
      return 0;
    case Kind::sequence: {
      double total = 0;
      for (const auto& step : parameters_->actions) total += step.duration();
      return total;
    }
  }
  return 0;
}

namespace {

class AnimateRunner final : public Action::Runner {
 public:
  AnimateRunner(Node& node, double start, const std::vector<Texture>& textures, double timePerFrame, bool resize,
                bool restore)
      : node_(node),
        start_(start),
        textures_(textures),
        timePerFrame_(timePerFrame),
        resize_(resize),
        restore_(restore),
        previous_(node.texture()) {}

  std::optional<double> advance(double now, const bool&) override {
    const double end = start_ + static_cast<double>(textures_.size()) * timePerFrame_;
    if (textures_.empty()) return start_;
    std::size_t index = textures_.size() - 1;
    if (timePerFrame_ > 0) {
      // Frame boundaries are reached by subtracting scene times, which can land a hair
      // short of an exact multiple; the tolerance keeps a frame from showing one tick late.
      const double frames = std::floor((now - start_) / timePerFrame_ + 1e-9);
      if (frames < static_cast<double>(textures_.size())) index = static_cast<std::size_t>(std::max(frames, 0.0));
    }
    show(textures_[index]);
    if (now < end) return std::nullopt;
    if (restore_) node_.setTexture(previous_);
    return end;
  }

 private:
  void show(const Texture& texture) {
    node_.setTexture(texture);
    if (resize_) node_.setSize(texture.size());
  }

  Node& node_;
  double start_;
  const std::vector<Texture>& textures_;  // owned by the action's shared parameters
  double timePerFrame_;
  bool resize_;
  bool restore_;
  std::optional<Texture> previous_;
};

class MoveToRunner final : public Action::Runner {
 public:
  MoveToRunner(Node& node, double start, Point target, double duration, TimingMode mode)
      : node_(node), start_(start), from_(node.position()), target_(target), duration_(duration), mode_(mode) {}

  std::optional<double> advance(double now, const bool&) override {
    const double end = start_ + duration_;
    if (now >= end) {
      // Land exactly on the target, whatever rounding the curve would give.
      node_.setPosition(target_);
      return end;
    }
    const double progress = timingProgress(mode_, (now - start_) / duration_);
    node_.setPosition({from_.x + (target_.x - from_.x) * progress, from_.y + (target_.y - from_.y) * progress});
    return std::nullopt;
  }

 private:
  Node& node_;
  double start_;
  Point from_;
  Point target_;
  double duration_;
  TimingMode mode_;
};

class CallbackRunner final : public Action::Runner {
 public:
  CallbackRunner(double start, const std::function<void()>& callback) : start_(start), callback_(callback) {}

  std::optional<double> advance(double, const bool&) override {
    if (callback_) callback_();
    return start_;
  }

 private:
  double start_;
  const std::function<void()>& callback_;
};

// Runs steps back to back; also serves repeatForever, as an endless run of one step.
class SequenceRunner final : public Action::Runner {
 public:
  SequenceRunner(Node& node, double start, const std::vector<Action>& steps, bool forever)
      : node_(node), steps_(steps), forever_(forever), stepStart_(start) {
    if (!steps_.empty()) current_ = steps_.front().makeRunner(node_, start);
  }

  std::optional<double> advance(double now, const bool& cancelled) override {
    if (!current_) return stepStart_;
    while (true) {
      const auto end = current_->advance(now, cancelled);
      if (!end || cancelled) return std::nullopt;
      if (++index_ == steps_.size()) {
        if (!forever_) return end;
        // A repetition that takes no time would spin here for ever; give it one turn per frame.
        if (*end <= stepStart_) {
          index_ = 0;
          stepStart_ = *end;
          current_ = steps_.front().makeRunner(node_, *end);
          return std::nullopt;
        }
        index_ = 0;
      }
      stepStart_ = *end;
      current_ = steps_[index_].makeRunner(node_, *end);
    }
  }

 private:
  Node& node_;
  const std::vector<Action>& steps_;  // owned by the action's shared parameters
  bool forever_;
  std::size_t index_ = 0;
  double stepStart_;
  std::unique_ptr<Action::Runner> current_;
};

}  // namespace

std::unique_ptr<Action::Runner> Action::makeRunner(Node& node, double startTime) const {
  const Parameters& p = *parameters_;
  switch (kind_) {
    case Kind::animate:
      return std::make_unique<AnimateRunner>(node, startTime, p.textures, p.timePerFrame, p.resize, p.restore);
    case Kind::repeatForever:
      return std::make_unique<SequenceRunner>(node, startTime, p.actions, true);
    case Kind::moveTo:
      return std::make_unique<MoveToRunner>(node, startTime, p.point, p.duration, timingMode_);
    case Kind::run:
      return std::make_unique<CallbackRunner>(startTime, p.callback);
    case Kind::sequence:
      return std::make_unique<SequenceRunner>(node, startTime, p.actions, false);
  }
  return nullptr;
}

}  // namespace tumbix::sprite

#pragma once

// Observable values for the app's state objects: an owner-wide will-change notice,
// values that hand each assignment to their subscribers, and the pairing of two values.
//
// Everything here is synchronous and confined to one thread (the main thread): nothing
// takes a lock, and no call may come from another thread.
//
// Delivery rules, shared by every stream in this file:
// - Each receiver gets what is sent in the order it was sent, synchronously on the sending
//   thread, and receivers are called in the order they subscribed.
// - A stream's deliveries never nest. Sending on a stream from inside one of its own
//   deliveries (e.g. a subscriber assigning the value it observes) takes effect at once
//   (the value is stored, the will-change notice is raised), but its delivery waits until
//   the running one has reached every receiver; the outermost send returns only after all
//   of them are done. So every receiver sees every value in assignment order, and the last
//   value it receives is the current one.
// - A delivery reaches only the receivers that had subscribed when the value was sent and
//   are still subscribed when their turn comes: one cancelled before its turn (by itself
//   or by another receiver) is skipped, one that subscribes in the meantime gets its own
//   current value on subscribing instead.
// - Cancelling releases the receiver (and what it captured) at once, or, when it happens
//   during a delivery, as soon as that delivery has been handed to everyone.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tumbix {

// A subscription's lifetime: it ends when the token is cancelled or destroyed. Tokens
// are move-only; a std::vector<Cancellable> holds a set of them, whose subscriptions end
// together with the vector. Cancelling after the source has gone is harmless.
class Cancellable {
 public:
  Cancellable() noexcept = default;
  explicit Cancellable(std::function<void()> cancelAction) noexcept
      : cancelAction_(std::move(cancelAction)) {}
  Cancellable(Cancellable&& other) noexcept : cancelAction_(std::exchange(other.cancelAction_, nullptr)) {}
  Cancellable& operator=(Cancellable&& other) noexcept {
    if (this != &other) {
      cancel();
      cancelAction_ = std::exchange(other.cancelAction_, nullptr);
    }
    return *this;
  }
  Cancellable(const Cancellable&) = delete;
  Cancellable& operator=(const Cancellable&) = delete;
  ~Cancellable() { cancel(); }

  void cancel() {
    // Cleared before running, so a cancellation that re-enters through the receiver
    // being released runs once only.
    if (auto action = std::exchange(cancelAction_, nullptr)) action();
  }

  // Moves the token into a set: `published.sink(...).store(cancellables);`.
  void store(std::vector<Cancellable>& set) && { set.push_back(std::move(*this)); }

 private:
  std::function<void()> cancelAction_;
};

namespace detail {

// One stream of payloads with its receivers, following the delivery rules above. Owned
// through shared_ptr so that a delivery under way keeps it alive even when its owner is
// destroyed by one of the receivers, and so that tokens can tell when it is gone.
template <typename Payload>
class Channel : public std::enable_shared_from_this<Channel<Payload>> {
 public:
  using Receiver = std::function<void(const Payload&)>;

  // With `initial`, the receiver gets it before this returns.
  Cancellable subscribe(Receiver receive, const Payload* initial) {
    auto subscriber = std::make_shared<Subscriber>(Subscriber{nextId_++, std::move(receive), true});
    subscribers_.push_back(subscriber);
    Cancellable token(
        [weakChannel = this->weak_from_this(), weakSubscriber = std::weak_ptr<Subscriber>(subscriber)] {
          auto cancelled = weakSubscriber.lock();
          if (!cancelled) return;
          cancelled->active = false;
          if (auto channel = weakChannel.lock()) std::erase(channel->subscribers_, cancelled);
        });
    if (initial) {
      if (delivering_) {
        subscriber->receive(*initial);
      } else {
        drain([&] { subscriber->receive(*initial); });
      }
    }
    return token;
  }

  void publish(Payload payload) {
    pending_.push_back(Pending{std::move(payload), nextId_});
    if (!delivering_) drain([] {});
  }

 private:
  struct Subscriber {
    std::uint64_t id;
    Receiver receive;
    bool active = true;
  };
  struct Pending {
    Payload payload;
    // Receivers with a smaller id had subscribed when the payload was sent.
    std::uint64_t subscriberLimit;
  };

  template <typename First>
  void drain(First&& first) {
    const auto keepAlive = this->shared_from_this();
    delivering_ = true;
    // A receiver that throws ends the delivery; what was still waiting is dropped, so
    // the stream stays usable.
    struct Reset {
      Channel& channel;
      ~Reset() {
        channel.delivering_ = false;
        channel.pending_.clear();
      }
    } reset{*this};
    first();
    while (!pending_.empty()) {
      const Pending next = std::move(pending_.front());
      pending_.pop_front();
      // A copy, because receivers may subscribe and cancel while it is walked; it also
      // keeps each receiver alive while it runs, even if it cancels itself.
      const auto recipients = subscribers_;
      for (const auto& subscriber : recipients) {
        if (subscriber->active && subscriber->id < next.subscriberLimit) subscriber->receive(next.payload);
      }
    }
  }

  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::deque<Pending> pending_;
  std::uint64_t nextId_ = 0;
  bool delivering_ = false;
};

}  // namespace detail

// An owner's object-wide notice that one of its published values is about to change.
// Declare it before the owner's Published members, which refer to it.
class ObjectWillChange {
 public:
  ObjectWillChange() = default;
  ObjectWillChange(const ObjectWillChange&) = delete;
  ObjectWillChange& operator=(const ObjectWillChange&) = delete;

  // Nothing is delivered on subscribing: the notice carries no value.
  Cancellable sink(std::function<void()> receive) {
    return channel_->subscribe([receive = std::move(receive)](const Notice&) { receive(); }, nullptr);
  }
  void send() { channel_->publish(Notice{}); }

 private:
  struct Notice {};
  std::shared_ptr<detail::Channel<Notice>> channel_ = std::make_shared<detail::Channel<Notice>>();
};

// A value of an owner's state whose every assignment is announced: first the owner's
// will-change notice, then the stored value goes to the value's own subscribers. Equal
// values are announced too; nothing filters repeats. The starting value announces nothing.
//
// An owner may be destroyed by one of the value's subscribers (the remaining ones are
// still served), but not by a will-change receiver of the assignment under way.
template <typename T>
class Published {
 public:
  Published(T initial, ObjectWillChange& owner) : value_(std::move(initial)), owner_(owner) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& value() const noexcept { return value_; }
  const T& operator*() const noexcept { return value_; }
  const T* operator->() const noexcept { return &value_; }

  void set(T newValue) {
    owner_.send();
    value_ = newValue;
    // From here on only the channel is used, which the delivery keeps alive by itself.
    channel_->publish(std::move(newValue));
  }

  // Hands `receive` the current value at once, then every later assignment.
  Cancellable sink(std::function<void(const T&)> receive) {
    // A copy, so that an assignment made inside `receive` cannot change its argument.
    const T current = value_;
    return channel_->subscribe(std::move(receive), &current);
  }

 private:
  T value_;
  ObjectWillChange& owner_;
  std::shared_ptr<detail::Channel<T>> channel_ = std::make_shared<detail::Channel<T>>();
};

// The latest values of two published values, as pairs. Both must outlive the call to
// sink(); the subscription itself may outlive them.
template <typename A, typename B>
class CombineLatest {
 public:
  CombineLatest(Published<A>& first, Published<B>& second) : first_(first), second_(second) {}

  // Delivers the pair of current values once on subscribing, then a new pair at every
  // assignment of either value, with the other's latest value. "Latest" is the latest
  // delivered to this subscription, which differs from the current value only while
  // that value's own delivery is still under way. Pairs follow the delivery rules above.
  Cancellable sink(std::function<void(const A&, const B&)> receive) {
    struct Latest {
      std::optional<A> first;
      std::optional<B> second;
    };
    struct Links {
      Cancellable pairs;
      Cancellable first;
      Cancellable second;
    };
    auto latest = std::make_shared<Latest>();
    auto pairs = std::make_shared<detail::Channel<std::pair<A, B>>>();
    auto links = std::make_shared<Links>();
    links->pairs = pairs->subscribe(
        [receive = std::move(receive)](const std::pair<A, B>& pair) { receive(pair.first, pair.second); },
        nullptr);
    // Each source hands over its current value on subscribing; the first pair goes out
    // once both have, so subscribing yields exactly one pair.
    links->first = first_.sink([latest, pairs](const A& value) {
      latest->first = value;
      if (latest->second) pairs->publish(std::pair<A, B>(value, *latest->second));
    });
    links->second = second_.sink([latest, pairs](const B& value) {
      latest->second = value;
      if (latest->first) pairs->publish(std::pair<A, B>(*latest->first, value));
    });
    return Cancellable([links] {
      links->pairs.cancel();
      links->first.cancel();
      links->second.cancel();
    });
  }

 private:
  Published<A>& first_;
  Published<B>& second_;
};

template <typename A, typename B>
CombineLatest<A, B> combineLatest(Published<A>& first, Published<B>& second) {
  return CombineLatest<A, B>(first, second);
}

}  // namespace tumbix

#include "base/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace base {

struct Context::Node {
  std::shared_ptr<Node> parent;  // keeps values and deadlines of ancestors reachable
  const void* key = nullptr;     // for value nodes
  std::shared_ptr<const void> value;
  std::optional<Clock::time_point> deadline;  // own or inherited, the earliest
  bool cancelable = false;                    // value nodes share their ancestor's cancellation
  bool never_done = false;                    // Background: nothing to register with

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Error err;  // set once, when done
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t running_id = 0;  // callback now running, for Registration's wait
  std::thread::id running_thread;

  // The nearest node that holds the cancellation state for this one.
  const Node* State() const {
    const Node* n = this;
    while (n && !n->cancelable) n = n->parent.get();
    return n;
  }
  Node* State() { return const_cast<Node*>(static_cast<const Node*>(this)->State()); }
};

namespace {

void Finish(const std::shared_ptr<Context::Node>& node, const Error& reason) {
  std::unique_lock lock(node->mu);
  if (!node->err.ok()) return;
  node->err = reason;
  node->cv.notify_all();
  // One callback at a time, taken out under the lock, so that a Registration destroyed meanwhile
  // either removes its callback before it runs or waits for it to end.
  while (!node->callbacks.empty()) {
    auto it = node->callbacks.begin();
    std::function<void()> fn = std::move(it->second);
    node->running_id = it->first;
    node->running_thread = std::this_thread::get_id();
    node->callbacks.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    node->running_id = 0;
    node->cv.notify_all();
  }
}

// One thread for every deadline in the process, started on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: outlives all contexts
    return *timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::Node> node) {
    bool earliest = false;
    {
      std::lock_guard lock(mu_);
      earliest = queue_.empty() || when < queue_.top().when;
      queue_.push(Entry{when, std::move(node)});
    }
    // The thread sleeps until the earliest deadline and looks at the queue again whenever it
    // wakes, so only a new earliest one needs to wake it: most deadlines come after those queued.
    if (earliest) cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context::Node> node;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      Entry e = queue_.top();
      queue_.pop();
      lock.unlock();
      if (auto node = e.node.lock()) Finish(node, kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
};

std::shared_ptr<Context::Node> NewCancelable(const std::shared_ptr<Context::Node>& parent,
                                             std::optional<Context::Clock::time_point> deadline) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent;
  node->cancelable = true;
  node->deadline = parent ? parent->deadline : std::nullopt;
  if (deadline && (!node->deadline || *deadline < *node->deadline)) node->deadline = deadline;
  return node;
}

}  // namespace

Context Context::Background() {
  // The root lives as long as the process and owns nothing, so that the references to it, which
  // every request and statement takes and drops on every thread, are not counted in one shared
  // place. Nothing holds it weakly: Background never ends, so nothing registers with it.
  static Node* const node = [] {
    auto* n = new Node();
    n->cancelable = true;
    n->never_done = true;
    return n;
  }();
  static const std::shared_ptr<Node> root(std::shared_ptr<void>(), node);
  return Context(root);
}

bool Context::Done() const { return !Err().ok(); }

Error Context::Err() const {
  const Node* state = node_->State();
  {
    std::lock_guard lock(state->mu);
    if (!state->err.ok()) return state->err;
  }
  if (node_->deadline && Clock::now() >= *node_->deadline) {
    // Whoever first sees the deadline pass finishes the context, so that Done() and the
    // callbacks never disagree while the timer thread is still on its way.
    std::shared_ptr<Node> owner = node_;
    while (!owner->cancelable) owner = owner->parent;
    Finish(owner, kDeadlineExceeded);
    return kDeadlineExceeded;
  }
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!node_->deadline) return std::nullopt;
  auto left = *node_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::WaitFor(Clock::duration timeout) const {
  const Node* state = node_->State();
  auto until = Clock::now() + timeout;
  if (node_->deadline && *node_->deadline < until) until = *node_->deadline;
  std::unique_lock lock(state->mu);
  state->cv.wait_until(lock, until, [&] { return !state->err.ok(); });
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

Context::Registration Context::AfterDone(std::function<void()> fn) const {
  Registration reg;
  Node* state = node_->State();
  // Background never ends: a callback there would never run, and registering it would make
  // every statement and request of the process queue on the one lock of the root.
  if (state->never_done) return reg;
  {
    std::lock_guard lock(state->mu);
    if (state->err.ok()) {
      reg.id_ = state->next_id++;
      state->callbacks.emplace(reg.id_, std::move(fn));
      // Keep the state node alive while registered (the state may be an ancestor of node_).
      std::shared_ptr<Node> holder = node_;
      while (holder.get() != state) holder = holder->parent;
      reg.node_ = std::move(holder);
    }
  }
  if (reg.id_ == 0) {
    fn();
    return reg;
  }
  return reg;
}

Context::Registration::Registration(Registration&& other) noexcept
    : node_(std::move(other.node_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration dead(std::move(*this));
    node_ = std::move(other.node_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!node_ || id_ == 0) return;
  std::unique_lock lock(node_->mu);
  node_->callbacks.erase(id_);
  // A callback running on another thread may still touch what its owner is about to destroy.
  if (node_->running_thread != std::this_thread::get_id()) {
    node_->cv.wait(lock, [&] { return node_->running_id != id_; });
  }
}

const void* Context::FindValue(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Context::Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  bool has_deadline = deadline != Context::Clock::time_point::max();
  auto node = NewCancelable(parent.node_, has_deadline ? std::optional(deadline) : std::nullopt);
  // The parent's callback holds the child and the parent's state only weakly, so neither keeps
  // the other alive.
  // Cancel may be called from several threads at once; the lock keeps the release of the
  // parent's callback to one of them.
  struct Link {
    std::mutex mu;
    Context::Registration reg;
  };
  auto link = std::make_shared<Link>();
  if (!parent.node_->State()->never_done) {
    std::weak_ptr<Context::Node> weak_child = node;
    std::weak_ptr<Context::Node> weak_parent = parent.node_;
    link->reg = parent.AfterDone([weak_child, weak_parent] {
      auto c = weak_child.lock();
      auto p = weak_parent.lock();
      if (c && p) Finish(c, Context(p).Err());
    });
  }
  if (node->deadline) DeadlineTimer::Get().Add(*node->deadline, node);
  std::weak_ptr<Context::Node> weak = node;
  CancelFunc cancel = [weak, link] {
    if (auto n = weak.lock()) Finish(n, kCanceled);
    // Releases the parent's callback: a cancelled child no longer needs to hear from it.
    Context::Registration released;
    std::lock_guard lock(link->mu);
    released = std::move(link->reg);
  };
  return {Context(node), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithValueAny(const Context& parent, const void* key, std::shared_ptr<const void> v) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->key = key;
  node->value = std::move(v);
  node->deadline = parent.node_->deadline;
  return Context(node);
}

}  // namespace base

#include "context.h"

namespace kubeleader {

Context::Registration &Context::Registration::operator=(Registration &&other) noexcept {
  if (this != &other) {
    Reset();
    owner_ = std::move(other.owner_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Registration::Reset() noexcept {
  if (owner_) {
    owner_->Unregister(id_);
    owner_.reset();
    id_ = 0;
  }
}

ContextPtr Context::Background() { return std::make_shared<Context>(Private{}); }

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr &parent) {
  auto child = std::make_shared<Context>(Private{});
  child->clock_ = parent->clock_;
  // The parent holds the child only weakly: a child nobody uses any more goes away and
  // withdraws its registration.
  std::weak_ptr<Context> weak = child;
  Registration registration = parent->OnDone([weak, parent = parent.get()] {
    if (const ContextPtr alive = weak.lock()) {
      alive->End(parent->Err());
    }
  });
  {
    // The parent may have ended the child already; its registration is then spent.
    const std::lock_guard lock(child->mutex_);
    if (child->error_.ok()) {
      child->parentRegistration_ = std::move(registration);
    }
  }
  CancelFunc cancel = [child] { child->End(Error(Error::Kind::Canceled, "context canceled")); };
  return {child, std::move(cancel)};
}

std::pair<ContextPtr, CancelFunc>
Context::WithDeadline(const ContextPtr &parent, const std::shared_ptr<Clock> &clock, Duration at) {
  auto result = WithCancel(parent);
  const ContextPtr &child = result.first;
  child->clock_ = clock;
  if (child->Done()) {
    return result;
  }
  std::weak_ptr<Context> weak = child;
  auto timer = clock->At(at, [weak] {
    if (const ContextPtr alive = weak.lock()) {
      alive->End(Error(Error::Kind::DeadlineExceeded, "context deadline exceeded"));
    }
  });
  const std::lock_guard lock(child->mutex_);
  if (child->error_.ok()) {
    child->timer_ = std::move(timer);
  }
  return result;
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr &parent,
                                                       const std::shared_ptr<Clock> &clock,
                                                       Duration timeout) {
  return WithDeadline(parent, clock, clock->Now() + timeout);
}

Context::~Context() {
  // The timer's call holds this token weakly, so it may still be running; it finds nothing.
  parentRegistration_.Reset();
}

bool Context::Done() const {
  const std::lock_guard lock(mutex_);
  return error_.failed();
}

Error Context::Err() const {
  const std::lock_guard lock(mutex_);
  return error_;
}

void Context::Wait() const {
  std::unique_lock lock(mutex_);
  if (error_.failed()) {
    return;
  }
  if (clock_) {
    clock_->NoteWaiting(1);
  }
  ended_.wait(lock, [this] { return error_.failed(); });
  if (clock_) {
    clock_->NoteWaiting(-1);
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  if (error_.failed()) {
    lock.unlock();
    fn();
    return {};
  }
  Registration registration;
  registration.owner_ = shared_from_this();
  registration.id_ = nextId_++;
  callbacks_.emplace_back(registration.id_, std::move(fn));
  return registration;
}

void Context::End(Error error) {
  std::unique_lock lock(mutex_);
  if (error_.failed()) {
    return;
  }
  error_ = std::move(error);
  std::unique_ptr<Timer> timer = std::move(timer_);
  ended_.notify_all();
  firingThread_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    auto [id, fn] = std::move(callbacks_.front());
    callbacks_.pop_front();
    firingId_ = id;
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    firingId_ = 0;
    ended_.notify_all();
  }
  Registration parent = std::move(parentRegistration_);
  lock.unlock();
  parent.Reset();
  timer.reset();
}

void Context::Unregister(std::uint64_t id) noexcept {
  std::unique_lock lock(mutex_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
  // Not in the list: it has run, or runs now. A callback running on another thread uses what
  // the registration's owner guards, so wait until it has returned.
  if (firingId_ == id && firingThread_ != std::this_thread::get_id()) {
    ended_.wait(lock, [&] { return firingId_ != id; });
  }
}

} // namespace kubeleader

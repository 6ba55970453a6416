// The locks of readers and converters (ThreadLock), their turns, their
// suspension around caller code, and their loss at fork and exit
// (runtime.hpp).
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "format/errors.hpp"
#include "threading/runtime.hpp"

namespace zarn::py {

thread_local bool waiting_for_lock = false;

namespace {

// On the main thread, with no reader lock held, while it waits for a lock:
// runs the handlers of the pending signals as caller code (the GIL taken,
// the collector's pauses lifted). False when one raised (its exception is
// set).
bool answer_signals_in_wait() {
    const GilTaken held;
    return run_caller([] {
        flush_deferred_touch();
        const CollectorPauseLifted lifted;
        return PyErr_CheckSignals() == 0;
    });
}

}  // namespace

// Every ThreadLock of the process, for the fork handlers and the parking.
struct LockRegistry {
    template <typename F>
    static void for_each(F &&f) {
        for (ThreadLock *l = shared().locks; l; l = l->next_) f(*l);
    }
    static void lose_held(ThreadLock &l, const char *why) { l.lose_held(why); }
    static void before_fork(ThreadLock &l) { l.before_fork(); }
    static void after_fork_in_parent(ThreadLock &l) { l.after_fork_in_parent(); }
    static void after_fork_in_child(ThreadLock &l) { l.after_fork_in_child(); }
};

ThreadLock::ThreadLock(const char *what, bool suspendable) : what_(what), suspendable_(suspendable) {
    SharedThreads &s = shared();
    const std::lock_guard<std::mutex> guard(s.registry);
    next_ = s.locks;
    if (next_) next_->prev_ = this;
    s.locks = this;
}

ThreadLock::~ThreadLock() {
    SharedThreads &s = shared();
    const std::lock_guard<std::mutex> guard(s.registry);
    (prev_ ? prev_->next_ : s.locks) = next_;
    if (next_) next_->prev_ = prev_;
}

bool ThreadLock::acquire() {
    enter_package();
    return take(1);
}

bool ThreadLock::held() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return depth_ != 0 && !lost_;
}

bool ThreadLock::lost() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return lost_now(std::this_thread::get_id());
}

size_t ThreadLock::waiting() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return waiters_;
}

void ThreadLock::unlock() {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (!mine()) return;
    if (--depth_ == 0) release_held();
}

bool ThreadLock::take(size_t depth, bool resuming) {
    const std::thread::id me = std::this_thread::get_id();
    // Room in the thread's list of held locks first: owning the lock then
    // never fails (a lock taken back had its room already).
    std::vector<void *> &held = held_list();
    held.reserve(held.size() + 1);
    {
        std::unique_lock<std::mutex> guard(mutex_);
        if (lost_now(me)) {
            guard.unlock();
            throw_lost();
        }
        if (depth_ != 0 && owner_ == me) {
            depth_ += depth;
            return true;
        }
        const Clock::time_point now = Clock::now();
        if (resuming && suspender_ == me) slow_ = now - suspended_at_ >= kReserved ? me : std::thread::id();
        if (free_for(me, now)) {
            own(me, depth, resuming);
            return true;
        }
    }
    // A handler never runs with a reader lock held.
    const bool answer = !resuming && held_reader_locks().empty() && on_main_thread();
    const bool gil = gil_held_or_park();  // may park this thread: before it counts as a waiter
    {
        // Counted as a waiter before the GIL is given up: the holder, which
        // may be waiting for the GIL, cannot then give the lock up and take
        // it again unseen, as often as this thread is kept from running.
        const std::lock_guard<std::mutex> guard(mutex_);
        if (!lost_now(me) && free_for(me, Clock::now())) {
            own(me, depth, resuming);
            return true;
        }
        ++waiters_;
    }
    // The GIL is given up for the wait; a wait left by an unwind (the exit's
    // parking at the retake) stops counting first.
    std::optional<GilReleased> released;
    if (gil) released.emplace();
    bool counted = true;
    const struct Uncount {
        ThreadLock &lock;
        bool &counted;
        ~Uncount() {
            if (!counted) return;
            const std::lock_guard<std::mutex> guard(lock.mutex_);
            lock.leave_waiters();
        }
    } uncount{*this, counted};
    const auto wait = [&] {
        std::unique_lock<std::mutex> guard(mutex_);
        Clock::time_point answer_at = Clock::now() + kWaitSlice;
        for (;;) {
            const Clock::time_point now = Clock::now();
            if (lost_now(me) || free_for(me, now)) break;
            if (answer && now >= answer_at) {
                // No longer a waiter while the handlers run: one of them
                // may wait for the thread that gave the lock up.
                leave_waiters();
                counted = false;
                guard.unlock();
                if (!answer_signals_in_wait()) return false;
                guard.lock();
                ++waiters_;
                counted = true;
                answer_at = Clock::now() + kWaitSlice;
                continue;
            }
            Clock::time_point until = answer ? answer_at : Clock::time_point::max();
            if (reserved_ != std::thread::id() && reserved_until_ > now) until = std::min(until, reserved_until_);
            const struct Waiting {
                Waiting() { waiting_for_lock = true; }
                ~Waiting() { waiting_for_lock = false; }
            } waiting;
            if (until == Clock::time_point::max()) {
                free_.wait(guard);
            } else {
                free_.wait_until(guard, until);
            }
        }
        leave_waiters();
        counted = false;
        if (lost_) throw_lost();
        own(me, depth, resuming);
        return true;
    };
    return wait();
}

size_t ThreadLock::give_up(bool reserve) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (!mine()) return 0;
    const size_t depth = depth_;
    depth_ = 0;
    suspender_ = owner_;
    suspended_at_ = Clock::now();
    if (reserve && owner_ != slow_) {
        reserved_ = owner_;
        reserved_until_ = suspended_at_ + kReserved;
    }
    release_held();
    return depth;
}

// Whether the lock is lost, as `me` sees it (under mutex_). A lock that
// another thread holds while `me` finalizes the interpreter is lost from
// then on: a lock is given up only with the GIL held, which no other thread
// takes again, so its holder never gives it up (it is parked, or stopped by
// the interpreter in its wait for the GIL, or it runs a walk without the GIL
// and parks at its next retake).
bool ThreadLock::lost_now(std::thread::id me) {
    if (!lost_ && depth_ != 0 && owner_ != me && finalizing_here()) {
        lost_ = kLostAtExit;
        free_.notify_all();
    }
    return lost_ != nullptr;
}

// Whether `me` may take the lock, which it does not hold.
bool ThreadLock::free_for(std::thread::id me, Clock::time_point now) const {
    if (depth_ != 0) return false;
    if (reserved_ != std::thread::id() && now < reserved_until_) return reserved_ == me;
    return barred_ != me;
}

// A reservation stays through its holder's own takes while suspended
// (caller code reading the same file); it ends when the lock is taken back
// or another thread takes it.
void ThreadLock::own(std::thread::id me, size_t depth, bool resuming) {
    owner_ = me;
    depth_ = depth;
    barred_ = std::thread::id();
    if (resuming || reserved_ != me) reserved_ = std::thread::id();
    held_list().push_back(this);
}

void ThreadLock::leave_waiters() {
    if (--waiters_ == 0 && barred_ != std::thread::id()) {
        barred_ = std::thread::id();
        free_.notify_all();
    }
}

void ThreadLock::release_held() {
    // Given up, not suspended, while others wait: one of them goes first.
    if (waiters_ != 0 && reserved_ != owner_) barred_ = owner_;
    owner_ = std::thread::id();
    std::vector<void *> &held_here = held_list();
    const auto it = std::find(held_here.begin(), held_here.end(), static_cast<void *>(this));
    if (it != held_here.end()) held_here.erase(it);
    free_.notify_all();
}

// The running thread's list of held locks this lock belongs in.
std::vector<void *> &ThreadLock::held_list() const {
    ThreadState &t = this_thread_state();
    return suspendable_ ? t.reader_locks : t.other_locks;
}

void ThreadLock::throw_lost() const {
    throw ZarnError(std::string("this ") + what_ + " " + lost_ + ": " +
                    (suspendable_ ? "open the file again in this process" : "make a new one in this process"));
}

// Marks the lock lost when this thread holds it (it is being parked).
void ThreadLock::lose_held(const char *why) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (mine() && !lost_) lost_ = why;
    free_.notify_all();
}

// Around fork(): the parent's lock is held by the forking thread; in the
// child, a lock that another thread held is lost, and the condition variable
// is made anew (its waiters do not exist there).
void ThreadLock::before_fork() { mutex_.lock(); }
void ThreadLock::after_fork_in_parent() { mutex_.unlock(); }
void ThreadLock::after_fork_in_child() {
    if (depth_ != 0 && owner_ != std::this_thread::get_id() && !lost_) lost_ = kLostAtFork;
    waiters_ = 0;
    barred_ = std::thread::id();
    new (&free_) std::condition_variable();
    mutex_.unlock();
}

LocksSuspended::LocksSuspended(bool reserve) : failures_(std::uncaught_exceptions()) {
    const std::vector<void *> &held = held_reader_locks();
    if (held.empty()) return;
    const std::vector<void *> locks = held;
    saved_.reserve(locks.size());
    for (void *lock : locks) {
        ReaderLock *l = static_cast<ReaderLock *>(lock);
        saved_.emplace_back(l, l->suspend(reserve));
    }
    std::sort(saved_.begin(), saved_.end());
}

LocksSuspended::~LocksSuspended() noexcept(false) {
    std::exception_ptr lost;
    for (const auto &[lock, depth] : saved_) {
        try {
            lock->resume(depth);
        } catch (const ZarnError &) {
            if (!lost) lost = std::current_exception();
        }
    }
    if (lost && std::uncaught_exceptions() == failures_) std::rethrow_exception(lost);
}

void lose_locks_held_here(const char *why) noexcept {
    const ThreadState &t = this_thread_state();
    for (const std::vector<void *> *held : {&t.reader_locks, &t.other_locks})
        for (void *lock : *held) LockRegistry::lose_held(*static_cast<ThreadLock *>(lock), why);
}

void locks_before_fork() {
    shared().registry.lock();
    LockRegistry::for_each(&LockRegistry::before_fork);
}

void locks_after_fork_in_parent() {
    LockRegistry::for_each(&LockRegistry::after_fork_in_parent);
    shared().registry.unlock();
}

void locks_after_fork_in_child() {
    LockRegistry::for_each(&LockRegistry::after_fork_in_child);
    shared().registry.unlock();
}

}  // namespace zarn::py

/*
 * Throttles a hook that lets long work be stopped part-way. Each thread counts units in its own
 * state, reads the steady clock every 16th unit and runs the hook at most once per 100 ms on that
 * thread. A shared counter tallies clock reads across all threads. InterruptibleScope sets a
 * per-thread flag and restores the previous value when it ends.
 */
#include "format/interrupt.hpp"

#include <atomic>
#include <chrono>

namespace zarn {
namespace {

using Clock = std::chrono::steady_clock;

// The clock is read every kUnits units, the hook called every kInterval.
constexpr unsigned kUnits = 16;
constexpr Clock::duration kInterval = std::chrono::milliseconds(100);

std::atomic<InterruptionHook> hook{nullptr};
std::atomic<unsigned long long> checks{0};

struct ThreadState {
    unsigned units = 0;
    bool scope = false;
    Clock::time_point last{};
};

ThreadState &state() {
    thread_local ThreadState s;
    return s;
}

}  // namespace

void set_interruption_hook(InterruptionHook h) { hook.store(h, std::memory_order_release); }

void interruption_point() {
    ThreadState &s = state();
    if (++s.units < kUnits) return;
    s.units = 0;
    checks.fetch_add(1, std::memory_order_relaxed);
    const Clock::time_point now = Clock::now();
    // s.last starts at the clock's epoch, so the first check on a thread runs the hook.
    if (now - s.last < kInterval) return;
    s.last = now;
    const InterruptionHook h = hook.load(std::memory_order_acquire);
    if (!h) return;
    // The caller's code that the hook runs makes streams of its own.
    struct Restore {
        ThreadState &s;
        bool scope;
        ~Restore() { s.scope = scope; }
    } restore{s, s.scope};
    // Cleared so that streams made by the hook's code are not interruptible; Restore puts the flag
    // back even when the hook throws.
    s.scope = false;
    h();
}

unsigned long long interruption_checks() { return checks.load(std::memory_order_relaxed); }

bool interruptible_scope() { return state().scope; }

InterruptibleScope::InterruptibleScope() : before_(state().scope) { state().scope = true; }
InterruptibleScope::~InterruptibleScope() { state().scope = before_; }

}  // namespace zarn

// fork_safe_mutex.hpp - mutexes of process-wide state that fork() never leaves locked in the child.
#pragma once

#include <cstdint>
#include <mutex>

namespace quarn {

// The order in which a fork takes the mutexes: an Inner mutex may be taken while an Outer one is held,
// never the other way round, and two mutexes of one level are never held together.
enum class LockLevel : std::uint8_t { Outer, Inner };

// A mutex for state that lives as long as the process (caches, registries). A child of fork() has only
// the forking thread, so a mutex another thread held at that moment would stay locked there for good.
// Every ForkSafeMutex is therefore held across fork(): a pthread_atfork prepare handler takes them all,
// Outer ones first, once no other thread is inside their critical sections; the parent then unlocks them
// and the child makes them afresh, the state they guard as consistent as at any unlock.
// Construct one while holding none of them (the handlers and constructors share one list lock).
class ForkSafeMutex {
public:
    explicit ForkSafeMutex(LockLevel level);
    ~ForkSafeMutex();
    ForkSafeMutex(const ForkSafeMutex&) = delete;
    ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    friend struct ForkSafeMutexList;

    std::mutex mutex_;
    LockLevel level_;
    ForkSafeMutex* next_ = nullptr;  // the list the fork handlers walk, Outer mutexes first
};

}  // namespace quarn

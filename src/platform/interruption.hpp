// interruption.hpp - what a wait that a signal interrupts does next: ask the system again, or end its call; stops
// shared by a group of threads, which interrupt the waits of the threads that work for them.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quarn {

class StopScope;

// Runs what the program does for the signals that have arrived (Python: its signal handlers) and says whether the
// calling thread's call must end (a handler raised, as for Ctrl-C). Installed once, while the program starts; until
// then, and for a program that installs none, no signal ends a call.
using SignalCheck = bool (*)();
void set_signal_check(SignalCheck check);

// Asks the installed check; false where there is none.
bool signals_end_call();

// Whether the call goes on at a moment it must not pass once its stop was requested or signals ended it (the rename
// that puts a save's new file in place): what goes_on_after asks after an interruption, asked without one.
bool call_goes_on();

// Where the kernel cannot show whether a thread's last signal is still pending (no /proc), how often it is sent
// another at most: real-time signals queue, against a limit all of the user's processes share.
inline constexpr std::chrono::seconds kUnknownPendingInterval{1};

// How often a thread that waits on others (a loader's consumer, a call waiting for its stand-ins) asks whether
// signals end its call, and interrupts again the waits of threads it stopped: soon enough for Ctrl-C to feel
// immediate, rarely enough to cost nothing.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Whether a call whose system call failed with `err` asks it again: only after EINTR, and then unless the stop the
// thread works for was requested, or the signal check ends the call (which then also requests that stop). Python's
// own calls do the same (PEP 475). errno is left as it was.
bool goes_on_after(int err);

// A stop shared by a group of threads: a loader's workers, the threads of one call. A thread works for one while
// a StopScope of it lives; once the stop is requested, its interrupted waits end (goes_on_after), and a wait it is in
// is interrupted by a signal sent to it alone, which does nothing but that.
class StopSource {
public:
    StopSource() = default;
    // A stop that is also requested whenever `outer` is (a call's stop inside a loader worker's).
    explicit StopSource(const StopSource* outer) : outer_(outer) {}
    StopSource(const StopSource&) = delete;
    StopSource& operator=(const StopSource&) = delete;

    // Requests the stop and interrupts every other thread that works for it.
    void request_stop();
    bool stop_requested() const;
    // Interrupts again every other thread that works for it and took the last signal sent to it: one may have looked
    // at the stop just before it was requested and begun its wait just after the signal.
    void interrupt_workers();
    // Waits until no thread works for it, interrupting them again every `interval` once the stop is requested.
    void wait_until_unworked(std::chrono::milliseconds interval);

private:
    friend class StopScope;

    // Sends the signal to every thread of a scope but the caller; with the mutex held.
    void interrupt_others() const;

    std::atomic<bool> stopped_{false};
    const StopSource* outer_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable unworked_;
    StopScope* scopes_ = nullptr;  // the scopes that live, linked through themselves: joining one allocates nothing
};

// The calling thread works for `source` from here until the scope goes (scopes nest: the inner one counts).
class StopScope {
public:
    explicit StopScope(StopSource& source);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    friend class StopSource;

    StopSource& source_;
    StopSource* outer_;  // the stop the thread worked for before
    pthread_t thread_;
    pid_t thread_id_;  // as /proc names it, whose status file shows what is pending for the thread
    // When the thread was last sent the signal, by the source's round under its mutex.
    mutable std::chrono::steady_clock::time_point last_sent_{};
    StopScope* previous_ = nullptr;
    StopScope* next_ = nullptr;
};

// What the caller of a call whose threads may wait on the system does between its waits for them: once the stop is
// requested, it interrupts again the threads still working for it (one may have begun its wait just after the last
// signal); until then, it asks whether signals end the call, and requests the stop where they do.
void check_between_waits(StopSource& stop);

// The stop the calling thread works for, or nullptr.
StopSource* current_stop_source();

// The signal that interrupts a thread's wait (a real-time one that had no handler when the program started, now
// handled by doing nothing, without SA_RESTART), or 0 where none was free: then nothing interrupts a wait. Taken at
// load among those the loading thread does not block (a program that takes one with sigwait blocks it), unless it
// blocks them all. A thread is sent it again only once it took the last one, as the kernel shows: real-time signals
// queue, and the queue is its user's, shared by all of that user's processes. A program that later puts a handler of
// its own on it, or ignores it, has taken it back: while it keeps it, the signal is sent to nobody.
int wait_interrupting_signal();

// The calling thread takes the signal from here on, whatever mask it was started with: for threads that are quarn's
// own for their whole life (a loader's workers, the stand-ins). A system call the first time on a thread, none after.
void take_interruptions_for_life();

}  // namespace quarn

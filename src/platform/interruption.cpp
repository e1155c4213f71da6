// interruption.cpp - the signal check, stops shared by threads, and the signal that interrupts one thread's wait.
#include "platform/interruption.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/file_descriptor.hpp"

namespace quarn {

namespace {

std::atomic<SignalCheck> installed_check{nullptr};

thread_local StopSource* t_stop_source = nullptr;

// Whether this thread takes the signal for good (it is quarn's own): then it unblocks it no more.
constinit thread_local bool t_takes_interruptions_for_life = false;

// The thread's id as /proc names it (its status file shows what is pending for it), asked once a thread, and again in
// a forked child, whose one thread is another than the one that forked. /proc/thread-self gives it in the pid
// namespace /proc was mounted for, which may not be the process's own (gettid's); gettid where it cannot be read.
constinit thread_local pid_t t_thread_id = 0;

pid_t this_thread_id() {
    if (t_thread_id != 0) return t_thread_id;
    char link[64];
    const ssize_t n = ::readlink("/proc/thread-self", link, sizeof link - 1);
    if (n > 0) {
        link[n] = '\0';
        const char* task = std::strstr(link, "/task/");
        if (task != nullptr) t_thread_id = static_cast<pid_t>(std::strtol(task + 6, nullptr, 10));
    }
    if (t_thread_id <= 0) t_thread_id = ::gettid();
    return t_thread_id;
}

void forget_thread_id_in_child() { t_thread_id = 0; }

// Its only work is to be there: a handled signal ends the wait of the thread it is sent to with EINTR.
void on_wait_interrupting_signal(int) {}

// Real-time signals carry no meaning of their own, and a program that uses one installs its handler on it, or takes
// it blocked in every thread (sigwait, signalfd), leaving it without a handler: the highest one without a handler
// that the loading thread does not block is taken (libraries that take one by convention start from the lowest), and
// only where the program blocks every free one, the highest of those.
int install_wait_interrupting_signal() {
    sigset_t blocked;
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) ::sigemptyset(&blocked);
    for (const bool take_blocked : {false, true}) {
        for (int sig = SIGRTMAX; sig >= SIGRTMIN; --sig) {
            if (!take_blocked && ::sigismember(&blocked, sig) == 1) continue;
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
                old.sa_handler != SIG_DFL)
                continue;
            struct sigaction action {};
            action.sa_handler = &on_wait_interrupting_signal;
            ::sigemptyset(&action.sa_mask);
            action.sa_flags = 0;  // no SA_RESTART: the interrupted call returns EINTR
            if (::sigaction(sig, &action, nullptr) == 0) return sig;
        }
    }
    return 0;
}

// Whether the signal still runs quarn's handler: a program that put its own there (or ignores it) is not sent it.
bool handled_by_quarn(int sig) {
    struct sigaction current {};
    return ::sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == &on_wait_interrupting_signal;
}

// The signal as a set of one, for the thread's mask.
sigset_t signal_set(int sig) {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, sig);
    return set;
}

// Whether the signal is still pending for the thread `id`, as the kernel shows it (SigPnd: what was sent to the
// thread alone and not yet taken); nullopt where it cannot be told.
std::optional<bool> pending_for(pid_t id, int sig) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(id));
    char text[4096];
    if (!read_kernel_text(path, text, sizeof text)) return std::nullopt;
    const char* line = std::strstr(text, "\nSigPnd:");
    if (line == nullptr) return std::nullopt;
    char* end = nullptr;
    const unsigned long long set = std::strtoull(line + 8, &end, 16);
    if (end == line + 8) return std::nullopt;
    return (set >> (sig - 1) & 1) != 0;
}

// Installed while the program starts, as every process-wide state is.
[[maybe_unused]] const int kMadeAtStart = wait_interrupting_signal();
[[maybe_unused]] const bool kForkHandled = ::pthread_atfork(nullptr, nullptr, &forget_thread_id_in_child) == 0;

}  // namespace

void set_signal_check(SignalCheck check) { installed_check.store(check, std::memory_order_release); }

bool signals_end_call() {
    const SignalCheck check = installed_check.load(std::memory_order_acquire);
    return check != nullptr && check();
}

bool call_goes_on() { return goes_on_after(EINTR); }

bool goes_on_after(int err) {
    if (err != EINTR) return false;
    const int saved = errno;
    StopSource* source = t_stop_source;
    bool go_on = true;
    if (source != nullptr && source->stop_requested()) {
        go_on = false;
    } else if (signals_end_call()) {
        go_on = false;
        if (source != nullptr) source->request_stop();
    }
    errno = saved;
    return go_on;
}

void StopSource::request_stop() {
    stopped_.store(true, std::memory_order_release);
    interrupt_workers();
}

bool StopSource::stop_requested() const {
    return stopped_.load(std::memory_order_acquire) || (outer_ != nullptr && outer_->stop_requested());
}

void StopSource::interrupt_workers() {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupt_others();
}

void StopSource::interrupt_others() const {
    // The mutex is held: a thread leaves its scope (and may end) only after taking it, so each one signalled is alive.
    const int sig = wait_interrupting_signal();
    if (sig == 0) return;
    const pthread_t self = ::pthread_self();
    std::optional<bool> ours;  // asked once per round, and only where a thread is to be sent the signal
    for (const StopScope* scope = scopes_; scope != nullptr; scope = scope->next_) {
        if (::pthread_equal(scope->thread_, self)) continue;
        // A thread whose last signal is still pending (it has not come back from a wait no signal ends, or blocks it)
        // is sent no other. Asked of the kernel, which also knows of one a program's moment of ignoring the signal
        // threw away. Where it cannot tell, a thread is sent one at most every kUnknownPendingInterval.
        const std::optional<bool> pending = pending_for(scope->thread_id_, sig);
        const auto now = std::chrono::steady_clock::now();
        if (pending ? *pending : now - scope->last_sent_ < kUnknownPendingInterval) continue;
        if (!ours) ours = handled_by_quarn(sig);
        if (*ours && ::pthread_kill(scope->thread_, sig) == 0) scope->last_sent_ = now;
    }
}

void StopSource::wait_until_unworked(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!unworked_.wait_for(lock, interval, [&] { return scopes_ == nullptr; })) {
        if (stop_requested()) interrupt_others();
    }
}

StopScope::StopScope(StopSource& source)
    : source_(source), outer_(t_stop_source), thread_(::pthread_self()), thread_id_(this_thread_id()) {
    {
        std::lock_guard<std::mutex> lock(source_.mutex_);
        next_ = source_.scopes_;
        if (next_ != nullptr) next_->previous_ = this;
        source_.scopes_ = this;
    }
    t_stop_source = &source_;
}

StopScope::~StopScope() {
    t_stop_source = outer_;
    std::lock_guard<std::mutex> lock(source_.mutex_);
    (previous_ != nullptr ? previous_->next_ : source_.scopes_) = next_;
    if (next_ != nullptr) next_->previous_ = previous_;
    if (source_.scopes_ == nullptr) source_.unworked_.notify_all();
}

StopSource* current_stop_source() { return t_stop_source; }

void check_between_waits(StopSource& stop) {
    if (stop.stop_requested()) {
        stop.interrupt_workers();
    } else if (signals_end_call()) {
        stop.request_stop();
    }
}

int wait_interrupting_signal() {
    static const int sig = install_wait_interrupting_signal();
    return sig;
}

void take_interruptions_for_life() {
    if (t_takes_interruptions_for_life) return;
    const int sig = wait_interrupting_signal();
    if (sig == 0) return;
    const sigset_t set = signal_set(sig);
    t_takes_interruptions_for_life = ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0;
}

}  // namespace quarn

// interruption.cpp - the signal check, stops shared by threads, and the signal that interrupts one thread's wait.
#include "platform/interruption.hpp"

#include <signal.h>

#include <cerrno>
#include <optional>

namespace quarn {

namespace {

std::atomic<SignalCheck> installed_check{nullptr};

thread_local StopSource* t_stop_source = nullptr;

// Whether a signal sent to this thread is still to be taken. Initial-exec, so that the handler reaches it by the
// thread pointer alone: the general model may allocate on a thread's first touch, which a handler must never do.
__attribute__((tls_model("initial-exec"))) constinit thread_local std::atomic<bool> t_signal_pending{false};

// Whether this thread takes the signal for good (it is quarn's own); then its mask is never asked again.
constinit thread_local bool t_takes_interruptions_for_life = false;

// A handled signal ends the wait of the thread it is sent to with EINTR; the handler says it was taken, so that the
// thread may be sent another.
void on_wait_interrupting_signal(int) { t_signal_pending.store(false, std::memory_order_relaxed); }

// Real-time signals carry no meaning of their own, and a program that uses one installs its handler on it; the
// highest one without a handler is taken, where libraries that take one by convention start from the lowest.
int install_wait_interrupting_signal() {
    for (int sig = SIGRTMAX; sig >= SIGRTMIN; --sig) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL)
            continue;
        struct sigaction action {};
        action.sa_handler = &on_wait_interrupting_signal;
        ::sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the interrupted call returns EINTR
        if (::sigaction(sig, &action, nullptr) == 0) return sig;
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

// Installed while the program starts, as every process-wide state is.
[[maybe_unused]] const int kMadeAtStart = wait_interrupting_signal();

}  // namespace

void set_signal_check(SignalCheck check) { installed_check.store(check, std::memory_order_release); }

bool signals_end_call() {
    const SignalCheck check = installed_check.load(std::memory_order_acquire);
    return check != nullptr && check();
}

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
    // The mutex is held: a thread leaves its scope (and may end) only after taking it, so each one signalled is alive,
    // and so is its flag.
    const int sig = wait_interrupting_signal();
    if (sig == 0) return;
    const pthread_t self = ::pthread_self();
    std::optional<bool> ours;  // asked once per round, and only where a thread is to be sent the signal
    for (const StopScope* scope = scopes_; scope != nullptr; scope = scope->next_) {
        if (::pthread_equal(scope->thread_, self)) continue;
        // A thread whose last signal is still pending (it has not come back from a wait no signal ends, or blocks it)
        // is sent no other.
        if (scope->signal_pending_->exchange(true, std::memory_order_acq_rel)) continue;
        if (!ours) ours = handled_by_quarn(sig);
        if (!*ours || ::pthread_kill(scope->thread_, sig) != 0)
            scope->signal_pending_->store(false, std::memory_order_release);
    }
}

void StopSource::wait_until_unworked(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!unworked_.wait_for(lock, interval, [&] { return scopes_ == nullptr; })) {
        if (stop_requested()) interrupt_others();
    }
}

StopScope::StopScope(StopSource& source)
    : source_(source), outer_(t_stop_source), thread_(::pthread_self()), signal_pending_(&t_signal_pending) {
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

InterruptionsTaken::InterruptionsTaken(bool quarns_own_thread) {
    if (quarns_own_thread) take_interruptions_for_life();
    const int sig = wait_interrupting_signal();
    if (t_takes_interruptions_for_life || sig == 0) return;
    const sigset_t set = signal_set(sig);
    sigset_t before;
    block_again_ = ::pthread_sigmask(SIG_UNBLOCK, &set, &before) == 0 && ::sigismember(&before, sig) == 1;
}

InterruptionsTaken::~InterruptionsTaken() {
    if (!block_again_) return;
    const sigset_t set = signal_set(wait_interrupting_signal());
    (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace quarn

// fork_safe_mutex.cpp - the list of fork-safe mutexes and the pthread_atfork handlers that hold them across fork().
#include "platform/fork_safe_mutex.hpp"

#include <pthread.h>

#include <new>

namespace quarn {

struct ForkSafeMutexList {
    std::mutex mutex;  // guards `head`; held from prepare to parent/child so no mutex joins or leaves meanwhile
    ForkSafeMutex* head = nullptr;
    bool handlers_installed = false;

    static ForkSafeMutexList& instance() {
        // Never destroyed: mutexes that are statics unlink themselves during static destruction.
        static ForkSafeMutexList* list = new ForkSafeMutexList();
        return *list;
    }

    static void prepare() {
        ForkSafeMutexList& list = instance();
        list.mutex.lock();
        for (ForkSafeMutex* m = list.head; m != nullptr; m = m->next_) m->mutex_.lock();
    }

    static void parent() {
        ForkSafeMutexList& list = instance();
        for (ForkSafeMutex* m = list.head; m != nullptr; m = m->next_) m->mutex_.unlock();
        list.mutex.unlock();
    }

    // The child's only thread is the one that forked, which holds every mutex: fresh unlocked ones
    // replace them (a std::mutex has nothing to release, and the state they guard is consistent).
    static void child() {
        ForkSafeMutexList& list = instance();
        for (ForkSafeMutex* m = list.head; m != nullptr; m = m->next_) new (&m->mutex_) std::mutex();
        new (&list.mutex) std::mutex();
    }
};

ForkSafeMutex::ForkSafeMutex(LockLevel level) : level_(level) {
    ForkSafeMutexList& list = ForkSafeMutexList::instance();
    std::lock_guard<std::mutex> lock(list.mutex);
    if (!list.handlers_installed) {
        // Fails only when out of memory; forks then go unguarded, as they would without this class.
        list.handlers_installed =
            ::pthread_atfork(&ForkSafeMutexList::prepare, &ForkSafeMutexList::parent, &ForkSafeMutexList::child) == 0;
    }
    // After the last mutex of the same or a lower level, so Outer mutexes come first and the order of
    // the rest is the order they were made in.
    ForkSafeMutex** link = &list.head;
    while (*link != nullptr && (*link)->level_ <= level_) link = &(*link)->next_;
    next_ = *link;
    *link = this;
}

ForkSafeMutex::~ForkSafeMutex() {
    ForkSafeMutexList& list = ForkSafeMutexList::instance();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (ForkSafeMutex** link = &list.head; *link != nullptr; link = &(*link)->next_) {
        if (*link == this) {
            *link = next_;
            break;
        }
    }
}

}  // namespace quarn

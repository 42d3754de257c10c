// sync.h on POSIX systems: pthreads.
#pragma once

#include <pthread.h>

namespace gpcard::wire_client {

class Mutex {
   public:
    Mutex() { pthread_mutex_init(&mutex_, nullptr); }
    ~Mutex() { pthread_mutex_destroy(&mutex_); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void Lock() { pthread_mutex_lock(&mutex_); }
    void Unlock() { pthread_mutex_unlock(&mutex_); }
    pthread_mutex_t* native() { return &mutex_; }

   private:
    pthread_mutex_t mutex_;
};

class Condition {
   public:
    Condition() { pthread_cond_init(&condition_, nullptr); }
    ~Condition() { pthread_cond_destroy(&condition_); }
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;
    void Wait(Mutex& mutex) { pthread_cond_wait(&condition_, mutex.native()); }
    void NotifyOne() { pthread_cond_signal(&condition_); }
    void NotifyAll() { pthread_cond_broadcast(&condition_); }

   private:
    pthread_cond_t condition_;
};

class Thread {
   public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    bool Start(void (*run)(void*), void* arg) {
        run_ = run;
        arg_ = arg;
        started_ = pthread_create(&thread_, nullptr, &Trampoline, this) == 0;
        return started_;
    }
    void Join() {
        if (started_) pthread_join(thread_, nullptr);
        started_ = false;
    }
    void Forget() { started_ = false; }

   private:
    static void* Trampoline(void* self) {
        auto* t = static_cast<Thread*>(self);
        t->run_(t->arg_);
        return nullptr;
    }
    pthread_t thread_{};
    void (*run_)(void*) = nullptr;
    void* arg_ = nullptr;
    bool started_ = false;
};

}  // namespace gpcard::wire_client

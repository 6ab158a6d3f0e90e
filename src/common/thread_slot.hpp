// One object of type T per thread, made on first use and destroyed when its thread ends.
//
// On Windows this is a thread key rather than a thread_local: mingw-w64 emulates thread-local
// storage, and when a thread holds two thread_local objects with destructors, that storage can be
// freed before their destructors run (a crash as the thread ends). A key's destructor only sees
// the object on the heap. The Windows form does not destroy the main thread's object at exit.
//
// Thread rules: get() is for the calling thread's own object. One ThreadSlot per type T.
#pragma once

#ifdef _WIN32
#include <pthread.h>
#endif

namespace tollvane {

template <typename T>
class ThreadSlot {
  public:
#ifdef _WIN32
    ThreadSlot() { pthread_key_create(&key_, [](void* p) { delete static_cast<T*>(p); }); }
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;
    T& get() {
        auto* object = static_cast<T*>(pthread_getspecific(key_));
        if (object == nullptr) {
            object = new T();
            pthread_setspecific(key_, object);
        }
        return *object;
    }

  private:
    pthread_key_t key_;
#else
    T& get() {
        thread_local T object;
        return object;
    }
#endif
};

}  // namespace tollvane

// One object per thread, made on the thread's first use and destroyed when the thread ends.
#pragma once

#ifdef _WIN32
#include <pthread.h>

#include <cstdlib>
#endif

namespace velmo_platform {

// The calling thread's T, made by make() at its first call from each call site (each
// lambda is its own type). On Linux a thread_local object. mingw-w64 destroys thread_local
// objects after their storage was freed, handing their destructors freed memory, so on
// Windows the object is on the heap under a thread key whose destructor is given the
// object itself.
template <class T, class Make>
T& per_thread(Make make) {
#ifdef _WIN32
    static const pthread_key_t key = [] {
        pthread_key_t k{};
        if (pthread_key_create(&k, [](void* p) { delete static_cast<T*>(p); }) != 0) std::abort();
        return k;
    }();
    auto* p = static_cast<T*>(pthread_getspecific(key));
    if (!p) {
        p = new T(make());
        pthread_setspecific(key, p);
    }
    return *p;
#else
    thread_local T object = make();
    return object;
#endif
}

}  // namespace velmo_platform

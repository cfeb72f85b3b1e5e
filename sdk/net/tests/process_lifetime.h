// Objects that test threads may still touch after a test's end (as the SDK's own process-wide
// instances): made once per call, never freed, and kept reachable so leak checkers do not report them.
#pragma once

#include <mutex>
#include <vector>

template <typename T>
T& makeProcessLifetime() {
    static std::mutex* lock = new std::mutex();
    static std::vector<T*>* kept = new std::vector<T*>();
    std::lock_guard<std::mutex> guard(*lock);
    kept->push_back(new T());
    return *kept->back();
}

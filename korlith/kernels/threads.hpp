// Running one piece of work on several threads.
#pragma once

#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace korlith::kernels {

// Runs body(t) for t in 0..threads-1, piece 0 on the calling thread, and
// waits for all of them.  An exception from any piece is rethrown here, once
// every thread has been joined.
template <class F>
void run_threads(int threads, F&& body) {
    if (threads <= 1) {
        body(0);
        return;
    }
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(threads - 1));
    auto guarded = [&](int t) {
        try {
            body(t);
        } catch (...) {
            errors[static_cast<std::size_t>(t)] = std::current_exception();
        }
    };
    try {
        for (int t = 1; t < threads; ++t) {
            workers.emplace_back(guarded, t);
        }
    } catch (...) {
        // Too few threads could be started: the ones that run finish their
        // own pieces, and the calling thread takes over the rest.
        for (int t = static_cast<int>(workers.size()) + 1; t < threads; ++t) {
            guarded(t);
        }
    }
    guarded(0);
    for (auto& worker : workers) {
        worker.join();
    }
    for (auto& error : errors) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
}

// The half-open range of piece t when `count` items are cut into `pieces`.
inline void piece_of(int64_t count, int pieces, int t, int64_t& begin, int64_t& end) {
    // In 128 bits: count * t may not fit in 64.
    begin = static_cast<int64_t>(static_cast<__int128>(count) * t / pieces);
    end = static_cast<int64_t>(static_cast<__int128>(count) * (t + 1) / pieces);
}

}  // namespace korlith::kernels

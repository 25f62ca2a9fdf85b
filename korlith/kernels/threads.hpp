// Running one piece of work on several threads, and the sizes below which
// a kernel keeps to fewer threads than it was given.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace korlith::kernels {

// No kernel cuts its work into more pieces than this, whatever n_jobs says.
constexpr int max_threads = 256;

// The sizes that decide how a kernel cuts its work.  They are constants in
// use; the module's private `_set_thresholds` lowers them so that tests
// take the parallel paths on small inputs.  Each call reads them once, at
// its start.
struct Thresholds {
    // Fewer edges than this per thread are not worth a thread.
    std::atomic<int64_t> edges_per_thread{int64_t{1} << 16};
    // Likewise for the per-node passes (reset, flatten).
    std::atomic<int64_t> nodes_per_thread{int64_t{1} << 18};
    // Edges linked between two looks for Ctrl-C.
    std::atomic<int64_t> edges_between_checks{int64_t{1} << 22};

    struct Values {
        int64_t edges_per_thread;
        int64_t nodes_per_thread;
        int64_t edges_between_checks;
    };
    Values now() const noexcept {
        return {edges_per_thread.load(std::memory_order_relaxed),
                nodes_per_thread.load(std::memory_order_relaxed),
                edges_between_checks.load(std::memory_order_relaxed)};
    }
};

inline Thresholds thresholds;

// Threads for `count` items when each needs at least `per_thread` of them:
// 1..threads.
inline int threads_for(int64_t count, int64_t per_thread, int threads) {
    const int64_t pieces = count / (per_thread > 0 ? per_thread : 1);
    return static_cast<int>(pieces < 1 ? 1 : pieces < threads ? pieces : threads);
}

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
inline void piece_of(int64_t count, int pieces, int t, int64_t& begin, int64_t& end);

// Hands out items [0, count) `run` at a time from one shared counter, to
// whichever thread asks next: on a busy machine a thread that is held up
// takes fewer runs instead of holding up the others.  work(begin, end) does
// one run and returns false to ask for no more.
template <class F>
void claim_runs(std::atomic<int64_t>& next, int64_t count, int64_t run, F&& work) {
    for (;;) {
        const int64_t begin = next.fetch_add(run, std::memory_order_relaxed);
        if (begin >= count || !work(begin, count - begin > run ? begin + run : count)) {
            return;
        }
    }
}

inline void piece_of(int64_t count, int pieces, int t, int64_t& begin, int64_t& end) {
    // In 128 bits: count * t may not fit in 64.
    begin = static_cast<int64_t>(static_cast<__int128>(count) * t / pieces);
    end = static_cast<int64_t>(static_cast<__int128>(count) * (t + 1) / pieces);
}

// Runs `count` items on `threads` threads, each taking one piece of them
// and going through it `size` items at a time: step(t, begin, end) does
// items [begin, end) of piece t and returns the work it did, or a negative
// number when its piece should end there (a bad id: the other pieces go on,
// so that the first bad one in array order is found as on one thread).
// About every `every` units of work the calling thread, which takes piece
// 0, asks `interrupted()` (Ctrl-C's check) between two of its own steps;
// true stops every piece at its next step.  The threads are not stopped to
// look: joining them every few million items instead cost a tenth of the
// time on a busy machine, each join waiting for the slowest thread.
template <class Step, class Check>
void run_in_steps(int threads, int64_t count, int64_t size, int64_t every, Step&& step,
                  Check&& interrupted) {
    std::atomic<bool> stop{false};
    // Piece 0 is a threads-th of the work, so it looks that much more often.
    const int64_t own_every = every / threads > 0 ? every / threads : 1;
    run_threads(threads, [&](int t) {
        int64_t from, to;
        piece_of(count, threads, t, from, to);
        int64_t unchecked = 0;
        for (int64_t begin = from; begin < to;) {
            const int64_t end = to - begin > size ? begin + size : to;
            const int64_t work = step(t, begin, end);
            if (work < 0) {
                return;
            }
            unchecked += work;
            begin = end;
            if (t == 0 && unchecked >= own_every && begin < to) {
                unchecked = 0;
                if (interrupted()) {
                    stop.store(true, std::memory_order_relaxed);
                    return;
                }
            }
            if (stop.load(std::memory_order_relaxed)) {
                return;
            }
        }
    });
}

}  // namespace korlith::kernels

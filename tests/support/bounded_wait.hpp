// Waits with a limit for work on other threads, so that a thread that never
// ends fails its test instead of hanging the whole run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace kw::testing {

// A thread left to run on its own, and whether it has ended.
class Detached {
public:
    // Runs `body` on a thread of its own. `body` must own everything it uses:
    // a thread that never ends is left behind, still blocked.
    template <class Body> explicit Detached(Body body) : ending_(std::make_shared<Ending>()) {
        std::thread([ending = ending_, body = std::move(body)]() mutable {
            body();
            std::lock_guard lock(ending->mutex);
            ending->done = true;
            ending->ended.notify_all();
        }).detach();
    }

    // True when the thread ends within `limit`.
    bool endsWithin(std::chrono::milliseconds limit) {
        std::unique_lock lock(ending_->mutex);
        return ending_->ended.wait_for(lock, limit, [this] { return ending_->done; });
    }

private:
    struct Ending {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    std::shared_ptr<Ending> ending_;
};

// A thread that must have ended by the time it is joined, or the test binary
// stops at once: it borrows the test's objects, so it can be neither left
// behind nor waited for without end.
class BoundedThread {
public:
    template <class Body>
    explicit BoundedThread(Body body)
        : thread_([this, body = std::move(body)]() mutable {
              body();
              std::lock_guard lock(mutex_);
              done_ = true;
              ended_.notify_all();
          }) {}
    ~BoundedThread() { join(); }
    BoundedThread(const BoundedThread&) = delete;
    BoundedThread& operator=(const BoundedThread&) = delete;

    void join(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        if (!thread_.joinable()) {
            return;
        }
        std::unique_lock lock(mutex_);
        if (!ended_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "a test thread did not end within %lld ms\n",
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::abort();
        }
        lock.unlock();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_; // last: starts once the members above exist
};

} // namespace kw::testing

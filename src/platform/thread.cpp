#include "platform/thread.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace kw::platform {
namespace {

// How many threads were asked for whose bodies have not begun.
struct OnTheirWay {
    std::mutex mutex;
    std::condition_variable begun;
    int count = 0;
};

OnTheirWay& onTheirWay() {
    // Never destroyed: a thread may begin while the process ends.
    static OnTheirWay* const all = new OnTheirWay;
    return *all;
}

// One thread on its way: counted from before the start until its body
// begins, or until the body is dropped unrun (a start that failed).
class OnItsWay {
public:
    OnItsWay() {
        OnTheirWay& all = onTheirWay();
        std::lock_guard lock(all.mutex);
        ++all.count;
    }
    OnItsWay(const OnItsWay&) = delete;
    OnItsWay& operator=(const OnItsWay&) = delete;
    ~OnItsWay() { arrived(); }

    void arrived() {
        if (arrived_.exchange(true)) {
            return;
        }
        OnTheirWay& all = onTheirWay();
        std::lock_guard lock(all.mutex);
        if (--all.count == 0) {
            all.begun.notify_all();
        }
    }

private:
    std::atomic<bool> arrived_{false};
};

} // namespace

std::thread startStdThread(std::function<void()> body) {
    return std::thread(std::move(body));
}

Result<std::thread> startThread(std::string_view what, std::function<void()> body,
                                const ThreadStarter& starter) {
    const std::string context = "cannot start " + std::string(what) + ": ";
    try {
        auto onItsWay = std::make_shared<OnItsWay>();
        return starter([onItsWay, body = std::move(body)] {
            onItsWay->arrived();
            body();
        });
    } catch (const std::system_error& error) {
        return failSystem(error.code().value(), context + error.what());
    } catch (const std::bad_alloc&) {
        return fail(context + "out of memory");
    }
}

Status startDetachedThread(std::string_view what, std::function<void()> body,
                           const ThreadStarter& starter) {
    auto thread = startThread(what, std::move(body), starter);
    if (!thread) {
        return std::unexpected(thread.error());
    }
    thread->detach();
    return {};
}

bool threadsBegunWithin(std::chrono::milliseconds limit) {
    OnTheirWay& all = onTheirWay();
    std::unique_lock lock(all.mutex);
    return all.begun.wait_for(lock, limit, [&all] { return all.count == 0; });
}

} // namespace kw::platform

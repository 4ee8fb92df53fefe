// A device that plays on a thread of its own, which owns the device from its
// opening to its close (ALSA, WASAPI): the thread is started by open(), which
// waits for the opening's outcome at most answerLimit. A sound system that
// hangs is a device that is not there: an opening that takes longer is left
// to end on its thread, which then plays nothing and holds everything it
// uses, so the device may be opened again meanwhile.
#pragma once

#include "audio/devices/audio_device.hpp"
#include "audio/devices/device_feed.hpp"
#include "platform/thread.hpp"
#include "util/error.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

namespace kw::audio {

// What a thread and the caller waiting for its answer share: the outcome, and
// whether the caller stopped waiting for it.
template <class T> struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    T outcome{};

    // From the thread: the outcome, signalled under the lock (the waiter may
    // return the moment it sees it). False when nobody waits any more.
    bool give(T value) {
        std::lock_guard lock(mutex);
        outcome = std::move(value);
        finished = true;
        done.notify_all();
        return !abandoned;
    }
    // From the caller: the outcome, or nothing when it did not come in time
    // (the thread is then on its own).
    std::optional<T> await() {
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, answerLimit, [this] { return finished; })) {
            abandoned = true;
            return std::nullopt;
        }
        return outcome;
    }
};

// `work` on a thread of its own, its result if it comes within answerLimit;
// else the error `noAnswer` (ErrorKind::refused). For a question to a sound
// system that may hang, such as the list of its devices.
template <class T>
Result<T> answerWithin(std::string_view what, std::function<Result<T>()> work,
                       const std::string& noAnswer) {
    std::shared_ptr<Answer<Result<T>>> answer;
    try {
        answer = std::make_shared<Answer<Result<T>>>();
    } catch (const std::bad_alloc&) {
        return fail(std::string(what) + ": out of memory");
    }
    auto started = platform::startDetachedThread(
        what, [answer, work = std::move(work)] { (void)answer->give(work()); });
    if (!started) {
        return std::unexpected(started.error());
    }
    auto outcome = answer->await();
    if (!outcome) {
        return fail(ErrorKind::refused, noAnswer);
    }
    return std::move(*outcome);
}

// `Stream` is made with (name, pieceFrames, fill, context) and has:
//   Status prepare();       on the caller's thread, before the thread starts
//   Status openHere();      on its thread: opens the device
//   void playHere();        on its thread: plays until stopped or lost
//   void closeHere();       on its thread: closes what openHere opened
//   void stop();            any thread: playHere returns soon after
//   bool lost() const;      any thread: the device went away
template <class Stream> class StreamDevice final : public AudioDevice {
public:
    StreamDevice(std::string name, std::string threadName, std::string noAnswer)
        : name_(std::move(name)), threadName_(std::move(threadName)),
          noAnswer_(std::move(noAnswer)) {}
    ~StreamDevice() override { close(); }
    StreamDevice(const StreamDevice&) = delete;
    StreamDevice& operator=(const StreamDevice&) = delete;

    Status open(int bufferFrames, Fill fill, void* context) override {
        close();
        std::shared_ptr<Stream> stream;
        std::shared_ptr<Answer<Status>> answer;
        try {
            stream = std::make_shared<Stream>(name_, bufferFrames, fill, context);
            answer = std::make_shared<Answer<Status>>();
        } catch (const std::bad_alloc&) {
            return fail("no sound: out of memory");
        }
        if (auto prepared = stream->prepare(); !prepared) {
            return prepared;
        }
        auto thread = platform::startThread(threadName_, [stream, answer] {
            if (answer->give(stream->openHere()) && answer->outcome) {
                stream->playHere();
            }
            stream->closeHere();
        });
        if (!thread) {
            return std::unexpected(thread.error());
        }
        const std::optional<Status> outcome = answer->await();
        if (!outcome) {
            thread->detach();
            return fail(ErrorKind::refused, noAnswer_);
        }
        if (!*outcome) {
            thread->join();
            return *outcome;
        }
        stream_ = std::move(stream);
        thread_ = std::move(*thread);
        return {};
    }

    bool lost() override { return stream_ == nullptr || stream_->lost(); }

    void close() override {
        if (stream_ != nullptr) {
            stream_->stop();
            if (thread_.joinable()) {
                thread_.join();
            }
            stream_.reset();
        }
    }

private:
    const std::string name_;
    const std::string threadName_;
    const std::string noAnswer_;
    std::shared_ptr<Stream> stream_;
    std::thread thread_;
};

} // namespace kw::audio

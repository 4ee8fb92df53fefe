// A device that plays on a thread of its own, which owns the device from its
// opening to its close (ALSA, WASAPI, SDL): the thread opens, plays and
// closes it, and whoever asks for an opening or a close waits for the thread
// only so long. A sound system that hangs is a device that is not there: an
// opening or a close that takes longer is left to end on its thread, which
// then hands no more sound to the output and holds everything it uses.
#pragma once

#include "audio/devices/audio_device.hpp"
#include "platform/atomic_wait.hpp"
#include "platform/thread.hpp"
#include "util/error.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
    // From the caller: the outcome, or nothing when it did not come by
    // `deadline` (the thread is then on its own).
    std::optional<T> await(Deadline deadline) {
        std::unique_lock lock(mutex);
        if (!done.wait_until(lock, deadline, [this] { return finished; })) {
            abandoned = true;
            return std::nullopt;
        }
        return outcome;
    }
};

// `work` started on a thread of its own; its answer is awaited with a
// deadline, so a question to a sound system that may hang (the list of its
// devices) can be asked of several at once.
template <class T>
Result<std::shared_ptr<Answer<T>>> askOnThread(std::string_view what, std::function<T()> work) {
    std::shared_ptr<Answer<T>> answer;
    try {
        answer = std::make_shared<Answer<T>>();
    } catch (const std::bad_alloc&) {
        return fail(std::string(what) + ": out of memory");
    }
    auto started = platform::startDetachedThread(
        what, [answer, work = std::move(work)] { (void)answer->give(work()); });
    if (!started) {
        return std::unexpected(started.error());
    }
    return answer;
}

// The way from a stream's thread to the output's fill, closed by the device's
// close: once it is shut, a stream whose thread is still caught in a sound
// system hands the output nothing more, whenever that call returns. Only the
// stream's thread fills; it never waits here. The close waits for a fill
// under way, which never waits on anything.
class FillGate {
public:
    FillGate(AudioDevice::Fill fill, void* context) noexcept : fill_(fill), context_(context) {}

    // The fill a stream is given, with the gate as its context.
    static void fill(void* context, std::span<std::int16_t> out, HeardAt heardAt) noexcept {
        auto* gate = static_cast<FillGate*>(context);
        std::uint32_t seen = idle;
        if (!gate->state_.compare_exchange_strong(seen, filling)) {
            std::fill(out.begin(), out.end(), std::int16_t{0});
            return;
        }
        gate->fill_(gate->context_, out, heardAt);
        std::uint32_t was = filling;
        if (!gate->state_.compare_exchange_strong(was, idle)) {
            // The close waits for this fill.
            gate->state_.store(shut);
            platform::wakeAll(gate->state_);
        }
    }

    // No fill begins after it returns, and none is under way.
    void shutDown() noexcept {
        for (;;) {
            std::uint32_t seen = idle;
            if (state_.compare_exchange_strong(seen, shut) || seen == shut) {
                return;
            }
            if (seen == filling && !state_.compare_exchange_strong(seen, awaited)) {
                continue;
            }
            platform::waitWhileEqual(state_, std::uint32_t{awaited});
        }
    }

private:
    // awaited: filling, and the close waits for it to end.
    enum : std::uint32_t { idle, filling, awaited, shut };
    const AudioDevice::Fill fill_;
    void* const context_;
    std::atomic<std::uint32_t> state_{idle};
};

// `Stream` is made with (name, pieceFrames, fill, context) and has:
//   Status prepare();       on the caller's thread, before the thread starts
//   Status openHere();      on its thread: opens the device
//   void playHere();        on its thread: plays until stopped or lost
//   void closeHere();       on its thread: closes what openHere opened
//   void stop();            any thread: playHere returns soon after
//   bool lost() const;      any thread: the device went away
// The fill it is given passes through a FillGate.
template <class Stream> class StreamDevice final : public AudioDevice {
public:
    StreamDevice(std::string name, std::string threadName, std::string noAnswer)
        : name_(std::move(name)), threadName_(std::move(threadName)),
          noAnswer_(std::move(noAnswer)) {}
    ~StreamDevice() override { close(); }
    StreamDevice(const StreamDevice&) = delete;
    StreamDevice& operator=(const StreamDevice&) = delete;

    Status open(int bufferFrames, Fill fill, void* context, Deadline deadline) override {
        closeBy(deadline);
        // A thread of an earlier opening or close still waiting on the sound
        // system has it first: a sound system that hangs keeps one thread of
        // ours waiting, not one for every attempt.
        if (!awaitEnd(deadline)) {
            return fail(ErrorKind::timedOut, noAnswer_);
        }
        std::shared_ptr<Run> run;
        std::shared_ptr<Stream> stream;
        try {
            run = std::make_shared<Run>(fill, context);
            stream = std::make_shared<Stream>(name_, bufferFrames, &FillGate::fill, &run->gate);
        } catch (const std::bad_alloc&) {
            return fail("no sound: out of memory");
        }
        if (auto prepared = stream->prepare(); !prepared) {
            return prepared;
        }
        auto thread = platform::startThread(threadName_, [run, stream] {
            const Status opened = stream->openHere();
            if (run->opened.give(opened) && opened) {
                stream->playHere();
            }
            stream->closeHere();
            (void)run->ended.give(true);
        });
        if (!thread) {
            return std::unexpected(thread.error());
        }
        run_ = run;
        thread_ = std::move(*thread);
        const std::optional<Status> outcome = run->opened.await(deadline);
        if (!outcome || !*outcome) {
            // It closes what it opened by itself; the next opening waits
            // for that if it still has not ended.
            run->gate.shutDown();
            (void)awaitEnd(deadline);
            return outcome ? *outcome : fail(ErrorKind::timedOut, noAnswer_);
        }
        stream_ = std::move(stream);
        return {};
    }

    bool lost() override { return stream_ == nullptr || stream_->lost(); }

    void close() override { closeBy(std::chrono::steady_clock::now() + answerLimit); }

private:
    // What the caller and the stream's thread share; the thread holds it
    // until it ends, however long after the caller stopped waiting.
    struct Run {
        Run(Fill fill, void* context) : gate(fill, context) {}
        FillGate gate;
        Answer<Status> opened;
        Answer<bool> ended;
    };

    // Stops the stream and waits for its thread to close the device, at most
    // until `deadline`.
    void closeBy(Deadline deadline) {
        if (stream_ != nullptr) {
            // The gate first: once the stop wakes the thread, it fills no more.
            run_->gate.shutDown();
            stream_->stop();
            stream_.reset();
            (void)awaitEnd(deadline);
        }
    }

    // Waits until the last thread has ended, at most until `deadline`; false
    // when it has not, and it is then left to end alone.
    bool awaitEnd(Deadline deadline) {
        if (run_ == nullptr) {
            return true;
        }
        if (!run_->ended.await(deadline)) {
            if (thread_.joinable()) {
                thread_.detach();
            }
            return false;
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        run_.reset();
        return true;
    }

    const std::string name_;
    const std::string threadName_;
    const std::string noAnswer_;
    std::shared_ptr<Stream> stream_;
    std::shared_ptr<Run> run_; // the last thread's, until it has ended
    std::thread thread_;
};

} // namespace kw::audio

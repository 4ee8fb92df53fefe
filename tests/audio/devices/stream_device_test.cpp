// A device played on a thread of its own, against a stream whose opening or
// close hangs as a sound system that stopped answering does, until the test
// lets it go on.
#include "audio/devices/stream_device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kw::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the test makes the streams do, and what they did.
struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    bool openHangs = false;
    bool closeHangs = false;
    bool released = false; // lets a hanging opening or close go on
    int made = 0;
    int played = 0;
    int closed = 0;

    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    bool waitUntil(auto condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, condition);
    }
};

// The script the next stream is made with (StreamDevice makes the streams).
std::shared_ptr<Script> nextScript;

class ScriptedStream {
public:
    ScriptedStream(const std::string&, int, AudioDevice::Fill fill, void* context)
        : script_(nextScript), fill_(fill), context_(context) {
        std::lock_guard lock(script_->mutex);
        ++script_->made;
    }
    Status prepare() { return {}; }
    Status openHere() {
        std::unique_lock lock(script_->mutex);
        script_->changed.wait(lock, [&] { return !script_->openHangs || script_->released; });
        return {};
    }
    // One buffer, then waits for the stop.
    void playHere() {
        fillOnce();
        std::unique_lock lock(script_->mutex);
        ++script_->played;
        script_->changed.notify_all();
        script_->changed.wait(lock, [&] { return stopping_; });
    }
    // A close that hangs in the sound system, and a buffer written as it
    // comes back, as an ALSA plugin's drop may.
    void closeHere() {
        {
            std::unique_lock lock(script_->mutex);
            script_->changed.wait(lock, [&] { return !script_->closeHangs || script_->released; });
        }
        fillOnce();
        std::lock_guard lock(script_->mutex);
        ++script_->closed;
        script_->changed.notify_all();
    }
    void stop() {
        std::lock_guard lock(script_->mutex);
        stopping_ = true;
        script_->changed.notify_all();
    }
    bool lost() const { return false; }

private:
    void fillOnce() {
        std::vector<std::int16_t> buffer(64, 1);
        fill_(context_, buffer, std::nullopt);
    }

    std::shared_ptr<Script> script_;
    AudioDevice::Fill fill_;
    void* context_;
    bool stopping_ = false; // under the script's lock
};

// The buffers that reached the output.
std::atomic<int> filled{0};
void countFill(void*, std::span<std::int16_t>, HeardAt) {
    ++filled;
}

class StreamDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        script = std::make_shared<Script>();
        nextScript = script;
        filled = 0;
    }
    void TearDown() override {
        script->release(); // no thread of a failed test is left waiting
    }

    Status open(Deadline deadline) { return device.open(64, &countFill, nullptr, deadline); }

    std::shared_ptr<Script> script;
    StreamDevice<ScriptedStream> device{"", "a test stream", "no answer"};
};

// An opening that hangs ends by its deadline; while it still hangs, the
// next opening waits for it instead of starting another, and an opening left
// behind never plays once it gets its answer.
TEST_F(StreamDeviceTest, AnOpeningThatHangsEndsByItsDeadlineAndIsNotStartedTwice) {
    script->openHangs = true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Status opened = open(Clock::now() + 100ms);
        ASSERT_FALSE(opened.has_value());
        EXPECT_TRUE(opened.error().is(ErrorKind::timedOut)) << opened.error().message;
    }
    {
        std::lock_guard lock(script->mutex);
        EXPECT_EQ(script->made, 1);
    }
    script->release();
    ASSERT_TRUE(script->waitUntil([&] { return script->closed == 1; }));

    ASSERT_TRUE(open(Clock::now() + 10s).has_value());
    ASSERT_TRUE(script->waitUntil([&] { return script->played == 1; }));
    EXPECT_EQ(script->made, 2);
    device.close();
    EXPECT_EQ(filled.load(), 1); // the one buffer of the stream that played
}

// A close that hangs is left to the stream's thread: close() returns, and
// whatever the thread writes when the sound system comes back never reaches
// the output.
TEST_F(StreamDeviceTest, ACloseThatHangsIsLeftToTheStreamsThread) {
    ASSERT_TRUE(open(Clock::now() + 10s).has_value());
    ASSERT_TRUE(script->waitUntil([&] { return script->played == 1; }));
    ASSERT_EQ(filled.load(), 1);
    {
        std::lock_guard lock(script->mutex);
        script->closeHangs = true;
    }
    auto closing = std::async(std::launch::async, [&] { device.close(); });
    const bool closed = closing.wait_for(10s) == std::future_status::ready;
    if (!closed) {
        script->release(); // the test fails rather than hangs
    }
    ASSERT_TRUE(closed) << "the close hung";
    {
        std::lock_guard lock(script->mutex);
        EXPECT_EQ(script->closed, 0); // still caught in the sound system
    }
    script->release();
    ASSERT_TRUE(script->waitUntil([&] { return script->closed == 1; }));
    EXPECT_EQ(filled.load(), 1);
    // Ended now: the device opens again.
    ASSERT_TRUE(open(Clock::now() + 10s).has_value());
    EXPECT_EQ(script->made, 2);
}

// The gate between a stream's thread and the output: once it is shut no
// fill reaches the output, and shutting it waits for a fill under way.
TEST(FillGate, ShuttingWaitsForAFillUnderWayAndLetsNoneThrough) {
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        std::atomic<bool> finished{false};
        int calls = 0;
    } held;
    const auto fill = [](void* context, std::span<std::int16_t>, HeardAt) {
        auto* self = static_cast<Held*>(context);
        std::unique_lock lock(self->mutex);
        ++self->calls;
        self->entered = true;
        self->changed.notify_all();
        self->changed.wait(lock, [&] { return self->released; });
        self->finished = true;
    };
    FillGate gate(fill, &held);
    std::vector<std::int16_t> buffer(8, 7);
    std::thread filler([&] { FillGate::fill(&gate, buffer, std::nullopt); });
    {
        std::unique_lock lock(held.mutex);
        ASSERT_TRUE(held.changed.wait_for(lock, 10s, [&] { return held.entered; }));
    }
    std::atomic<bool> finishedWhenShut{false};
    std::thread shutter([&] {
        gate.shutDown();
        finishedWhenShut = held.finished.load();
    });
    std::this_thread::sleep_for(50ms); // the shut under way, as a rule
    {
        std::lock_guard lock(held.mutex);
        held.released = true;
    }
    held.changed.notify_all();
    filler.join();
    shutter.join();
    EXPECT_TRUE(finishedWhenShut.load());

    std::vector<std::int16_t> after(8, 7);
    FillGate::fill(&gate, after, std::nullopt);
    EXPECT_EQ(held.calls, 1);
    EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](auto s) { return s == 0; }));
}

} // namespace
} // namespace kw::audio

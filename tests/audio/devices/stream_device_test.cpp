// A device played on a thread of its own, against a stream whose opening
// hangs as a sound system that stopped answering does, until the test lets
// it go on.
#include "audio/devices/stream_device.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
    bool released = false; // lets a hanging opening go on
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
    void closeHere() {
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

} // namespace
} // namespace kw::audio

#include "audio/devices/device_feed.hpp"
#include "audio/output/audio_output.hpp"
#include "audio/output/player.hpp"
#include "support/fake_pcm_source.hpp"
#include "support/manual_output_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace kw::audio {
namespace {

using testing::FakePcmSource;
using testing::ManualOutputClock;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A sound device driven by the test: it opens only while "available", and
// each deliver() is one buffer the device asks for.
class FakeDevice : public AudioDevice {
public:
    struct Control {
        std::mutex mutex; // also held across a delivery, so close() waits for it
        std::condition_variable changed;
        bool available = false;
        bool lost = false;
        bool open = false;
        int opens = 0;
        int closes = 0;
        Fill fill = nullptr;
        void* context = nullptr;

        void setAvailable(bool value) {
            std::lock_guard lock(mutex);
            available = value;
        }
        void setLost(bool value) {
            std::lock_guard lock(mutex);
            lost = value;
        }
        bool waitUntil(auto condition) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 10s, condition);
        }
        // One device buffer; nothing if the device is not open.
        std::optional<std::vector<std::int16_t>> deliver(HeardAt heardAt = std::nullopt) {
            std::lock_guard lock(mutex);
            if (!open) {
                return std::nullopt;
            }
            std::vector<std::int16_t> buffer(defaultBufferFrames * 2, 1234);
            fill(context, buffer, heardAt);
            return buffer;
        }
    };

    explicit FakeDevice(std::shared_ptr<Control> control) : control_(std::move(control)) {}

    Status open(int, Fill fill, void* context, Deadline) override {
        std::lock_guard lock(control_->mutex);
        if (!control_->available) {
            return fail("no device");
        }
        control_->open = true;
        control_->lost = false;
        ++control_->opens;
        control_->fill = fill;
        control_->context = context;
        control_->changed.notify_all();
        return {};
    }
    bool lost() override {
        std::lock_guard lock(control_->mutex);
        return control_->lost;
    }
    void close() override {
        std::lock_guard lock(control_->mutex);
        if (control_->open) {
            ++control_->closes;
        }
        control_->open = false;
        control_->changed.notify_all();
    }

private:
    std::shared_ptr<Control> control_;
};

// The device takes over at its first buffer.
const AudioOutput::Options fastSupervisor = [] {
    AudioOutput::Options options;
    options.retryInterval = 20ms;
    options.stallLimit = 150ms;
    options.settleTime = 0ms;
    options.checkInterval = 10ms;
    return options;
}();

std::unique_ptr<AudioOutput> openWith(const std::shared_ptr<FakeDevice::Control>& control,
                                      AudioOutput::Options options = fastSupervisor) {
    auto output = AudioOutput::open(std::make_unique<FakeDevice>(control), options);
    EXPECT_TRUE(output.has_value());
    return output ? std::move(*output) : nullptr;
}

// An output whose device is there from the start, open once this returns.
std::unique_ptr<AudioOutput> openOnDevice(const std::shared_ptr<FakeDevice::Control>& control,
                                          std::chrono::milliseconds stallLimit) {
    control->setAvailable(true);
    AudioOutput::Options options = fastSupervisor;
    options.stallLimit = stallLimit;
    auto output = openWith(control, options);
    if (output) {
        output->waitReady();
        EXPECT_TRUE(control->waitUntil([&] { return control->open; }));
    }
    return output;
}

TEST(AudioOutput, ASecondOutputIsRefused) {
    auto control = std::make_shared<FakeDevice::Control>();
    auto first = openWith(control);
    ASSERT_TRUE(first);
    EXPECT_FALSE(AudioOutput::open(std::make_unique<FakeDevice>(control), fastSupervisor));
    first.reset();
    EXPECT_TRUE(AudioOutput::open(std::make_unique<FakeDevice>(control), fastSupervisor));
}

TEST(AudioOutput, WithoutADeviceAClickKeepsItsLength) {
    auto control = std::make_shared<FakeDevice::Control>(); // never available
    ManualOutputClock clock;
    auto options = fastSupervisor;
    options.clock = &clock;
    auto output = openWith(control, options);
    ASSERT_TRUE(output);
    output->waitReady();
    EXPECT_FALSE(output->onDevice());

    // Within the read-ahead, so that the refill thread, which does not wait
    // on the clock, has no part in it.
    constexpr std::int64_t frames = Player::readAheadFrames - 100;
    FakePcmSource source(frames);
    Player player(output->mixer(), source);
    player.play();
    // The silent output mixes a buffer each buffer's time of the clock: the
    // click sounds for its length, to within a buffer either way.
    const auto length = framesToDuration(frames);
    const auto buffer = framesToDuration(defaultBufferFrames);
    ASSERT_TRUE(clock.run(length - 2 * buffer));
    EXPECT_TRUE(player.isPlaying());
    ASSERT_TRUE(clock.run(3 * buffer));
    EXPECT_FALSE(player.isPlaying());
    EXPECT_GE(output->mixer().frameCount(), frames);
}

TEST(AudioOutput, ALostDeviceFallsBackToSilenceAndIsReopened) {
    auto control = std::make_shared<FakeDevice::Control>();
    // The loss is reported, not a stall: a slow moment between the test's
    // buffers must not hand the mix back to the silent output.
    AudioOutput::Options options = fastSupervisor;
    options.stallLimit = 2s;
    auto output = openWith(control, options);
    ASSERT_TRUE(output);
    output->waitReady();
    EXPECT_FALSE(output->onDevice());

    // The device appears: the supervisor opens it and its buffers take over.
    control->setAvailable(true);
    ASSERT_TRUE(control->waitUntil([&] { return control->opens == 1; }));
    // The hand-over buffer: a silent buffer under way has ended when it
    // returns, so the frame count stands still until the device's next one.
    ASSERT_TRUE(control->deliver());
    EXPECT_TRUE(output->onDevice());

    FakePcmSource source(22050);
    Player player(output->mixer(), source);
    const std::int64_t start = output->mixer().frameCount() + 10;
    player.playAt(start);
    const auto buffer = control->deliver();
    ASSERT_TRUE(buffer);
    EXPECT_EQ((*buffer)[9 * 2], 0);
    EXPECT_EQ((*buffer)[10 * 2], FakePcmSource::sampleFor(0));
    const std::int64_t beforeLoss = output->mixer().frameCount();

    // The device goes away mid-click: the click still ends, on the silent
    // output, and the frame count runs on.
    control->setLost(true);
    ASSERT_TRUE(control->waitUntil([&] { return !control->open; }));
    EXPECT_FALSE(output->onDevice());
    player.waitUntilDone();
    EXPECT_GT(output->mixer().frameCount(), beforeLoss);

    // Back again: reopened, and its buffers take over once more.
    control->setLost(false);
    ASSERT_TRUE(control->waitUntil([&] { return control->opens == 2; }));
    ASSERT_TRUE(control->deliver());
    EXPECT_TRUE(output->onDevice());
}

// A click that began on the silent output is not heard from its middle when
// the device takes the mix over: its rest stays silent, and it ends there.
TEST(AudioOutput, AClickUnderWayAtTheHandOverIsNotHeardFromItsMiddle) {
    auto control = std::make_shared<FakeDevice::Control>();
    auto output = openWith(control);
    ASSERT_TRUE(output);
    output->waitReady();
    FakePcmSource source(44100); // a second long
    Player player(output->mixer(), source);
    player.play();
    // The click begins with the first mix that starts after play(): a mix
    // under way at play() may end first, so two buffers, not one, make sure
    // the silent output has mixed its start. A click not begun yet would
    // rightly be heard whole on the device.
    const std::int64_t asked = output->mixer().frameCount();
    while (output->mixer().frameCount() < asked + 2 * defaultBufferFrames) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(player.isPlaying());

    control->setAvailable(true);
    ASSERT_TRUE(control->waitUntil([&] { return control->open; }));
    const auto buffer = control->deliver();
    ASSERT_TRUE(buffer);
    EXPECT_TRUE(output->onDevice());
    EXPECT_TRUE(std::all_of(buffer->begin(), buffer->end(), [](auto s) { return s == 0; }));
    EXPECT_FALSE(player.isPlaying());
}

// A sound that takes a while to mix, as every mix does on a loaded machine.
class SlowSource : public MixSource {
public:
    MixResult mixInto(std::span<std::int32_t>, std::int64_t) noexcept override {
        std::this_thread::sleep_for(1ms);
        return {};
    }
    void finishSound() noexcept override {}
    void refillFromOutput() override {}
    bool timelineChanged(std::int64_t) noexcept override { return false; }
};

// A request the device hands over in pieces is timed piece by piece by the
// moment the device reported, however long the mix of the pieces before took:
// a moment read late is still the same moment.
TEST(AudioOutput, APieceIsTimedByTheDevicesMomentHoweverLateItIsMixed) {
    auto control = std::make_shared<FakeDevice::Control>();
    auto output = openOnDevice(control, 5s);
    ASSERT_TRUE(output);
    ASSERT_TRUE(control->deliver());
    ASSERT_TRUE(output->onDevice());
    const std::int64_t base = output->mixer().frameCount();
    SlowSource slow;
    ASSERT_TRUE(output->mixer().addSource(slow));

    const Clock::time_point firstHeard = Clock::now() + 80ms;
    std::int64_t frames = 0;
    for (int request = 0; request < 24; ++request) {
        std::lock_guard lock(control->mutex);
        ASSERT_TRUE(control->open);
        DeviceFeed feed;
        feed.start(defaultBufferFrames, control->fill, control->context);
        std::vector<std::int16_t> buffer(2 * defaultBufferFrames * outputChannels);
        feed.fillInPieces(buffer, firstHeard + framesToDuration(frames));
        frames += 2 * defaultBufferFrames;
    }
    output->mixer().removeSource(slow);
    ASSERT_TRUE(output->onDevice());
    for (const std::int64_t frame : {std::int64_t{0}, std::int64_t{defaultBufferFrames}, frames / 2,
                                     frames - defaultBufferFrames}) {
        const auto at = output->mixer().clock().frameAt(firstHeard + framesToDuration(frame));
        ASSERT_TRUE(at.has_value());
        EXPECT_NEAR(static_cast<double>(*at - base), static_cast<double>(frame), 1.0)
            << "frame " << frame;
    }
}

// A sound whose first mix holds the silent output inside mix() until the
// test lets it go (a real source never blocks), so that a device buffer comes
// exactly while a silent one is under way.
class HeldSource : public MixSource {
public:
    static constexpr std::int32_t level = 1000;

    MixResult mixInto(std::span<std::int32_t> mix, std::int64_t) noexcept override {
        std::unique_lock lock(mutex_);
        if (!entered_) {
            entered_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, 10s, [this] { return released_; });
        }
        std::fill(mix.begin(), mix.end(), level);
        return {};
    }
    void finishSound() noexcept override {}
    void refillFromOutput() override {}
    bool timelineChanged(std::int64_t) noexcept override { return false; }

    bool waitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

TEST(AudioOutput, TheHandOverWaitsForASilentBufferUnderWayAndMixesItsOwn) {
    HeldSource held; // outlives the output, whose threads mix it
    auto control = std::make_shared<FakeDevice::Control>();
    auto output = openOnDevice(control, 2s);
    ASSERT_TRUE(output);
    ASSERT_TRUE(output->mixer().addSource(held));
    ASSERT_TRUE(held.waitEntered()); // the silent output is inside its mix
    const std::int64_t before = output->mixer().frameCount();

    auto handOver = std::async(std::launch::async, [&] { return control->deliver(); });
    EXPECT_EQ(handOver.wait_for(100ms), std::future_status::timeout);
    held.release();
    const auto buffer = handOver.get();
    ASSERT_TRUE(buffer);
    EXPECT_TRUE(output->onDevice());
    // The device's first buffer carries the mix, right after the silent one,
    // and nothing is mixed behind it.
    EXPECT_EQ(buffer->front(), HeldSource::level);
    EXPECT_EQ(buffer->back(), HeldSource::level);
    EXPECT_EQ(output->mixer().frameCount(),
              before + output->mixer().bufferFrames() + defaultBufferFrames);
    output->mixer().removeSource(held);
}

// While the device settles it does not own the mix, and its buffers never
// wait for the silent output's thread (which runs at an ordinary priority):
// one under way while a silent buffer is mixed returns at once, silent.
TEST(AudioOutput, ASettlingDeviceNeverWaitsForTheSilentOutput) {
    HeldSource held;
    auto control = std::make_shared<FakeDevice::Control>();
    control->setAvailable(true);
    AudioOutput::Options options = fastSupervisor;
    options.settleTime = 5s; // it settles for the whole test
    options.stallLimit = 2s;
    auto output = openWith(control, options);
    ASSERT_TRUE(output);
    output->waitReady();
    ASSERT_TRUE(control->waitUntil([&] { return control->open; }));
    ASSERT_TRUE(output->mixer().addSource(held));
    ASSERT_TRUE(held.waitEntered()); // the silent output is inside its mix

    auto buffer = std::async(std::launch::async, [&] { return control->deliver(); });
    const bool returned = buffer.wait_for(2s) == std::future_status::ready;
    held.release();
    ASSERT_TRUE(returned) << "a settling device's buffer waited for the silent output";
    const auto filled = buffer.get();
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->front(), 0);
    EXPECT_FALSE(output->onDevice());
    output->mixer().removeSource(held);
}

// A device whose close hangs (an ALSA write stuck, a sound server stopped):
// from the moment the output closes it, no buffer of it takes the mix back,
// so the silent output mixes on and a click still ends; and the loss has
// been told.
TEST(AudioOutput, ADeviceWhoseCloseHangsNeverHoldsTheMix) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool closing = false;
        bool released = false;
        bool lost = false;
        AudioDevice::Fill fill = nullptr;
        void* context = nullptr;
    };
    class HangingDevice : public AudioDevice {
    public:
        explicit HangingDevice(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
        Status open(int, Fill fill, void* context, Deadline) override {
            std::lock_guard lock(gate_->mutex);
            gate_->fill = fill;
            gate_->context = context;
            return {};
        }
        bool lost() override {
            std::lock_guard lock(gate_->mutex);
            return gate_->lost;
        }
        void close() override {
            std::unique_lock lock(gate_->mutex);
            gate_->closing = true;
            gate_->changed.notify_all();
            gate_->changed.wait(lock, [this] { return gate_->released; });
        }

    private:
        std::shared_ptr<Gate> gate_;
    };
    auto gate = std::make_shared<Gate>();
    struct Told {
        std::mutex mutex;
        std::vector<OutputNotice::Kind> kinds;
    };
    auto told = std::make_shared<Told>();
    AudioOutput::Options options = fastSupervisor;
    options.stallLimit = 2s;
    options.notify = [told](const OutputNotice& notice) {
        std::lock_guard lock(told->mutex);
        told->kinds.push_back(notice.kind);
    };
    auto opened = AudioOutput::open(std::make_unique<HangingDevice>(gate), options);
    ASSERT_TRUE(opened.has_value());
    AudioOutput& output = **opened;
    // However the test ends, the hanging close is let go before the output,
    // whose supervisor it holds, is destroyed.
    struct LetGo {
        Gate& gate;
        ~LetGo() {
            {
                std::lock_guard lock(gate.mutex);
                gate.released = true;
            }
            gate.changed.notify_all();
        }
    } letGo{*gate};
    output.waitReady();
    const auto deliver = [&] {
        std::vector<std::int16_t> buffer(defaultBufferFrames * 2, 1234);
        gate->fill(gate->context, buffer, std::nullopt);
        return buffer;
    };
    deliver();
    ASSERT_TRUE(output.onDevice());

    {
        std::unique_lock lock(gate->mutex);
        gate->lost = true;
        ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->closing; }));
    }
    {
        // Said as a loss, or as none found when the supervisor had not yet
        // seen the device play.
        std::lock_guard lock(told->mutex);
        EXPECT_EQ(told->kinds.size(), 1u) << "the loss waited for the close";
        EXPECT_TRUE(!told->kinds.empty() && (told->kinds[0] == OutputNotice::Kind::deviceLost ||
                                             told->kinds[0] == OutputNotice::Kind::noDevice));
    }
    // A buffer under way while the close hangs: silence, and the mix stays
    // with the silent output.
    EXPECT_EQ(deliver().front(), 0);
    EXPECT_FALSE(output.onDevice());
    FakePcmSource source(4410);
    Player player(output.mixer(), source);
    player.play();
    auto done = std::async(std::launch::async, [&] { player.waitUntilDone(); });
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "the click never ended";
    EXPECT_TRUE(player.close().has_value());
}

TEST(AudioOutput, ADeviceWhoseBuffersStopIsCoveredBySilenceUntilTheyCome) {
    auto control = std::make_shared<FakeDevice::Control>();
    control->setAvailable(true);
    ManualOutputClock clock;
    auto options = fastSupervisor;
    options.clock = &clock;
    auto output = openWith(control, options);
    ASSERT_TRUE(output);
    output->waitReady();
    ASSERT_TRUE(control->waitUntil([&] { return control->open; }));
    ASSERT_TRUE(control->deliver());
    ASSERT_TRUE(output->onDevice());

    FakePcmSource source(8000); // within the read-ahead
    Player player(output->mixer(), source);
    player.play();
    // No buffer comes from the device: past the stall limit the silent
    // output takes the mix and finishes the click.
    ASSERT_TRUE(clock.run(options.stallLimit - 10ms));
    EXPECT_TRUE(output->onDevice());
    ASSERT_TRUE(clock.run(20ms + framesToDuration(8000 + defaultBufferFrames)));
    EXPECT_FALSE(output->onDevice());
    EXPECT_FALSE(player.isPlaying());

    ASSERT_TRUE(control->deliver());
    EXPECT_TRUE(output->onDevice());
}

TEST(AudioOutput, ADeviceTakesOverOnlyOnceItsBuffersComeSteadily) {
    auto control = std::make_shared<FakeDevice::Control>();
    control->setAvailable(true);
    ManualOutputClock clock;
    auto options = fastSupervisor;
    options.settleTime = 100ms;
    options.stallLimit = 1000ms;
    options.clock = &clock;
    auto output = openWith(control, options);
    ASSERT_TRUE(output);
    output->waitReady();
    ASSERT_TRUE(control->waitUntil([&] { return control->open; }));

    // A first burst of buffers, as a sound server asks for when a stream
    // starts, is not enough; steady buffers for the settling time are.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(control->deliver());
    }
    EXPECT_FALSE(output->onDevice());
    for (int step = 1; step <= 4; ++step) {
        ASSERT_TRUE(clock.run(20ms));
        ASSERT_TRUE(control->deliver());
        EXPECT_FALSE(output->onDevice()) << step * 20 << " ms";
    }
    ASSERT_TRUE(clock.run(20ms));
    ASSERT_TRUE(control->deliver());
    EXPECT_TRUE(output->onDevice());
}

// A device that stops asking for buffers without ever reporting itself lost,
// as SDL's PipeWire backend does when the sound server goes away: a gap
// shorter than the limit is only covered by silence, a longer one makes the
// device count as lost, so it is closed and opened again.
struct Stall {
    const char* name;
    int buffersBeforeStall;        // delivered right after the opening
    std::chrono::milliseconds gap; // then nothing for this long
    bool reopened;
};

void PrintTo(const Stall& stall, std::ostream* out) {
    *out << stall.name;
}

class DeviceStall : public ::testing::TestWithParam<Stall> {};

TEST_P(DeviceStall, LastingOneCountsAsALostDevice) {
    const Stall& stall = GetParam();
    auto control = std::make_shared<FakeDevice::Control>();
    control->setAvailable(true);
    ManualOutputClock clock;
    auto options = fastSupervisor;
    options.stallLimit = 50ms;
    options.lostAfterStall = 1000ms;
    options.clock = &clock;
    auto output = openWith(control, options);
    ASSERT_TRUE(output);
    output->waitReady();
    ASSERT_TRUE(control->waitUntil([&] { return control->open; }));
    for (int i = 0; i < stall.buffersBeforeStall; ++i) {
        ASSERT_TRUE(control->deliver());
    }
    const std::int64_t framesAtStall = output->mixer().frameCount();

    // Not given up before the limit.
    ASSERT_TRUE(clock.run(std::min<Clock::duration>(stall.gap, options.lostAfterStall - 10ms)));
    EXPECT_EQ(control->closes, 0);
    if (!stall.reopened) {
        // The buffers come back in time: the same opening carries on.
        ASSERT_TRUE(control->deliver());
        EXPECT_TRUE(output->onDevice());
        EXPECT_EQ(control->opens, 1);
        return;
    }
    ASSERT_TRUE(clock.run(stall.gap - (options.lostAfterStall - 10ms)));
    EXPECT_EQ(control->closes, 1);
    // The silent output kept the timing meanwhile.
    EXPECT_FALSE(output->onDevice());
    EXPECT_GT(output->mixer().frameCount(), framesAtStall);
    // Opened again at the next try.
    ASSERT_TRUE(clock.run(options.retryInterval + 2 * options.checkInterval));
    EXPECT_EQ(control->opens, 2);
    EXPECT_TRUE(control->open);
    // The new opening's buffers take the mix over again.
    ASSERT_TRUE(control->deliver());
    EXPECT_TRUE(output->onDevice());
}

INSTANTIATE_TEST_SUITE_P(Gaps, DeviceStall,
                         ::testing::Values(Stall{"shortAfterBuffers", 3, 200ms, false},
                                           Stall{"lastingAfterBuffers", 3, 1100ms, true},
                                           Stall{"lastingFromTheOpening", 0, 1100ms, true}),
                         [](const ::testing::TestParamInfo<Stall>& info) {
                             return std::string(info.param.name);
                         });

// Thread starts so far and the one (counted from 1) that fails; the starter
// is a plain function, so it keeps its state here.
std::atomic<int> threadStarts{0};
std::atomic<int> failingStart{0};
std::atomic<int> runningThreads{0};

std::thread startOrRefuse(std::function<void()> body) {
    if (++threadStarts == failingStart.load()) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread");
    }
    return std::thread([body = std::move(body)] {
        ++runningThreads;
        body();
        --runningThreads;
    });
}

class ThreadStartFailure : public ::testing::TestWithParam<int> {};

TEST_P(ThreadStartFailure, IsAnErrorOfTheOpeningAndStopsTheOthers) {
    threadStarts = 0;
    failingStart = GetParam();
    auto control = std::make_shared<FakeDevice::Control>();
    control->setAvailable(true);
    auto options = fastSupervisor;
    options.startThread = &startOrRefuse;

    auto output = AudioOutput::open(std::make_unique<FakeDevice>(control), options);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().kind, ErrorKind::system);
    EXPECT_EQ(output.error().code, static_cast<int>(std::errc::resource_unavailable_try_again));
    EXPECT_TRUE(output.error().message.starts_with("cannot start a thread: "))
        << output.error().message;
    EXPECT_EQ(threadStarts.load(), GetParam()); // none started after the failure
    EXPECT_EQ(runningThreads.load(), 0);        // the ones before it are joined

    // Nothing is left claimed: the next opening works.
    failingStart = 0;
    auto again = AudioOutput::open(std::make_unique<FakeDevice>(control), options);
    ASSERT_TRUE(again.has_value());
    (*again)->waitReady();
    again->reset();
    EXPECT_EQ(runningThreads.load(), 0);
}

std::string threadName(const ::testing::TestParamInfo<int>& info) {
    constexpr std::array<const char*, 3> names{"refill", "silent", "supervisor"};
    return names.at(static_cast<std::size_t>(info.param - 1));
}

INSTANTIATE_TEST_SUITE_P(EachThread, ThreadStartFailure, ::testing::Values(1, 2, 3), threadName);

TEST(AudioOutput, ClosingWhilePlayingFromAnotherThreadIsSafe) {
    auto control = std::make_shared<FakeDevice::Control>();
    auto output = openWith(control);
    ASSERT_TRUE(output);
    output->waitReady();

    FakePcmSource source(44100 * 5);
    source.limitReadsTo(1152);
    Player player(output->mixer(), source);
    player.play();
    auto waiter = std::async(std::launch::async, [&] { player.waitUntilDone(); });
    auto restarter = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20; ++i) {
            (void)player.rewind();
            std::this_thread::sleep_for(5ms);
        }
    });
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(player.close().has_value());
    EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
    restarter.get();
    EXPECT_FALSE(player.isPlaying());
}

// Whatever way to the speakers this machine has, none at all included:
// start-up completes, a click ends, and no library writes to standard error.
class OutputPath : public ::testing::TestWithParam<Backend> {};

TEST_P(OutputPath, StartsPlaysAndStaysQuiet) {
    ::testing::internal::CaptureStderr();
    {
        OutputChoice choice;
        choice.backend = GetParam();
        choice.volumePercent = 0; // silent: a real device may be listening
        auto output = AudioOutput::open(choice);
        ASSERT_TRUE(output.has_value());
        (*output)->waitReady();
        if (GetParam() == Backend::none) {
            EXPECT_FALSE((*output)->onDevice());
        }
        FakePcmSource source(4410);
        Player player((*output)->mixer(), source);
        player.play();
        player.waitUntilDone();
        EXPECT_TRUE(player.close().has_value());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Every way this build has, and none.
std::vector<Backend> everyBackend() {
    std::vector<Backend> backends{Backend::none, Backend::automatic};
    for (Backend backend : availableBackends()) {
        backends.push_back(backend);
    }
    return backends;
}

INSTANTIATE_TEST_SUITE_P(Backends, OutputPath, ::testing::ValuesIn(everyBackend()),
                         [](const auto& info) { return std::string(backendName(info.param)); });

} // namespace
} // namespace kw::audio

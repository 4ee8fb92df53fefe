#include "audio/devices/output_device.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kw::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A device whose answer to open() the test scripts: up, refused (nothing of
// its kind runs), silent (it hangs: no answer by its deadline) or broken (it
// runs but fails). A silent one answers at once, as if its time had run out.
struct Script {
    enum class Answer { up, refused, silent, broken };
    Answer answer = Answer::up;
    int opens = 0;
    bool open = false;
    std::vector<Deadline> deadlines; // one for each open(), as given
    std::function<void()> onOpen;    // runs inside open(), before it answers
};

class ScriptedDevice : public AudioDevice {
public:
    explicit ScriptedDevice(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    Status open(int, Fill, void*, Deadline deadline) override {
        ++script_->opens;
        script_->deadlines.push_back(deadline);
        if (script_->onOpen) {
            script_->onOpen();
        }
        switch (script_->answer) {
        case Script::Answer::up:
            script_->open = true;
            return {};
        case Script::Answer::refused:
            return fail(ErrorKind::refused, "nothing runs");
        case Script::Answer::silent:
            return fail(ErrorKind::timedOut, "no answer");
        case Script::Answer::broken:
            break;
        }
        return fail("broken");
    }
    bool lost() override { return !script_->open; }
    void close() override { script_->open = false; }

private:
    std::shared_ptr<Script> script_;
};

void fillNothing(void*, std::span<std::int16_t>, HeardAt) {}

using Answer = Script::Answer;

// Two servers and the fallback, as the automatic choice has them.
struct Devices {
    std::shared_ptr<Script> first = std::make_shared<Script>();
    std::shared_ptr<Script> second = std::make_shared<Script>();
    std::shared_ptr<Script> fallback = std::make_shared<Script>();

    std::unique_ptr<AudioDevice> choice() const {
        std::vector<std::unique_ptr<AudioDevice>> servers;
        servers.push_back(std::make_unique<ScriptedDevice>(first));
        servers.push_back(std::make_unique<ScriptedDevice>(second));
        return makeChoosingDevice(std::move(servers), std::make_unique<ScriptedDevice>(fallback));
    }
};

enum class Left { none, first, second, fallback }; // the device left open

struct Choice {
    const char* name;
    Answer first;
    Answer second;
    Answer fallback;
    bool firstComesUpWithTheFallback;
    Left left;
    int firstOpens;
    int secondOpens;
    int fallbackOpens;
};

void PrintTo(const Choice& choice, std::ostream* out) {
    *out << choice.name;
}

class ChoosingDevice : public ::testing::TestWithParam<Choice> {};

TEST_P(ChoosingDevice, OpensTheFirstThatAnswersAndNeverTwoAtOnce) {
    const Choice& c = GetParam();
    Devices d;
    d.first->answer = c.first;
    d.second->answer = c.second;
    d.fallback->answer = c.fallback;
    if (c.firstComesUpWithTheFallback) {
        d.fallback->onOpen = [&] { d.first->answer = Answer::up; };
    }
    // A device that opens while another is open would fill at the same time.
    const auto noneOpen = [&] {
        EXPECT_FALSE(d.first->open || d.second->open || d.fallback->open);
    };
    d.first->onOpen = noneOpen;
    d.second->onOpen = noneOpen;
    auto device = d.choice();

    const bool opened = device->open(2048, &fillNothing, nullptr, Clock::now() + 10s).has_value();
    EXPECT_EQ(opened, c.left != Left::none);
    EXPECT_EQ(d.first->open, c.left == Left::first);
    EXPECT_EQ(d.second->open, c.left == Left::second);
    EXPECT_EQ(d.fallback->open, c.left == Left::fallback);
    EXPECT_EQ(d.first->opens, c.firstOpens);
    EXPECT_EQ(d.second->opens, c.secondOpens);
    EXPECT_EQ(d.fallback->opens, c.fallbackOpens);
    EXPECT_EQ(device->lost(), !opened);

    device->close();
    EXPECT_FALSE(d.first->open || d.second->open || d.fallback->open);
}

INSTANTIATE_TEST_SUITE_P(
    OutputDevice, ChoosingDevice,
    ::testing::Values(Choice{"FirstServerUp", Answer::up, Answer::up, Answer::up, false,
                             Left::first, 1, 0, 0},
                      Choice{"FirstRefusesTheSecondIsTaken", Answer::refused, Answer::up,
                             Answer::up, false, Left::second, 1, 1, 0},
                      Choice{"AServerThatHangsLeavesTheNextItsTurn", Answer::silent, Answer::up,
                             Answer::up, false, Left::second, 1, 1, 0},
                      // Refusing servers are asked again once the fallback has opened.
                      Choice{"NoServerTakesTheFallback", Answer::refused, Answer::refused,
                             Answer::up, false, Left::fallback, 2, 2, 2},
                      Choice{"ServersThatHangAreNotAskedAgain", Answer::silent, Answer::silent,
                             Answer::up, false, Left::fallback, 1, 1, 1},
                      Choice{"ServerUpJustAfterItRefused", Answer::refused, Answer::silent,
                             Answer::up, true, Left::first, 2, 1, 1},
                      Choice{"NothingAnswers", Answer::silent, Answer::silent, Answer::silent,
                             false, Left::none, 1, 1, 1},
                      Choice{"BrokenServerIsTheAnswer", Answer::broken, Answer::up, Answer::up,
                             false, Left::none, 1, 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST(OutputDevice, WithoutServersTheFallbackIsOpenedOnce) {
    auto fallback = std::make_shared<Script>();
    auto device = makeChoosingDevice({}, std::make_unique<ScriptedDevice>(fallback));
    ASSERT_TRUE(device->open(2048, &fillNothing, nullptr, Clock::now() + 10s).has_value());
    EXPECT_TRUE(fallback->open);
    EXPECT_EQ(fallback->opens, 1);
}

// One deadline for the whole choice: each server is given a share of what
// is left, so the ones after a server that hangs still have theirs, and the
// fallback the rest; none is given more than the opening has.
TEST(OutputDevice, EveryAttemptOfAChoiceEndsByItsDeadline) {
    Devices d;
    d.first->answer = Answer::silent;
    d.second->answer = Answer::silent;
    auto device = d.choice();
    const auto start = Clock::now();
    const Deadline deadline = start + 10s;
    ASSERT_TRUE(device->open(2048, &fillNothing, nullptr, deadline).has_value());
    ASSERT_EQ(d.first->deadlines.size(), 1u);
    ASSERT_EQ(d.second->deadlines.size(), 1u);
    ASSERT_EQ(d.fallback->deadlines.size(), 1u);
    // A third of the time for the first of three, half of the rest for the
    // second: the first's share ends well before half the time is over,
    // however slowly this runs.
    EXPECT_LT(d.first->deadlines[0], start + 5s);
    EXPECT_LT(d.first->deadlines[0], d.second->deadlines[0]);
    EXPECT_LT(d.second->deadlines[0], deadline);
    EXPECT_EQ(d.fallback->deadlines[0], deadline);
}

// A device that keeps the opening past its share (one that knows nothing of
// deadlines) uses up the time: the rest are not asked, and the opening ends
// as one in which nothing answered.
TEST(OutputDevice, AChoiceWhoseTimeIsUpAsksNoMore) {
    Devices d;
    const Deadline deadline = Clock::now() + 100ms;
    d.first->answer = Answer::silent;
    d.first->onOpen = [&] {
        // Wine's sleep may end a little before the moment it was given.
        while (Clock::now() < deadline) {
            std::this_thread::sleep_until(deadline);
        }
    };
    auto device = d.choice();
    const Status opened = device->open(2048, &fillNothing, nullptr, deadline);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().is(ErrorKind::timedOut)) << opened.error().message;
    EXPECT_EQ(d.second->opens, 0);
    EXPECT_EQ(d.fallback->opens, 0);
}

// A list of devices that answers when the test lets it.
struct HeldList {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;

    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

DeviceLister answering(Backend backend, std::vector<std::string> names) {
    return DeviceLister{backend, [names] { return Result<std::vector<std::string>>(names); }};
}

DeviceLister failing(Backend backend) {
    return DeviceLister{backend, [] { return Result<std::vector<std::string>>(fail("it broke")); }};
}

// Hangs until released, then names one device.
DeviceLister hanging(Backend backend, const std::shared_ptr<HeldList>& held) {
    return DeviceLister{backend, [held] {
                            std::unique_lock lock(held->mutex);
                            held->changed.wait(lock, [&] { return held->released; });
                            return Result<std::vector<std::string>>(
                                std::vector<std::string>{"late"});
                        }};
}

// The listing of `listers` by `deadline`; a listing that waits for the held
// one fails the test instead of hanging it.
Result<std::vector<DeviceName>> listBy(const std::vector<DeviceLister>& listers, Deadline deadline,
                                       HeldList& held) {
    auto listing = std::async(std::launch::async, [&] { return listDevicesOf(listers, deadline); });
    const bool ready = listing.wait_for(10s) == std::future_status::ready;
    held.release();
    EXPECT_TRUE(ready) << "the listing waited for a way that hangs";
    return listing.get();
}

std::vector<std::string> shown(const std::vector<DeviceName>& devices) {
    std::vector<std::string> lines;
    for (const DeviceName& device : devices) {
        lines.push_back(std::string(backendName(device.backend)) + "\t" + device.name);
    }
    return lines;
}

// Every way is asked at once: one that hangs or fails leaves the others'
// devices, in the table's order, by the deadline (the hanging one is still
// waiting when the list is there).
TEST(OutputDevice, AListingIsReadyByItsDeadlineWhateverAWayDoes) {
    const auto held = std::make_shared<HeldList>();
    const std::vector<DeviceLister> listers{
        hanging(Backend::pipeWire, held), failing(Backend::pulseAudio),
        answering(Backend::alsa, {"default", "hw:CARD=PCH,DEV=0"})};
    const auto listed = listBy(listers, Clock::now() + 200ms, *held);
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    // Named as this build names the way (a Windows build has no ALSA).
    const std::string alsa(backendName(Backend::alsa));
    EXPECT_EQ(shown(*listed),
              (std::vector<std::string>{alsa + "\tdefault", alsa + "\thw:CARD=PCH,DEV=0"}));
}

// A way that hangs has no devices, also when it is asked alone; a way asked
// alone that fails says why.
TEST(OutputDevice, AWayListedAloneThatHangsHasNoDevicesAndOneThatFailsSaysWhy) {
    const auto held = std::make_shared<HeldList>();
    const auto silent = listBy({hanging(Backend::alsa, held)}, Clock::now() + 100ms, *held);
    ASSERT_TRUE(silent.has_value()) << silent.error().message;
    EXPECT_TRUE(silent->empty());

    const auto failed = listDevicesOf({failing(Backend::alsa)}, Clock::now() + 10s);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "it broke");
}

} // namespace
} // namespace kw::audio

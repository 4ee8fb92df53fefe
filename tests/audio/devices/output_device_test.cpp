#include "audio/devices/output_device.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kw::audio {
namespace {

// A device whose answer to open() the test scripts: up, refused (nothing of
// its kind runs) or broken (it runs but fails).
struct Script {
    enum class Answer { up, refused, broken };
    Answer answer = Answer::up;
    int opens = 0;
    bool open = false;
    std::function<void()> onOpen; // runs inside open(), before it answers
};

class ScriptedDevice : public AudioDevice {
public:
    explicit ScriptedDevice(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    Status open(int, Fill, void*) override {
        ++script_->opens;
        if (script_->onOpen) {
            script_->onOpen();
        }
        switch (script_->answer) {
        case Script::Answer::up:
            script_->open = true;
            return {};
        case Script::Answer::refused:
            return fail(ErrorKind::refused, "nothing runs");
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

struct Choice {
    const char* name;
    Answer server;
    bool serverComesUpWithTheFallback;
    bool opens;      // whether open() succeeds
    bool onServer;   // the server is the device left open
    bool onFallback; // the fallback is the device left open
    int fallbackOpens;
};

void PrintTo(const Choice& choice, std::ostream* out) {
    *out << choice.name;
}

class ChoosingDevice : public ::testing::TestWithParam<Choice> {};

TEST_P(ChoosingDevice, OpensTheFirstThatAnswersAndNeverTwoAtOnce) {
    const Choice& c = GetParam();
    auto server = std::make_shared<Script>();
    auto fallback = std::make_shared<Script>();
    server->answer = c.server;
    if (c.serverComesUpWithTheFallback) {
        fallback->onOpen = [&] { server->answer = Answer::up; };
    }
    // A device that opens while another is open would fill at the same time.
    server->onOpen = [&] { EXPECT_FALSE(fallback->open); };
    std::vector<std::unique_ptr<AudioDevice>> servers;
    servers.push_back(std::make_unique<ScriptedDevice>(server));
    auto device =
        makeChoosingDevice(std::move(servers), std::make_unique<ScriptedDevice>(fallback));

    EXPECT_EQ(device->open(2048, &fillNothing, nullptr).has_value(), c.opens);
    EXPECT_EQ(server->open, c.onServer);
    EXPECT_EQ(fallback->open, c.onFallback);
    EXPECT_EQ(fallback->opens, c.fallbackOpens);
    EXPECT_EQ(device->lost(), !c.opens);

    device->close();
    EXPECT_FALSE(server->open);
    EXPECT_FALSE(fallback->open);
}

INSTANTIATE_TEST_SUITE_P(
    OutputDevice, ChoosingDevice,
    ::testing::Values(
        Choice{"ServerUp", Answer::up, false, true, true, false, 0},
        Choice{"NoServerTakesTheFallback", Answer::refused, false, true, false, true, 2},
        Choice{"ServerUpJustAfterItRefused", Answer::refused, true, true, true, false, 1},
        Choice{"BrokenServerIsTheAnswer", Answer::broken, false, false, false, false, 0}),
    [](const auto& info) { return info.param.name; });

TEST(OutputDevice, WithoutServersTheFallbackIsOpenedOnce) {
    auto fallback = std::make_shared<Script>();
    auto device = makeChoosingDevice({}, std::make_unique<ScriptedDevice>(fallback));
    ASSERT_TRUE(device->open(2048, &fillNothing, nullptr).has_value());
    EXPECT_TRUE(fallback->open);
    EXPECT_EQ(fallback->opens, 1);
}

} // namespace
} // namespace kw::audio

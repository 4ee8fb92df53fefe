// The sound devices that tell when a buffer is heard, against private sound
// servers: the moments they report must follow the frames they asked for,
// one buffer's length apart, whatever moments the requests came at.
#include "click/pcm_source.hpp"
#include "click/pipewire_device.hpp"
#include "pipewire_fixture.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>

namespace kw::test {
namespace {

using click::AudioDevice;
using click::UntilHeard;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every buffer a device asked for: its first frame and when it is heard.
struct Requests {
    struct Request {
        std::int64_t firstFrame;
        std::optional<Clock::time_point> heardAt;
    };

    std::mutex mutex;
    std::condition_variable grew;
    std::vector<Request> seen;
    std::int64_t frames = 0;

    static void fill(void* context, std::span<std::int16_t> out, UntilHeard untilHeard) {
        auto* self = static_cast<Requests*>(context);
        const Clock::time_point now = Clock::now();
        std::fill(out.begin(), out.end(), std::int16_t{0});
        {
            std::lock_guard lock(self->mutex);
            self->seen.push_back(
                {self->frames, untilHeard ? std::optional(now + *untilHeard) : std::nullopt});
            self->frames += static_cast<std::int64_t>(out.size() / click::outputChannels);
        }
        self->grew.notify_all();
    }

    // Waits until `frames` frames have been asked for.
    bool awaitFrames(std::int64_t wanted, Clock::duration patience) {
        std::unique_lock lock(mutex);
        return grew.wait_for(lock, patience, [&] { return frames >= wanted; });
    }
};

struct DeviceKind {
    const char* name;
    std::function<std::unique_ptr<SoundServer>()> makeServer;
    std::function<std::unique_ptr<AudioDevice>(std::string)> makeDevice;
};

std::ostream& operator<<(std::ostream& out, const DeviceKind& kind) {
    return out << kind.name;
}

const NullSink sink{"kwsink", "Knockwright_sink"};

class DeviceTiming : public testing::TestWithParam<DeviceKind> {
protected:
    void SetUp() override {
        if (!PipeWireServer::installed()) {
            GTEST_SKIP() << "the sound servers are not installed";
        }
        char pattern[] = "/tmp/kw-device-timing-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home_ = pattern;
        server_ = GetParam().makeServer();
        server_->prepare(home_);
        ASSERT_NO_FATAL_FAILURE(server_->startWithSink(sink));
        // The device reaches the server as a client would: through the
        // environment.
        for (const std::string& setting : server_->clientEnvironment()) {
            const auto equals = setting.find('=');
            ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
        }
    }

    void TearDown() override {
        if (server_) {
            for (const std::string& setting : server_->clientEnvironment()) {
                ::unsetenv(setting.substr(0, setting.find('=')).c_str());
            }
        }
        server_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

    std::filesystem::path home_;
    std::unique_ptr<SoundServer> server_;
};

constexpr int bufferFrames = 2048;

TEST_P(DeviceTiming, ReportsWhenEachBufferIsHeardOnTheDevicesClock) {
    Requests requests;
    auto device = GetParam().makeDevice("");
    ASSERT_TRUE(device->open(bufferFrames, &Requests::fill, &requests));
    const bool enough = requests.awaitFrames(4 * click::outputRate, 20s);
    device->close();
    ASSERT_TRUE(enough) << "the device asked for " << requests.frames << " frames";

    std::lock_guard lock(requests.mutex);
    auto first = std::find_if(requests.seen.begin(), requests.seen.end(),
                              [](const auto& request) { return request.heardAt; });
    ASSERT_NE(first, requests.seen.end()) << "no buffer said when it is heard";
    // The first is written before the stream runs, with the server's figures
    // of a stream not yet started.
    ++first;
    // Once known, the moment is told for every buffer, and it is where the
    // frames say it is: one line at the output rate, no jumps.
    double lowest = 1e300;
    double highest = -1e300;
    for (auto it = first; it != requests.seen.end(); ++it) {
        ASSERT_TRUE(it->heardAt) << "buffer at frame " << it->firstFrame;
        const double since =
            std::chrono::duration<double, std::milli>(*it->heardAt - *first->heardAt).count();
        const double byFrames =
            static_cast<double>(it->firstFrame - first->firstFrame) * 1000.0 / click::outputRate;
        lowest = std::min(lowest, since - byFrames);
        highest = std::max(highest, since - byFrames);
    }
    EXPECT_LT(highest - lowest, 0.5)
        << "ms of spread around the line over " << requests.seen.end() - first << " buffers";
}

TEST_P(DeviceTiming, ANamedSinkIsTakenAndItsLossIsReported) {
    Requests requests;
    auto missing = GetParam().makeDevice("No such sink");
    EXPECT_FALSE(missing->open(bufferFrames, &Requests::fill, &requests));

    auto device = GetParam().makeDevice(sink.description);
    ASSERT_TRUE(device->open(bufferFrames, &Requests::fill, &requests));
    EXPECT_TRUE(requests.awaitFrames(click::outputRate / 2, 20s));
    EXPECT_FALSE(device->lost());

    server_->kill();
    const auto deadline = Clock::now() + 10s;
    while (!device->lost() && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(device->lost());
    device->close();

    // And it can be opened again once the server is back.
    ASSERT_NO_FATAL_FAILURE(server_->startWithSink(sink));
    const std::int64_t before = [&] {
        std::lock_guard lock(requests.mutex);
        return requests.frames;
    }();
    ASSERT_TRUE(device->open(bufferFrames, &Requests::fill, &requests));
    EXPECT_TRUE(requests.awaitFrames(before + click::outputRate / 2, 20s));
    device->close();
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceTiming,
    testing::Values(DeviceKind{
        "PipeWire", [] { return std::make_unique<PipeWireServer>(PipeWireServer::Client::native); },
        [](std::string name) { return click::makePipeWireDevice(std::move(name)); }}),
    [](const testing::TestParamInfo<DeviceKind>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kw::test

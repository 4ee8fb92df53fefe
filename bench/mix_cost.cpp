// The mixer's cost per buffer at full volume and below it, with one sound in
// the mix: the volume's scaling must add nothing at 100 %.
#include "audio/format.hpp"
#include "audio/output/mixer.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace kw::audio;
using Clock = std::chrono::steady_clock;

// A sound that never ends, added straight into the mix, so the figures are
// the mixer's own and not a player's.
class EndlessTone : public MixSource {
public:
    MixResult mixInto(std::span<std::int32_t> mix, std::int64_t firstFrame) noexcept override {
        const auto base = static_cast<std::int32_t>(firstFrame & 0x3fff);
        for (std::size_t i = 0; i < mix.size(); ++i) {
            mix[i] += (base + static_cast<std::int32_t>(i)) & 0x3fff;
        }
        return {};
    }
    void finishSound() noexcept override {}
    void refillFromOutput() override {}
    bool timelineChanged(std::int64_t) noexcept override { return false; }
};

double nanosPerBuffer(int volumePercent, int buffers) {
    Mixer mixer(defaultBufferFrames, volumePercent);
    EndlessTone tone;
    if (!mixer.addSource(tone)) {
        std::fprintf(stderr, "mix_cost: cannot add the tone\n");
        std::exit(1);
    }
    std::vector<std::int16_t> out(static_cast<std::size_t>(defaultBufferFrames) * outputChannels);
    std::int64_t checksum = 0;
    const auto start = Clock::now();
    for (int i = 0; i < buffers; ++i) {
        mixer.mix(out, Clock::now(), 0);
        checksum += out[static_cast<std::size_t>(i) % out.size()];
    }
    const auto took = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    mixer.removeSource(tone);
    // Keeps the mixing from being optimised away.
    if (checksum == 42) {
        std::printf(" ");
    }
    return took / buffers;
}

} // namespace

int main(int argc, char** argv) {
    const int buffers = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (buffers <= 0) {
        std::fprintf(stderr, "usage: mix_cost [BUFFERS]\n");
        return 2;
    }
    std::printf("%d buffers of %d frames, one sound in the mix\n", buffers, defaultBufferFrames);
    std::printf("| volume | ns per buffer | ns per frame |\n|---|---|---|\n");
    for (int percent : {100, 50, 0, 100}) {
        const double nanos = nanosPerBuffer(percent, buffers);
        std::printf("| %d %% | %.0f | %.2f |\n", percent, nanos, nanos / defaultBufferFrames);
    }
    return 0;
}

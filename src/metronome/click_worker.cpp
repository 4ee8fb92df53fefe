#include "metronome/click_worker.hpp"

#include "audio/format.hpp"
#include "platform/thread.hpp"

namespace kw::metronome {

Clock::duration clickLatency(const audio::Mixer& mixer) {
    using namespace std::chrono;
    const auto buffer = duration_cast<Clock::duration>(duration<double>(
        static_cast<double>(mixer.bufferFrames()) / static_cast<double>(audio::outputRate)));
    return buffer + 40ms;
}

std::optional<std::int64_t> clickStartFrame(audio::Mixer& mixer, Tick tick) {
    return mixer.clock().frameAt(tick.due + clickLatency(mixer));
}

void runClickWorker(TickMailbox& mailbox, audio::Player& player, audio::Mixer& mixer) {
    for (;;) {
        auto tick = mailbox.take();
        if (!tick) {
            return;
        }
        if (auto frame = clickStartFrame(mixer, *tick)) {
            player.playAt(*frame);
        } else {
            player.play();
        }
        player.waitUntilDone();
        (void)player.rewind();
    }
}

Status startClickWorker(TickMailbox& mailbox, audio::Player& player, audio::Mixer& mixer) {
    return platform::startDetachedThread("the click worker", [&mailbox, &player, &mixer] {
        runClickWorker(mailbox, player, mixer);
    });
}

} // namespace kw::metronome

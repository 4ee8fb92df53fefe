/*
 * Plays one click at a time on a detached thread. Each tick's due time plus a latency allowance is
 * mapped to a mixer frame, and the next tick is taken only after the sound has finished and been
 * rewound.
 */
#include "click/click_worker.hpp"

#include "click/pcm_source.hpp"

#include <system_error>
#include <thread>

namespace kw::click {

Clock::duration clickLatency(const Mixer& mixer) {
    using namespace std::chrono;
    // Dividing as doubles keeps the fraction; integer division would give zero for any buffer
    // shorter than a second.
    const auto buffer = duration_cast<Clock::duration>(duration<double>(
        static_cast<double>(mixer.bufferFrames()) / static_cast<double>(outputRate)));
    return buffer + 40ms;
}

std::optional<std::int64_t> clickStartFrame(Mixer& mixer, Tick tick) {
    return mixer.clock().frameAt(tick.due + clickLatency(mixer));
}

void runClickWorker(TickMailbox& mailbox, Player& player, Mixer& mixer) {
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

Status startClickWorker(TickMailbox& mailbox, Player& player, Mixer& mixer) {
    try {
        // The detached thread holds references, so the mailbox, player and mixer must outlive it.
        std::thread([&mailbox, &player, &mixer] {
            runClickWorker(mailbox, player, mixer);
        }).detach();
    } catch (const std::system_error& error) {
        return fail(std::string("cannot start the click worker: ") + error.what());
    }
    return {};
}

} // namespace kw::click

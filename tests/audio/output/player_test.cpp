#include "audio/output/player.hpp"
#include "support/fake_pcm_source.hpp"
#include "support/manual_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <ostream>
#include <thread>

namespace kw::audio {
namespace {

using testing::FakePcmSource;
using testing::ManualOutput;
using namespace std::chrono_literals;

bool silent(const std::vector<std::int16_t>& samples) {
    return std::all_of(samples.begin(), samples.end(), [](auto s) { return s == 0; });
}

// Output frame `at` holds frame `frame` of a FakePcmSource's sound.
void expectSoundFrame(const std::vector<std::int16_t>& mixed, std::size_t at, std::size_t frame) {
    ASSERT_LT(at * 2 + 1, mixed.size());
    EXPECT_EQ(mixed[at * 2], FakePcmSource::sampleFor(frame)) << "output frame " << at;
    EXPECT_EQ(mixed[at * 2 + 1], -FakePcmSource::sampleFor(frame)) << "output frame " << at;
}

class PlayerTest : public ::testing::Test {
protected:
    static constexpr std::size_t bufferFrames = defaultBufferFrames;

    // Mixes buffers while the player plays (at most `limit`), all of them
    // one after the other.
    std::vector<std::int16_t> mixWhilePlaying(const Player& player, int limit = 100) {
        std::vector<std::int16_t> all;
        for (int i = 0; i < limit && player.isPlaying(); ++i) {
            auto buffer = output.mixNext();
            all.insert(all.end(), buffer.begin(), buffer.end());
        }
        return all;
    }

    ManualOutput output;
};

TEST_F(PlayerTest, PlaysTheWholeSoundInOrderThenPausesOnItsOwn) {
    // Longer than the read-ahead, read in decoder-sized pieces: the end of the
    // sound comes through the refills.
    FakePcmSource source(20000);
    source.limitReadsTo(1152);
    Player player(output.mixer(), source);
    EXPECT_FALSE(player.isPlaying());

    player.play();
    EXPECT_TRUE(player.isPlaying());
    const auto mixed = mixWhilePlaying(player);

    EXPECT_FALSE(player.isPlaying());
    player.waitUntilDone();                         // returns at once
    ASSERT_EQ(mixed.size(), 10 * bufferFrames * 2); // 20000 frames take 10 buffers
    for (std::size_t frame = 0; frame < source.frames(); ++frame) {
        expectSoundFrame(mixed, frame, frame);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    EXPECT_TRUE(silent({mixed.begin() + 20000 * 2, mixed.end()}));
    EXPECT_TRUE(player.close().has_value());
}

TEST_F(PlayerTest, PlayAtTheEndWithoutRewindPlaysNothing) {
    FakePcmSource source(3000);
    Player player(output.mixer(), source);
    player.play();
    mixWhilePlaying(player);

    player.play();
    EXPECT_FALSE(player.isPlaying());
    EXPECT_TRUE(silent(output.mixNext()));
}

TEST_F(PlayerTest, PlayWhilePlayingChangesNothing) {
    FakePcmSource source(5000);
    Player player(output.mixer(), source);
    player.play();
    output.mixNext();

    player.play();
    player.playAt(output.frameCount() + 1000);
    EXPECT_TRUE(player.isPlaying());
    expectSoundFrame(output.mixNext(), 0, bufferFrames);
}

TEST_F(PlayerTest, RewindOfAPlayingPlayerRestartsAndKeepsPlaying) {
    FakePcmSource source(5000);
    Player player(output.mixer(), source);
    player.play();
    output.mixNext();

    const auto position = player.rewind();
    ASSERT_TRUE(position.has_value());
    EXPECT_EQ(*position, 0);
    EXPECT_EQ(source.rewinds(), 1);
    EXPECT_TRUE(player.isPlaying());
    const auto mixed = mixWhilePlaying(player);
    expectSoundFrame(mixed, 0, 0);
    expectSoundFrame(mixed, 4999, 4999);
    EXPECT_EQ(mixed[5000 * 2], 0);
}

TEST_F(PlayerTest, RewindOfAPausedPlayerStaysPausedAndPlaysFromTheStartLater) {
    FakePcmSource source(3000);
    Player player(output.mixer(), source);
    player.play();
    mixWhilePlaying(player);

    ASSERT_TRUE(player.rewind().has_value());
    EXPECT_FALSE(player.isPlaying());
    EXPECT_TRUE(silent(output.mixNext()));

    player.play();
    EXPECT_TRUE(player.isPlaying());
    expectSoundFrame(output.mixNext(), 0, 0);
}

TEST_F(PlayerTest, RewindErrorOfAPlayingPlayerLeavesItPaused) {
    FakePcmSource source(5000);
    Player player(output.mixer(), source);
    player.play();
    output.mixNext();
    source.failRewinds();

    EXPECT_FALSE(player.rewind().has_value());
    EXPECT_FALSE(player.isPlaying());
    player.waitUntilDone();
}

TEST_F(PlayerTest, CloseOfANeverPlayedPlayerReportsNoError) {
    FakePcmSource source(100);
    Player player(output.mixer(), source);
    EXPECT_TRUE(player.close().has_value());
}

TEST_F(PlayerTest, ReadErrorWhenPlayStartsClosesThePlayer) {
    FakePcmSource source(100);
    source.failReadsFrom(0);
    Player player(output.mixer(), source);
    player.play();
    EXPECT_FALSE(player.isPlaying());
    const auto closed = player.close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().message, "the click cannot be decoded");
}

TEST_F(PlayerTest, ReadErrorDuringRefillSilencesThePlayerAndCloseReportsIt) {
    FakePcmSource source(20000);
    source.limitReadsTo(1152);
    source.failReadsFrom(10000); // beyond the first read-ahead
    Player player(output.mixer(), source);
    player.play();
    ASSERT_TRUE(player.isPlaying());

    const auto mixed = mixWhilePlaying(player, 20);
    EXPECT_FALSE(player.isPlaying());
    player.waitUntilDone();
    EXPECT_LT(mixed.size(), 20 * bufferFrames * 2);
    EXPECT_TRUE(silent(output.mixNext()));
    player.play(); // closed: nothing
    EXPECT_FALSE(player.isPlaying());

    const auto closed = player.close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().message, "the click cannot be decoded");
}

TEST_F(PlayerTest, AClosedPlayerStaysClosedButRewindsItsSource) {
    FakePcmSource source(5000);
    Player player(output.mixer(), source);
    player.play();
    output.mixNext();
    ASSERT_TRUE(player.close().has_value());
    EXPECT_FALSE(player.isPlaying());
    EXPECT_TRUE(silent(output.mixNext()));

    player.play();
    EXPECT_FALSE(player.isPlaying());
    const auto position = player.rewind();
    ASSERT_TRUE(position.has_value());
    EXPECT_EQ(source.rewinds(), 1);
    EXPECT_EQ(source.positionFrames(), 0u);
    EXPECT_FALSE(player.isPlaying());
    player.play();
    EXPECT_FALSE(player.isPlaying());
    EXPECT_TRUE(silent(output.mixNext()));
    EXPECT_TRUE(player.close().has_value()); // twice: harmless
}

TEST_F(PlayerTest, CloseFromAnotherThreadWakesAWaiter) {
    FakePcmSource source(44100);
    Player player(output.mixer(), source);
    player.play(); // never mixed: it would play for good
    auto waiter = std::async(std::launch::async, [&] { player.waitUntilDone(); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);

    ASSERT_TRUE(player.close().has_value());
    EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
}

// ---- Scheduling on output frames ----

struct StartCase {
    std::string name;
    std::int64_t offset; // from the next frame the mixer produces
};

void PrintTo(const StartCase& start, std::ostream* out) {
    *out << start.name;
}

class ScheduledStart : public PlayerTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ScheduledStart, FirstSampleLandsExactlyOnItsFrame) {
    output.mixNext(); // the frame count is under way, not at 0
    const std::int64_t next = output.frameCount();
    ASSERT_EQ(next, static_cast<std::int64_t>(bufferFrames));

    FakePcmSource source(3000);
    Player player(output.mixer(), source);
    const std::int64_t offset = GetParam().offset;
    player.playAt(next + offset);

    std::vector<std::int16_t> mixed;
    while (static_cast<std::int64_t>(mixed.size() / 2) < offset + 2) {
        auto buffer = output.mixNext();
        mixed.insert(mixed.end(), buffer.begin(), buffer.end());
    }
    EXPECT_TRUE(silent({mixed.begin(), mixed.begin() + offset * 2}));
    expectSoundFrame(mixed, static_cast<std::size_t>(offset), 0);
    expectSoundFrame(mixed, static_cast<std::size_t>(offset) + 1, 1);
}

INSTANTIATE_TEST_SUITE_P(Offsets, ScheduledStart,
                         ::testing::Values(StartCase{"firstFrame", 0}, StartCase{"second", 1},
                                           StartCase{"inside", 777},
                                           StartCase{"lastOfBuffer", 2047},
                                           StartCase{"nextBuffer", 2048 + 5},
                                           StartCase{"buffersLater", 3 * 2048 + 100}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PlayerTest, AFrameAlreadyPastStartsAtTheNextBuffer) {
    for (int i = 0; i < 3; ++i) {
        output.mixNext();
    }
    FakePcmSource source(3000);
    Player player(output.mixer(), source);
    player.playAt(100);
    expectSoundFrame(output.mixNext(), 0, 0);
}

// A timeline of buffers for the tests that place sounds by their moments:
// buffer k is heard at `heardFrom` plus its frames' time.
const FrameClock::Clock::time_point heardFrom = FrameClock::Clock::time_point{} + 10h;
FrameClock::Clock::time_point heardAtFrame(std::int64_t frame) {
    return heardFrom + framesToDuration(frame);
}

// A sound begun on one timeline (the silent output's, say) and still playing
// when another driver (the device) takes the mix over would be heard there
// from its middle: it gives up its rest, unheard, and the next sound is
// heard whole from its first frame.
TEST_F(PlayerTest, ASoundUnderWayWhenTheTimelineChangesIsNotHeardFromItsMiddle) {
    FakePcmSource source(3 * bufferFrames);
    Player player(output.mixer(), source);
    std::vector<std::int16_t> buffer(bufferFrames * 2);
    output.mixNext(buffer, heardAtFrame(0), 0);
    player.play();
    output.mixNext(buffer, heardAtFrame(bufferFrames), 0);
    expectSoundFrame(buffer, 0, 0);
    ASSERT_TRUE(player.isPlaying());

    output.mixNext(buffer, heardAtFrame(2 * bufferFrames) + 40ms, 1);
    EXPECT_TRUE(silent(buffer));
    EXPECT_FALSE(player.isPlaying());
    ASSERT_TRUE(player.rewind().has_value());
    const std::int64_t next = output.frameCount() + 100;
    player.playAt(next);
    output.mixNext(buffer, heardAtFrame(3 * bufferFrames) + 40ms, 1);
    expectSoundFrame(buffer, 100, 0);
}

// A sound placed for a moment and not yet begun when the timeline changes is
// placed by the new one.
TEST_F(PlayerTest, ASoundPlacedByItsMomentFollowsANewTimeline) {
    FakePcmSource source(300);
    Player player(output.mixer(), source);
    std::vector<std::int16_t> buffer(bufferFrames * 2);
    output.mixNext(buffer, heardAtFrame(0), 0);
    player.playHeardAt(heardAtFrame(3 * bufferFrames + 10));
    // The new driver's first buffer is heard 2048 frames later than the old
    // timeline had it.
    output.mixNext(buffer, heardAtFrame(2 * bufferFrames), 1);
    EXPECT_TRUE(silent(buffer));
    output.mixNext(buffer, heardAtFrame(3 * bufferFrames), 1);
    expectSoundFrame(buffer, 10, 0);
}

// How late a sound may start after its moment: within the limit it starts at
// once, past it not at all, and the player counts it and is free again.
struct LateCase {
    const char* name;
    std::int64_t lateFrames; // how far the moment lies before the next buffer
    bool played;
};

void PrintTo(const LateCase& late, std::ostream* out) {
    *out << late.name;
}

class LateStart : public PlayerTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateStart, PlaysWithinItsLimitAndIsDroppedPastIt) {
    FakePcmSource source(300);
    Player player(output.mixer(), source);
    std::vector<std::int16_t> buffer(bufferFrames * 2);
    output.mixNext(buffer, heardAtFrame(0));
    player.playHeardAt(heardAtFrame(bufferFrames - GetParam().lateFrames), 2ms);
    output.mixNext(buffer, heardAtFrame(bufferFrames));
    EXPECT_FALSE(player.isPlaying() && !GetParam().played);
    if (GetParam().played) {
        expectSoundFrame(buffer, 0, 0);
        EXPECT_EQ(player.droppedLate(), 0u);
    } else {
        EXPECT_TRUE(silent(buffer));
        EXPECT_EQ(player.droppedLate(), 1u);
        player.waitUntilDone(); // free again at once
    }
}

// 2 ms is 88.2 frames.
INSTANTIATE_TEST_SUITE_P(Lateness, LateStart,
                         ::testing::Values(LateCase{"onTime", 0, true},
                                           LateCase{"withinTheLimit", 88, true},
                                           LateCase{"pastTheLimit", 89, false},
                                           LateCase{"farPast", 20000, false}),
                         [](const auto& info) { return info.param.name; });

// A buffer whose timing is in doubt begins no sound placed by its moment; the
// next buffer, whose timing is sure, decides.
TEST_F(PlayerTest, ABufferInDoubtBeginsNoSoundPlacedByItsMoment) {
    FakePcmSource source(300);
    Player player(output.mixer(), source);
    std::vector<std::int16_t> buffer(bufferFrames * 2);
    output.mixNext(buffer, heardAtFrame(0));
    player.playHeardAt(heardAtFrame(bufferFrames + bufferFrames + 5));
    output.mixer().mix(buffer, heardAtFrame(bufferFrames), 0, true);
    EXPECT_TRUE(silent(buffer));
    output.mixNext(buffer, heardAtFrame(2 * bufferFrames));
    expectSoundFrame(buffer, 5, 0);
}

// Two players taking turns: the second's sound, placed while the first's
// plays, begins right after it ends even when its moment came earlier, and
// never before a sound of the first placed for an earlier moment, whichever
// of them the mixer reaches first.
TEST_F(PlayerTest, PlayersTakingTurnsNeverOverlap) {
    FakePcmSource first(1000);
    FakePcmSource second(1000);
    Player a(output.mixer(), first);
    Player b(output.mixer(), second);
    a.takeTurnsWith(b);
    std::vector<std::int16_t> buffer(bufferFrames * 2);
    output.mixNext(buffer, heardAtFrame(0));
    // b is placed first, for the later moment; a's sound is due 1000 frames
    // before b's would be, and b's moment falls inside a's sound.
    b.playHeardAt(heardAtFrame(bufferFrames + 900));
    a.playHeardAt(heardAtFrame(bufferFrames + 100));
    output.mixNext(buffer, heardAtFrame(bufferFrames));
    EXPECT_TRUE(silent({buffer.begin(), buffer.begin() + 100 * 2}));
    expectSoundFrame(buffer, 100, 0);
    expectSoundFrame(buffer, 1099, 999);
    expectSoundFrame(buffer, 1100, 0);
    expectSoundFrame(buffer, 2047, 947);
}

TEST(ManualOutput, ABufferLongerThanTheMixersIsMixedWhole) {
    ManualOutput output(256);
    FakePcmSource source(1000);
    Player player(output.mixer(), source);
    player.playAt(300);
    std::vector<std::int16_t> mixed(2048 * 2, 99);
    output.mixNext(mixed);

    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(output.frameCount(), 2048);
    EXPECT_TRUE(silent({mixed.begin(), mixed.begin() + 300 * 2}));
    expectSoundFrame(mixed, 300, 0);
    expectSoundFrame(mixed, 1299, 999);
    EXPECT_TRUE(silent({mixed.begin() + 1300 * 2, mixed.end()}));
}

TEST_F(PlayerTest, OverlappingSoundsSaturateInsteadOfWrapping) {
    const std::vector<std::int16_t> loud{30000, -30000, 20000, -20000};
    FakePcmSource first(loud);
    FakePcmSource second(loud);
    Player a(output.mixer(), first);
    Player b(output.mixer(), second);
    a.play();
    b.play();
    const auto mixed = output.mixNext();
    EXPECT_EQ(mixed[0], 32767);
    EXPECT_EQ(mixed[1], -32768);
    EXPECT_EQ(mixed[2], 32767);
    EXPECT_EQ(mixed[3], -32768);
    EXPECT_EQ(mixed[4], 0);
}

} // namespace
} // namespace kw::audio

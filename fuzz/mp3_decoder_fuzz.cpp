// The decoded click over fuzzed file bytes (the in-memory reader the client
// uses for kick.mp3, behind the resampler when the file's rate asks for it),
// then a full decode to the end or the first error, a rewind, and a second
// decode that must give the same sound and outcome.
#include "audio/decode/decoded_click.hpp"
#include "audio/decode/mp3_decoder.hpp"
#include "fuzz_check.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using kw::audio::bytesPerFrame;
using kw::audio::Mp3Decoder;
using kw::audio::PcmSource;

// Bounds the sound a small input can expand to, so one input stays fast.
constexpr std::size_t maxDecodedBytes = std::size_t{16} << 20;

struct Played {
    std::vector<std::byte> sound;
    std::optional<std::string> error;
};

Played play(PcmSource& decoder) {
    Played played;
    // An odd size: read hands out whole frames only.
    std::array<std::byte, 4099> chunk{};
    while (played.sound.size() < maxDecodedBytes) {
        auto got = decoder.read(chunk);
        if (!got) {
            played.error = got.error().message;
            // The error sticks until rewind.
            auto again = decoder.read(chunk);
            KW_FUZZ_CHECK(!again && again.error().message == *played.error);
            break;
        }
        KW_FUZZ_CHECK(*got <= chunk.size() && *got % bytesPerFrame == 0);
        if (*got == 0) {
            auto again = decoder.read(chunk);
            KW_FUZZ_CHECK(again && *again == 0);
            break;
        }
        played.sound.insert(played.sound.end(), chunk.begin(), chunk.begin() + *got);
    }
    return played;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::byte> file(reinterpret_cast<const std::byte*>(data),
                                      reinterpret_cast<const std::byte*>(data) + size);
    auto mp3 = Mp3Decoder::create(file);
    auto decoder = kw::audio::decodeClick(file);
    if (!mp3) {
        KW_FUZZ_CHECK(!mp3.error().message.empty());
        // The decoded click starts with the same decoder.
        KW_FUZZ_CHECK(!decoder && decoder.error().message == mp3.error().message);
        return 0;
    }
    KW_FUZZ_CHECK((*mp3)->fileChannels() == 1 || (*mp3)->fileChannels() == 2);
    KW_FUZZ_CHECK((*mp3)->fileRate() >= 16000 && (*mp3)->fileRate() <= 48000);
    if (!decoder) {
        KW_FUZZ_CHECK(!decoder.error().message.empty());
        return 0;
    }
    PcmSource& d = **decoder;

    const Played first = play(d);
    // create opened and decoded these same bytes, so reopening them does too.
    auto rewound = d.rewind();
    KW_FUZZ_CHECK(rewound && *rewound == 0);
    const Played second = play(d);
    if (first.sound.size() < maxDecodedBytes) {
        KW_FUZZ_CHECK(second.error == first.error);
        KW_FUZZ_CHECK(second.sound.size() == first.sound.size());
        // Only a file that decodes without damage must sound the same: on
        // some damaged Layer III frames libmpg123 1.31 mixes an uninitialised
        // stack value into the samples (valgrind traces it there), so a play
        // that ends in a decoding error may differ slightly from the next.
        // A frame announcing more main data than it holds would be decoded
        // from whatever lies past it, and is refused as damage.
        if (!first.error) {
            KW_FUZZ_CHECK(second.sound == first.sound);
        }
    }
    return 0;
}

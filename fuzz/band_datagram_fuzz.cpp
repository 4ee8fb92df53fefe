// The band's datagram decoder on any bytes: it never crashes, refuses with a
// value, and what it takes is exactly what encode writes back. Then the
// engine takes the same bytes as a datagram from a peer: it must neither
// crash nor answer with anything but a well-formed datagram of its own.
#include "band/band_engine.hpp"
#include "band/peer_datagram.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace {

class Check final : public kw::band::Outbox {
public:
    void send(const kw::band::Destination&, std::span<const std::uint8_t> bytes) override {
        KW_FUZZ_CHECK(bytes.size() <= kw::band::maxDatagramSize);
        KW_FUZZ_CHECK(kw::band::decode(bytes).has_value());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto decoded = kw::band::decode(bytes);
    if (decoded) {
        kw::band::DatagramBytes again;
        const auto encoded = kw::band::encode(*decoded, again);
        KW_FUZZ_CHECK(encoded.size() == size);
        KW_FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), bytes.begin()));
    } else {
        KW_FUZZ_CHECK(decoded.error().is(kw::ErrorKind::damaged) ||
                      decoded.error().is(kw::ErrorKind::refused));
    }

    // A datagram of this band, whatever its sender, at two moments.
    static kw::band::BandEngine engine([] {
        kw::band::EngineOptions options;
        options.band = kw::band::bandIdOf("192.0.2.7:187");
        options.self = 1;
        options.start = 1'000'000'000'000;
        return options;
    }());
    static std::int64_t now = 1'000'000'000'000;
    now += 7'000'000;
    Check out;
    const auto from = kw::platform::Endpoint::ipv4(0xc0000202, 40000);
    if (decoded && decoded->band == kw::band::bandIdOf("192.0.2.7:187")) {
        engine.receive(bytes, from, now - 1'000, now, out);
    } else if (decoded) {
        // The same datagram as if of this band.
        auto ours = *decoded;
        ours.band = kw::band::bandIdOf("192.0.2.7:187");
        kw::band::DatagramBytes buffer;
        engine.receive(kw::band::encode(ours, buffer), from, now - 1'000, now, out);
    }
    engine.poll(now, out);
    const auto id = engine.receivedInstruction(120, now);
    (void)engine.gridOrigin(id, now + 100'000'000);
    (void)engine.bandGrid(now);
    return 0;
}

#include "click/mp3_decoder.hpp"

#include <SDL.h>
#include <mpg123.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kw::click {

namespace {

// ---- MPEG audio frame headers, read straight from the file bytes ----------

enum class MpegVersion { mpeg1, mpeg2, mpeg25 };

struct FrameHeader {
    MpegVersion version;
    int layer;        // 1, 2 or 3
    int bitrateIndex; // 0 means free format
    int sampleRate;
    int channels;
    std::size_t length; // whole frame in bytes; 0 for free format
};

constexpr std::array<std::array<int, 15>, 3> mpeg1Kbps{{
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
}};
constexpr std::array<std::array<int, 15>, 2> mpeg2Kbps{{
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
}};

std::optional<FrameHeader> parseHeader(std::uint32_t h) {
    if ((h & 0xFFE00000u) != 0xFFE00000u) {
        return std::nullopt;
    }
    const auto versionBits = (h >> 19) & 3u;
    const auto layerBits = (h >> 17) & 3u;
    const auto bitrateIndex = static_cast<int>((h >> 12) & 15u);
    const auto rateIndex = (h >> 10) & 3u;
    if (versionBits == 1 || layerBits == 0 || bitrateIndex == 15 || rateIndex == 3) {
        return std::nullopt; // reserved values: not a header
    }
    FrameHeader header{};
    header.version = versionBits == 3   ? MpegVersion::mpeg1
                     : versionBits == 2 ? MpegVersion::mpeg2
                                        : MpegVersion::mpeg25;
    header.layer = 4 - static_cast<int>(layerBits);
    header.bitrateIndex = bitrateIndex;
    constexpr std::array<int, 3> baseRates{44100, 48000, 32000};
    const int rateShift = header.version == MpegVersion::mpeg1   ? 0
                          : header.version == MpegVersion::mpeg2 ? 1
                                                                 : 2;
    header.sampleRate = baseRates[rateIndex] >> rateShift;
    header.channels = ((h >> 6) & 3u) == 3u ? 1 : 2;
    if (bitrateIndex != 0) {
        const int kbps =
            header.version == MpegVersion::mpeg1
                ? mpeg1Kbps[static_cast<std::size_t>(header.layer - 1)]
                           [static_cast<std::size_t>(bitrateIndex)]
                : mpeg2Kbps[header.layer == 1 ? 0 : 1][static_cast<std::size_t>(bitrateIndex)];
        const int padding = static_cast<int>((h >> 9) & 1u);
        int bytes = 0;
        if (header.layer == 1) {
            bytes = (12000 * kbps / header.sampleRate + padding) * 4;
        } else if (header.layer == 3 && header.version != MpegVersion::mpeg1) {
            bytes = 72000 * kbps / header.sampleRate + padding;
        } else {
            bytes = 144000 * kbps / header.sampleRate + padding;
        }
        header.length = static_cast<std::size_t>(bytes);
    }
    return header;
}

std::uint32_t bigEndian32(std::span<const std::byte> bytes, std::size_t pos) {
    return std::to_integer<std::uint32_t>(bytes[pos]) << 24 |
           std::to_integer<std::uint32_t>(bytes[pos + 1]) << 16 |
           std::to_integer<std::uint32_t>(bytes[pos + 2]) << 8 |
           std::to_integer<std::uint32_t>(bytes[pos + 3]);
}

std::optional<FrameHeader> headerAt(std::span<const std::byte> bytes, std::size_t pos) {
    if (pos + 4 > bytes.size()) {
        return std::nullopt;
    }
    return parseHeader(bigEndian32(bytes, pos));
}

bool startsWith(std::span<const std::byte> bytes, std::string_view text) {
    return bytes.size() >= text.size() &&
           std::equal(text.begin(), text.end(), bytes.begin(),
                      [](char c, std::byte b) { return static_cast<std::byte>(c) == b; });
}

// Where the audio would start after one leading tag: an ID3v2 tag (its size
// is in its header) or a 128-byte block starting with "TAG".
std::size_t skipLeadingTag(std::span<const std::byte> bytes) {
    if (startsWith(bytes, "ID3") && bytes.size() >= 10) {
        std::size_t size = 0;
        for (std::size_t i = 6; i < 10; ++i) {
            size = size << 7 | (std::to_integer<std::size_t>(bytes[i]) & 0x7Fu);
        }
        const bool hasFooter = (std::to_integer<unsigned>(bytes[5]) & 0x10u) != 0;
        return std::min(bytes.size(), 10 + size + (hasFooter ? 10 : 0));
    }
    if (startsWith(bytes, "TAG") && bytes.size() >= 128) {
        return 128;
    }
    return 0;
}

// The first position from `pos` on holding a frame header that the next
// header (one frame length further) confirms, or whose frame reaches the end
// of the file. The confirmation keeps a stray sync pattern in junk from being
// taken for audio; a free-format header cannot be confirmed by length and is
// taken as it is (to be refused).
std::optional<std::size_t> findFirstFrame(std::span<const std::byte> bytes, std::size_t pos) {
    for (; pos + 4 <= bytes.size(); ++pos) {
        const auto header = headerAt(bytes, pos);
        if (!header) {
            continue;
        }
        if (header->length == 0 || pos + header->length + 4 > bytes.size()) {
            return pos;
        }
        const auto next = headerAt(bytes, pos + header->length);
        if (next && next->version == header->version && next->sampleRate == header->sampleRate) {
            return pos;
        }
    }
    return std::nullopt;
}

const char* layerName(int layer) {
    return layer == 1 ? "I" : layer == 2 ? "II" : "III";
}

// What a frame must be for this decoder, "" when it is fine.
std::string refusal(MpegVersion version, int layer, bool freeFormat) {
    if (version == MpegVersion::mpeg25) {
        return "unsupported MPEG version 2.5";
    }
    if (layer != 3) {
        return std::string("unsupported layer ") + layerName(layer);
    }
    if (freeFormat) {
        return "free-format bit rate is not supported";
    }
    return {};
}

// Walks the frames from the first one by their lengths, as far as they chain
// up, looking for free format: libmpg123 would accept it, this player does
// not. A break in the chain is left for decoding to report.
bool hasFreeFormatFrame(std::span<const std::byte> bytes, std::size_t pos) {
    while (const auto header = headerAt(bytes, pos)) {
        if (header->length == 0) {
            return true;
        }
        pos += header->length;
    }
    return false;
}

// ---- libmpg123 plumbing ---------------------------------------------------

void initMpg123Once() {
    // mpg123_init is needed by libmpg123 before 1.27 and harmless after.
    static const int result = mpg123_init();
    (void)result;
}

struct MemoryReader {
    std::span<const std::byte> bytes;
    std::size_t pos = 0;
};

mpg123_ssize_t readFromMemory(void* handle, void* buffer, std::size_t count) {
    auto& reader = *static_cast<MemoryReader*>(handle);
    const std::size_t n = std::min(count, reader.bytes.size() - reader.pos);
    std::memcpy(buffer, reader.bytes.data() + reader.pos, n);
    reader.pos += n;
    return static_cast<mpg123_ssize_t>(n);
}

off_t seekInMemory(void* handle, off_t offset, int whence) {
    auto& reader = *static_cast<MemoryReader*>(handle);
    off_t base = 0;
    if (whence == SEEK_CUR) {
        base = static_cast<off_t>(reader.pos);
    } else if (whence == SEEK_END) {
        base = static_cast<off_t>(reader.bytes.size());
    } else if (whence != SEEK_SET) {
        return -1;
    }
    const off_t target = base + offset;
    if (target < 0 || target > static_cast<off_t>(reader.bytes.size())) {
        return -1;
    }
    reader.pos = static_cast<std::size_t>(target);
    return target;
}

// Output at whatever rate a frame has, in s16 stereo. Allowing the first
// frame's rate only would make libmpg123 1.31 refuse a later frame at another
// rate with a message on stderr that MPG123_QUIET does not hold back; with
// every rate allowed the change comes back as MPG123_NEW_FORMAT and is
// reported as damage by decodeFrame.
bool allowEveryRate(mpg123_handle* handle) {
    if (mpg123_format_none(handle) != MPG123_OK) {
        return false;
    }
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i) {
        if (mpg123_format(handle, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16) != MPG123_OK) {
            return false;
        }
    }
    return true;
}

std::string mpg123Message(mpg123_handle* handle, const char* doing) {
    return std::string("MP3 decoding failed while ") + doing + ": " +
           mpg123_plain_strerror(mpg123_errcode(handle));
}

} // namespace

// ---- the decoder ----------------------------------------------------------

struct Mp3Decoder::State {
    MemoryReader reader;
    mpg123_handle* handle = nullptr;
    // Converts the file's rate to outputRate; null when they are equal.
    SDL_AudioStream* resampler = nullptr;
    int fileRate = 0;
    int fileChannels = 0;
    std::vector<std::byte> pending; // output not handed out yet
    std::size_t pendingPos = 0;
    std::int64_t resamplerIn = 0;  // sample pairs put into the resampler
    std::int64_t resamplerOut = 0; // sample pairs taken out of it
    bool ended = false;
    std::optional<Error> error; // a decoding error sticks until rewind

    ~State() {
        if (resampler != nullptr) {
            SDL_FreeAudioStream(resampler);
        }
        if (handle != nullptr) {
            mpg123_close(handle);
            mpg123_delete(handle);
        }
    }

    // (Re)opens the file at its first audio frame and scans it whole, so the
    // length is known and the seek index filled.
    Status openStream() {
        mpg123_close(handle);
        reader.pos = 0;
        if (mpg123_open_handle(handle, &reader) != MPG123_OK) {
            return fail(mpg123Message(handle, "opening the click file"));
        }
        if (mpg123_scan(handle) != MPG123_OK) {
            return fail(mpg123Message(handle, "scanning the click file"));
        }
        return {};
    }

    std::size_t pendingBytes() const { return pending.size() - pendingPos; }

    void appendOutput(const void* data, std::size_t bytes) {
        const auto* begin = static_cast<const std::byte*>(data);
        const std::size_t oldSize = pending.size();
        pending.insert(pending.end(), begin, begin + bytes);
        if constexpr (std::endian::native == std::endian::big) {
            for (std::size_t i = oldSize; i + 1 < pending.size(); i += 2) {
                std::swap(pending[i], pending[i + 1]);
            }
        }
    }

    Status drainResampler() {
        const int available = SDL_AudioStreamAvailable(resampler);
        if (available <= 0) {
            return {};
        }
        std::vector<std::byte> converted(static_cast<std::size_t>(available));
        const int got = SDL_AudioStreamGet(resampler, converted.data(), available);
        if (got < 0) {
            return fail(std::string("resampling the click failed: ") + SDL_GetError());
        }
        appendOutput(converted.data(), static_cast<std::size_t>(got));
        resamplerOut += got / static_cast<int>(bytesPerFrame);
        return {};
    }

    Status takeDecoded(const unsigned char* pcm, std::size_t bytes) {
        if (bytes == 0) {
            return {};
        }
        if (resampler == nullptr) {
            appendOutput(pcm, bytes);
            return {};
        }
        if (SDL_AudioStreamPut(resampler, pcm, static_cast<int>(bytes)) != 0) {
            return fail(std::string("resampling the click failed: ") + SDL_GetError());
        }
        resamplerIn += static_cast<std::int64_t>(bytes / bytesPerFrame);
        return drainResampler();
    }

    // The resampler holds back the last few hundred pairs (its filter's
    // look-ahead plus a partly filled packet), and SDL_AudioStreamFlush in
    // SDL 2.26 does not reliably push them out. So the tail is pushed out
    // with silence and the output cut to the converted length of the input.
    Status finish() {
        ended = true;
        if (resampler == nullptr) {
            return {};
        }
        const std::int64_t wanted = (resamplerIn * outputRate + fileRate / 2) / fileRate;
        const std::vector<std::byte> silence(std::size_t{4096} * bytesPerFrame);
        for (int round = 0; round < 8 && resamplerOut < wanted; ++round) {
            if (SDL_AudioStreamPut(resampler, silence.data(), static_cast<int>(silence.size())) !=
                0) {
                return fail(std::string("resampling the click failed: ") + SDL_GetError());
            }
            if (auto drained = drainResampler(); !drained) {
                return drained;
            }
        }
        const auto excess =
            static_cast<std::size_t>(std::max<std::int64_t>(0, resamplerOut - wanted));
        pending.resize(pending.size() - std::min(pendingBytes(), excess * bytesPerFrame));
        return {};
    }

    // Every frame is checked as it is decoded: a frame of another version or
    // layer, or in free format, in the middle of the file means a damaged
    // file, and libmpg123 would otherwise decode it as if it belonged.
    Status checkCurrentFrame() {
        mpg123_frameinfo info{};
        if (mpg123_info(handle, &info) != MPG123_OK) {
            return fail(mpg123Message(handle, "reading a frame header"));
        }
        const auto version = info.version == MPG123_1_0   ? MpegVersion::mpeg1
                             : info.version == MPG123_2_0 ? MpegVersion::mpeg2
                                                          : MpegVersion::mpeg25;
        const std::string refused = refusal(version, info.layer, info.bitrate == 0);
        if (!refused.empty()) {
            return fail("damaged click file: " + refused + " in a later frame");
        }
        if (info.rate != fileRate) {
            return fail("damaged click file: the sample rate "
                        "changes from " +
                        std::to_string(fileRate) + " to " + std::to_string(info.rate) + " Hz");
        }
        return {};
    }

    // Decodes one MPEG frame into the output; at the end of the file, flushes
    // the resampler and marks the end.
    Status decodeFrame() {
        off_t frameNumber = 0;
        unsigned char* pcm = nullptr;
        std::size_t bytes = 0;
        const int rc = mpg123_decode_frame(handle, &frameNumber, &pcm, &bytes);
        switch (rc) {
        case MPG123_OK:
            if (auto checked = checkCurrentFrame(); !checked) {
                return checked;
            }
            return takeDecoded(pcm, bytes);
        case MPG123_NEW_FORMAT: {
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            if (mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK) {
                return fail(mpg123Message(handle, "reading the output format"));
            }
            if (rate != fileRate) {
                return fail("damaged click file: the sample rate "
                            "changes from " +
                            std::to_string(fileRate) + " to " + std::to_string(rate) + " Hz");
            }
            return {};
        }
        case MPG123_DONE:
            return finish();
        default:
            return fail(std::string("damaged click file: ") +
                        mpg123_plain_strerror(mpg123_errcode(handle)));
        }
    }

    // Decodes until there is output to hand out or the sound has ended.
    Status fill() {
        while (pendingBytes() == 0 && !ended) {
            if (auto decoded = decodeFrame(); !decoded) {
                return decoded;
            }
        }
        return {};
    }

    void resetOutput() {
        pending.clear();
        pendingPos = 0;
        ended = false;
        error.reset();
        resamplerIn = 0;
        resamplerOut = 0;
        if (resampler != nullptr) {
            SDL_AudioStreamClear(resampler);
        }
    }
};

Mp3Decoder::Mp3Decoder(std::unique_ptr<State> state) : state_(std::move(state)) {}

Mp3Decoder::~Mp3Decoder() = default;

int Mp3Decoder::fileRate() const {
    return state_->fileRate;
}

int Mp3Decoder::fileChannels() const {
    return state_->fileChannels;
}

Result<std::unique_ptr<Mp3Decoder>> Mp3Decoder::create(std::span<const std::byte> fileBytes) {
    if (fileBytes.empty()) {
        return fail("the click file is empty");
    }
    const auto firstPos = findFirstFrame(fileBytes, skipLeadingTag(fileBytes));
    if (!firstPos) {
        return fail("no MPEG audio frame found");
    }
    const FrameHeader first = *headerAt(fileBytes, *firstPos);
    if (auto refused = refusal(first.version, first.layer, first.bitrateIndex == 0);
        !refused.empty()) {
        return fail(refused);
    }
    if (hasFreeFormatFrame(fileBytes, *firstPos)) {
        return fail("free-format bit rate is not supported");
    }

    initMpg123Once();
    auto state = std::make_unique<State>();
    state->reader.bytes = fileBytes.subspan(*firstPos);
    state->fileRate = first.sampleRate;
    state->fileChannels = first.channels;
    int rc = MPG123_OK;
    state->handle = mpg123_new(nullptr, &rc);
    if (state->handle == nullptr) {
        return fail(std::string("cannot start the MP3 decoder: ") + mpg123_plain_strerror(rc));
    }
    mpg123_handle* handle = state->handle;
    // Quiet before anything else, so libmpg123 never writes to stderr.
    // Gapless drops the encoder delay the LAME/Xing tag records, keeping the
    // attack at sample 0. No resync: lost frame sync in the middle of the
    // file is damage to report, not junk to skip. No internal resampling:
    // libmpg123's NtoM resampler picks output samples off the synthesis
    // filter without band-limiting (audible aliasing on a bright click);
    // SDL_AudioStream uses a windowed-sinc filter and needs no SDL_Init.
    if (mpg123_param(handle, MPG123_ADD_FLAGS,
                     MPG123_QUIET | MPG123_GAPLESS | MPG123_FORCE_STEREO | MPG123_NO_RESYNC,
                     0.0) != MPG123_OK ||
        mpg123_param(handle, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0.0) != MPG123_OK ||
        !allowEveryRate(handle) ||
        mpg123_replace_reader_handle(handle, readFromMemory, seekInMemory, nullptr) != MPG123_OK) {
        return fail(mpg123Message(handle, "starting the MP3 decoder"));
    }
    if (auto opened = state->openStream(); !opened) {
        return std::unexpected(opened.error());
    }
    if (first.sampleRate != outputRate) {
        state->resampler = SDL_NewAudioStream(AUDIO_S16SYS, outputChannels, first.sampleRate,
                                              AUDIO_S16SYS, outputChannels, outputRate);
        if (state->resampler == nullptr) {
            return fail(std::string("cannot resample the click: ") + SDL_GetError());
        }
    }
    if (auto filled = state->fill(); !filled) {
        return std::unexpected(filled.error());
    }
    return std::unique_ptr<Mp3Decoder>(new Mp3Decoder(std::move(state)));
}

Result<std::size_t> Mp3Decoder::read(std::span<std::byte> out) {
    State& s = *state_;
    std::size_t written = 0;
    const std::size_t room = out.size() - out.size() % bytesPerFrame;
    while (written < room) {
        if (s.pendingBytes() == 0) {
            if (s.error) {
                break;
            }
            if (auto filled = s.fill(); !filled) {
                s.error = filled.error();
                break;
            }
            if (s.pendingBytes() == 0) {
                break; // the end
            }
        }
        const std::size_t n = std::min(room - written, s.pendingBytes());
        std::memcpy(out.data() + written, s.pending.data() + s.pendingPos, n);
        written += n;
        s.pendingPos += n;
        if (s.pendingPos == s.pending.size()) {
            s.pending.clear();
            s.pendingPos = 0;
        }
    }
    // The sound decoded before an error is handed out first; the error comes
    // with the next call, and with every one after it until rewind.
    if (written == 0 && s.error) {
        return std::unexpected(*s.error);
    }
    return written;
}

// Reopens rather than seeks: after mpg123_seek to 0 the synthesis filter
// still holds the end of the previous play, so the first samples would differ
// from the first play's. Reopening the in-memory file costs a rescan of a few
// kilobytes.
Result<std::int64_t> Mp3Decoder::rewind() {
    State& s = *state_;
    s.resetOutput();
    if (auto opened = s.openStream(); !opened) {
        s.error = opened.error();
        return std::unexpected(*s.error);
    }
    if (auto filled = s.fill(); !filled) {
        s.error = filled.error();
        return std::unexpected(*s.error);
    }
    return 0;
}

} // namespace kw::click

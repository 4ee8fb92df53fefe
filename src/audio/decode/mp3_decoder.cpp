#include "audio/decode/mp3_decoder.hpp"

#include "audio/decode/mp3_frames.hpp"

#include <mpg123.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kw::audio {

namespace {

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

std::string rateChange(long from, long to) {
    return "damaged click file: the sample rate changes from " + std::to_string(from) + " to " +
           std::to_string(to) + " Hz";
}

std::string mpg123Message(mpg123_handle* handle, const char* doing) {
    return std::string("MP3 decoding failed while ") + doing + ": " +
           mpg123_plain_strerror(mpg123_errcode(handle));
}

} // namespace

struct Mp3Decoder::State {
    MemoryReader reader;
    mpg123_handle* handle = nullptr;
    int fileRate = 0;
    int fileChannels = 0;
    std::vector<std::byte> pending; // output not handed out yet
    std::size_t pendingPos = 0;
    bool ended = false;
    std::optional<Error> error; // a decoding error sticks until rewind
    std::size_t unchecked = 0;  // where the first frame not checked yet starts

    ~State() {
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
        unchecked = 0;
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
            return fail(rateChange(fileRate, info.rate));
        }
        // libmpg123 decodes a frame that announces more main data than it
        // holds from whatever lies past the frame in its buffers, which is
        // left over from earlier frames or never written: noise that differs
        // from one play to the next. The frame is read from the file's own
        // bytes, where libmpg123 says it found it, and so is every frame
        // since the last one checked: frames whose sound gapless playback
        // cuts away are decoded all the same, and a damaged one among them
        // leaves its noise in the filter that the next frame's sound passes.
        const off_t at = mpg123_framepos(handle);
        if (at < 0 || static_cast<std::size_t>(at) > reader.bytes.size()) {
            return {};
        }
        const auto current = static_cast<std::size_t>(at);
        for (std::size_t pos = std::min(unchecked, current); pos <= current;) {
            if (!mainDataFits(reader.bytes.subspan(pos))) {
                return fail("damaged click file: a frame announces more data than it holds");
            }
            const auto header = headerAt(reader.bytes, pos);
            if (!header || header->length == 0 || pos == current) {
                break;
            }
            pos += header->length;
        }
        const auto header = headerAt(reader.bytes, current);
        unchecked = current + (header ? header->length : 0);
        return {};
    }

    // Decodes one MPEG frame into the output; at the end of the file, marks
    // the end.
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
            appendOutput(pcm, bytes);
            return {};
        case MPG123_NEW_FORMAT: {
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            if (mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK) {
                return fail(mpg123Message(handle, "reading the output format"));
            }
            if (rate != fileRate) {
                return fail(rateChange(fileRate, rate));
            }
            return {};
        }
        case MPG123_DONE:
            ended = true;
            return {};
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
    const auto first = checkClickFile(fileBytes);
    if (!first) {
        return std::unexpected(first.error());
    }

    initMpg123Once();
    auto state = std::make_unique<State>();
    state->reader.bytes = fileBytes.subspan(first->pos);
    state->fileRate = first->header.sampleRate;
    state->fileChannels = first->header.channels;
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
    // filter without band-limiting (audible aliasing on a bright click), so
    // the file's rate is kept and converted by a ResamplingSource.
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
            // At most one decoded frame per read: SDL's resampler rounds per
            // piece it is given, so a ResamplingSource must see the sound cut
            // as the frames cut it for its output to stay the same.
            if (s.error || written > 0) {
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

} // namespace kw::audio

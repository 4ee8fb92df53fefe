#include "console/relay.hpp"

#include "link/protocol.hpp"
#include "platform/console.hpp"
#include "platform/thread.hpp"

#include <array>
#include <new>
#include <string>
#include <string_view>

namespace kw::console {

namespace {

// The line under way, without its CR and LF bytes. Held whole while it is
// short, so that it leaves in one send; sent on as it grows once it is long.
class LineUnderWay {
public:
    explicit LineUnderWay(platform::ByteSink& client)
        : client_(client), header_(link::textRecordHeader()) {
        // Never more than the bound plus one read: no allocation while the
        // relay runs, however long the line.
        held_.reserve(relayHeldLineBytes + relayReadSize);
    }

    void append(std::string_view bytes) {
        for (const char byte : bytes) {
            if (byte != '\r' && byte != '\n') {
                held_ += byte;
            }
        }
    }

    // Called when a read has ended without ending the line.
    void spillIfLong() {
        if (held_.size() < relayHeldLineBytes) {
            return;
        }
        // The relay is the connection's only writer, so nothing can come
        // between the pieces of the record.
        if (!streaming_) {
            (void)client_.send(header_);
            streaming_ = true;
        }
        (void)client_.send(held_);
        held_.clear();
    }

    // The line has ended: its LF came, or the input ended.
    void finish() {
        if (streaming_) {
            if (!held_.empty()) {
                (void)client_.send(held_);
            }
            (void)client_.send(link::lineEnd);
            streaming_ = false;
        } else if (!held_.empty()) {
            // The user keeps typing whether or not the server is still there.
            (void)client_.send(link::textRecord(held_));
        }
        held_.clear();
    }

private:
    platform::ByteSink& client_;
    const std::string header_;
    std::string held_;
    bool streaming_ = false;
};

} // namespace

void runRelay(platform::ByteSource& input, platform::ByteSink& client) {
    std::array<char, relayReadSize> buffer{};
    // Lives across reads so that the bytes after one LF start the next line
    // instead of being lost.
    LineUnderWay line(client);
    for (;;) {
        const Result<std::size_t> count = input.receive(buffer);
        if (!count || *count == 0) {
            line.finish();
            // A source that delivers nothing is at its end. On a terminal that
            // is the end-of-file key, which ends one read only. Anything else,
            // a closed pipe, a read error, gives nothing more: the thread ends
            // rather than spin on it.
            const bool endOfInput = count || count.error().is(ErrorKind::endOfStream);
            if (endOfInput && input.isTerminal()) {
                continue;
            }
            return;
        }
        std::string_view chunk(buffer.data(), *count);
        for (std::size_t end = chunk.find('\n'); end != std::string_view::npos;
             end = chunk.find('\n')) {
            line.append(chunk.substr(0, end));
            line.finish();
            chunk.remove_prefix(end + 1);
        }
        line.append(chunk);
        if (input.readEndsLine() && !chunk.empty()) {
            // Ctrl+D in the middle of a line on a terminal: what was typed
            // so far goes as it is, and typing goes on.
            line.finish();
        } else {
            line.spillIfLong();
        }
    }
}

Status startConsoleRelay(platform::ByteSink& client) {
    // Detached: the process ends with _exit while this thread may still be
    // blocked in a read, so nothing may wait for it or destroy its state.
    return platform::startDetachedThread("the console relay", [&client] {
        platform::StdinSource input;
        try {
            runRelay(input, client);
        } catch (const std::bad_alloc&) {
            // Out of memory for a record: the relay has no voice of its own,
            // and losing typed lines beats ending the process.
        }
    });
}

} // namespace kw::console

#include "console/relay.hpp"

#include "link/protocol.hpp"
#include "platform/console.hpp"

#include <array>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace kw::console {

namespace {

void appendWithoutLineBreaks(std::string& out, std::string_view bytes) {
    for (const char byte : bytes) {
        if (byte != '\r' && byte != '\n') {
            out += byte;
        }
    }
}

void sendLine(platform::ByteSink& client, const std::string& line) {
    if (line.empty()) {
        return;
    }
    // The user keeps typing whether or not the server is still there.
    (void)client.send(link::textRecord(line));
}

} // namespace

Result<std::size_t> StdinInput::read(std::span<char> buffer) {
    return platform::readStdin(buffer);
}

void runRelay(LineInput& input, platform::ByteSink& client) {
    std::array<char, relayReadSize> buffer{};
    // The line under way, already without CR/LF. It lives across reads so that
    // the bytes after one LF start the next line instead of being lost.
    std::string line;
    for (;;) {
        const Result<std::size_t> count = input.read(buffer);
        if (!count || *count == 0) {
            // A closed or broken input gives nothing more: send what is left
            // and let the thread end rather than spin on it.
            sendLine(client, line);
            return;
        }
        std::string_view chunk(buffer.data(), *count);
        for (std::size_t end = chunk.find('\n'); end != std::string_view::npos;
             end = chunk.find('\n')) {
            appendWithoutLineBreaks(line, chunk.substr(0, end));
            sendLine(client, line);
            line.clear();
            chunk.remove_prefix(end + 1);
        }
        appendWithoutLineBreaks(line, chunk);
    }
}

Status startConsoleRelay(platform::ByteSink& client) {
    try {
        // Detached: the process ends with _exit while this thread may still be
        // blocked in a read, so nothing may wait for it or destroy its state.
        std::thread([&client] {
            StdinInput input;
            runRelay(input, client);
        }).detach();
    } catch (const std::system_error& error) {
        return fail(std::string("starting the console relay: ") + error.what());
    }
    return {};
}

} // namespace kw::console

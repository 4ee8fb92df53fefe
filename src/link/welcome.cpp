/*
 * Puts one time limit on the whole welcome line, however many receives it takes. The line buffer
 * reads through a source that waits for the connection before each receive and counts what
 * arrives, and that count picks the wording of the timeout error.
 */
#include "link/welcome.hpp"

#include <algorithm>
#include <string>

namespace kw::link {

namespace {

using Clock = std::chrono::steady_clock;

// The connection, with every receive waiting only until one deadline, so that
// a server that sends a byte now and then cannot stretch the limit.
class DeadlineSource final : public platform::ByteSource {
public:
    DeadlineSource(platform::TcpConnection& client, std::chrono::milliseconds limit)
        : client_(client), limit_(limit), deadline_(Clock::now() + limit) {}

    Result<std::size_t> receive(std::span<char> buffer) override {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of giving up early; once the deadline
        // has passed, the negative rest becomes a wait of 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        auto ready = client_.waitReadable(std::max(left, std::chrono::milliseconds{0}));
        if (!ready) {
            return std::unexpected(ready.error());
        }
        if (!*ready) {
            return fail(ErrorKind::timedOut, timeUpText());
        }
        auto received = client_.receive(buffer);
        if (received) {
            // Failed receives add nothing, so zero here means that no byte came.
            receivedBytes_ += *received;
        }
        return received;
    }

private:
    std::string timeUpText() const {
        // Whole seconds read as such: 10000 gives "10 s", 1500 gives "1500 ms".
        const std::string within = limit_.count() % 1000 == 0
                                       ? std::to_string(limit_.count() / 1000) + " s"
                                       : std::to_string(limit_.count()) + " ms";
        if (receivedBytes_ == 0) {
            return "nothing came from that address within " + within;
        }
        return std::to_string(receivedBytes_) + (receivedBytes_ == 1 ? " byte" : " bytes") +
               " but no line end came from that address within " + within;
    }

    platform::TcpConnection& client_;
    std::chrono::milliseconds limit_;
    Clock::time_point deadline_;
    std::size_t receivedBytes_ = 0;
};

} // namespace

Result<std::string> readWelcomeLine(LineBuffer& lineBuffer, platform::TcpConnection& client,
                                    std::chrono::milliseconds limit) {
    // The limit starts running here, at construction.
    DeadlineSource source(client, limit);
    return lineBuffer.readLine(source);
}

} // namespace kw::link

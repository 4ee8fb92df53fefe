// One client's session with the demo server: the server's instructions go out
// on the calling thread while a reader thread reports what the client sends
// and notices when it leaves.
#pragma once

#include "script.hpp"
#include "serverkit/serverkit.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kw::demo {

// The server's own console: one line per call, each in one write, so lines
// from different threads never mix.
class Narrator {
public:
    explicit Narrator(std::string prefix = {}) : prefix_(std::move(prefix)) {}
    void line(std::string_view text) const;

private:
    std::string prefix_;
};

class Session {
public:
    Session(serverkit::Connection connection, const Narrator& narrator);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Starts the reader thread.
    Status start();

    // Carries out one command; false once the session is over (quit, or the
    // client has left).
    bool perform(const Command& command);
    // Runs `commands` in order until one ends the session; a list that runs
    // out without "quit" ends it too.
    void run(const std::vector<Command>& commands);

    // Commands typed on the server's console, handed over by another thread.
    void pushTyped(Command command);
    void endOfTyping();
    // The next typed command; nothing once typing has ended or the client has
    // left.
    std::optional<Command> nextTyped();

    // Ends the session: stops sending, so the client sees the end of the
    // stream, and waits a while for it to leave. True if it did.
    bool finish();
    bool clientGone();

private:
    void readClient();
    void markGone(std::string why);
    Status send(std::string_view bytes);

    serverkit::Connection connection_;
    const Narrator& narrator_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool gone_ = false;
    bool typingEnded_ = false;
    std::deque<Command> typed_;
};

} // namespace kw::demo

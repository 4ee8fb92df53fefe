// The demo server's room: every client that joins, each with a thread of its
// own that welcomes it, checks its identification line and reports what it
// sends, while the calling thread sends each instruction to all of them.
#pragma once

#include "script.hpp"
#include "serverkit/serverkit.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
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

class Room {
public:
    // `plain`: a late joiner gets the tempo that is playing at once, as a
    // plain server sends it, not on the band's beat.
    explicit Room(const Narrator& narrator, bool plain = false);
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    // Ends every connection and waits for the client threads.
    ~Room();

    // Takes a connection just accepted and starts its thread, which welcomes
    // the client and waits for its identification line. A client that does
    // not identify itself is dropped; one that does receives every later
    // instruction, and the tempo that is playing on the band's beat (see
    // lateJoinerSetUp). Once finish() has begun, the connection is closed at
    // once.
    Status admit(serverkit::Connection connection);

    // Waits until one client has joined.
    void awaitFirstClient();

    // Carries out one command for every client that has joined; false once
    // the session is over (quit).
    bool perform(const Command& command);
    // Runs `commands` in order until one ends the session; a list that runs
    // out without "quit" ends it too.
    void run(const std::vector<Command>& commands);

    // Commands typed on the server's console, handed over by another thread.
    void pushTyped(Command command);
    void endOfTyping();
    // The next typed command; nothing once typing has ended.
    std::optional<Command> nextTyped();

    // Ends the session: stops sending to every client, so each sees the end
    // of the stream, and waits a while for them to leave. True if all did.
    bool finish();

private:
    struct Member {
        serverkit::Connection connection;
        std::string peer;
        std::mutex sendMutex; // the instructions and the catch-up tempo never mix
        std::thread thread;
        bool joined = false;
        bool gone = false;
    };

    void serve(Member& member);
    // Waits for the band's next beat far enough ahead and sends `member` the
    // tempo that is playing then, unless the tempo changes first (the new one
    // reaches the member with everybody). The caller holds `lock` on mutex_.
    void catchUp(Member& member, std::unique_lock<std::mutex>& lock);
    // Sends `bytes` to every member that has joined; a member whose send fails
    // is dropped. Also ends the threads of members that have left.
    // `beforeSending` runs under the room's lock at the moment the members
    // who get `bytes` are chosen.
    void sendToAll(const std::string& bytes, const std::function<void()>& beforeSending = {});
    void markGone(Member& member, const std::string& why);
    void reapGone();

    const Narrator& narrator_;
    const bool plain_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Member> members_;
    // The last tempo instruction sent, for late joiners: its bytes (empty
    // after "off"), when it went to the band, and the interval the clients
    // click at. Each tempo or "off" changes tempoEpoch_.
    std::string currentTempo_;
    serverkit::Clock::time_point tempoSentAt_{};
    milliseconds tempoInterval_{0};
    std::uint64_t tempoEpoch_ = 0;
    bool everJoined_ = false;
    bool closing_ = false; // finish() has begun: nobody else is let in
    bool typingEnded_ = false;
    std::deque<Command> typed_;
};

} // namespace kw::demo

// The outbox: where the console relay's text records go when the client may
// lose its server and join it again (--rejoin). While joined it passes each
// record on to the connection as it comes; while away it holds them, and
// after a rejoin it sends first what it holds. Nothing typed is dropped in
// silence: a record it cannot hold, or one the lost server may not have read
// and that is not sent again, is named in a notice that says what to do.
#pragma once

#include "platform/stream.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kw::link {

class Outbox final : public platform::ByteSink {
public:
    using Clock = std::chrono::steady_clock;
    // Shown to the user, one line each, without its line end.
    using Notice = std::function<void(const std::string&)>;

    struct Limits {
        // What is held while away. A musician types a few lines while a
        // server restarts; this much also goes out after the rejoin without
        // waiting on the new server, whose socket buffer takes it whole.
        std::size_t heldBytes = 16 * 1024;
        std::size_t heldRecords = 64;
        // The latest records sent are kept, up to this many bytes of text, to
        // be sent again when the lost server may not have got them.
        std::size_t keptBytes = 16 * 1024;
        // A record the lost server's system acknowledged may still be unread
        // by the server program: one that hangs acknowledges and reads
        // nothing. Unless the server is known to have read it, such a record
        // is named as perhaps not read when it was sent this recently before
        // the loss, or after the server last sent something. A little over
        // the time a vanished server takes to be given up.
        std::chrono::milliseconds unsureWindow{15000};
    };

    // What the driver knows of a lost connection.
    struct Loss {
        // The kind of the error that ended the receiving. At the end of the
        // stream (the server closed the connection) the server program had
        // read all its system acknowledged: a connection closed with bytes
        // unread ends with a reset instead.
        ErrorKind ending = ErrorKind::other;
        // When bytes last came from the server; too early only names more.
        Clock::time_point lastReceived{};
        // How many bytes of the connection the server's system acknowledged,
        // counted from its first byte as attach's `sentBefore` is, asked
        // before the connection is closed; an error where the system cannot
        // tell.
        Result<std::uint64_t> acknowledged = std::unexpected(Error{"not known"});
    };

    explicit Outbox(Notice notice);
    Outbox(Notice notice, Limits limits, std::function<Clock::time_point()> now = Clock::now);
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // From the console relay, its only sender: text records ("6", CR LF, the
    // text, CR LF), whole or in pieces. Always succeeds: what cannot go out
    // now is held, or named in a notice.
    Status send(std::string_view bytes) override;

    // The client has joined a server: what is held goes out first, in the
    // order it was typed, then every record as it comes. `sentBefore` is how
    // many bytes went to the connection before it was handed over (the
    // identification line): where the outbox's own bytes start. A failed
    // send holds what is left until the next detach and attach. Sends what
    // is held under the outbox's lock, so the connection's send lock is
    // taken under it.
    void attach(std::shared_ptr<platform::ByteSink> connection, std::uint64_t sentBefore);

    // The connection is lost. A record the server's system did not wholly
    // acknowledge is held again, ahead of anything typed later; where
    // acknowledgements are not known, so is one whose send failed or has not
    // returned. Of the others, those sent within the unsure window or after
    // the server last sent something are named as perhaps not read, unless
    // the server is known to have read them: acknowledgements are known and
    // the server closed the connection.
    void detach(const Loss& loss);

    // How many records are held now.
    std::size_t heldCount();

private:
    struct Record {
        std::string text;           // as far as kept
        std::size_t size = 0;       // bytes of the whole record on the wire
        bool whole = true;          // `text` is all of it
        std::uint64_t end = 0;      // offset after its last byte on the connection
        Clock::time_point sentAt{}; // when its last byte was given to the connection
    };
    enum class Route { connection, held, dropped };

    void startRecord();
    // A connection's count starts afresh at `offset`: nothing of ours given.
    void resetConnectionCount(std::uint64_t offset);
    // Forgets the oldest records sent beyond what is kept.
    void keepWithinLimit();
    // `out` collects what goes to the connection from the current send.
    void finishRecord(std::vector<std::string>& notices, std::string& out);
    void hold(Record record, std::vector<std::string>& notices);
    void tell(const std::vector<std::string>& notices);
    static std::string shown(const Record& record);

    Notice notice_;
    Limits limits_;
    std::function<Clock::time_point()> now_;

    std::mutex mutex_;
    std::shared_ptr<platform::ByteSink> connection_; // none while away
    bool broken_ = false;                            // a send on connection_ failed
    std::uint64_t generation_ = 0;                   // changes with every attach and detach
    std::uint64_t given_ = 0;     // offset after the last byte handed to connection_
    std::uint64_t confirmed_ = 0; // of those, through sends that have returned
    std::deque<Record> sent_;     // the latest records given to connection_
    std::size_t sentTextBytes_ = 0;
    // The latest record no longer kept: its end (0 for none) and when it was sent.
    std::uint64_t forgottenEnd_ = 0;
    Clock::time_point forgottenSentAt_{};
    std::deque<Record> held_;
    std::size_t heldBytes_ = 0;

    // The record under way in the relay's stream.
    Record current_;
    bool inRecord_ = false;
    int lineEndsSeen_ = 0; // 0 in its type line, 1 in its text
    bool afterCr_ = false;
    Route route_ = Route::held;
};

} // namespace kw::link

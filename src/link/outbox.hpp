// The outbox: where the console relay's text records go when the client may
// lose its server and join it again (--rejoin). While joined it passes each
// record on to the connection as it comes; while away it holds them, and
// after a rejoin it sends first what it holds. Nothing typed is dropped in
// silence: a record it cannot hold, or one the lost server may not have got
// and that cannot be sent again, is named in a notice to the user.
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
        // Where the system cannot tell what the server acknowledged: records
        // sent this recently before the loss are named as perhaps not
        // delivered. A little over the time a vanished server takes to be
        // given up.
        std::chrono::milliseconds unsureWindow{15000};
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
    // order it was typed, then every record as it comes. A failed send holds
    // what is left until the next detach and attach.
    void attach(std::shared_ptr<platform::ByteSink> connection);

    // The connection is lost. `unacknowledged` tells how many of the bytes
    // given to it the server never acknowledged (an error where the system
    // cannot tell); it is asked while no record is being given to the
    // connection, which must stay open until this returns. The records those
    // bytes belong to are held again, ahead of anything typed later.
    void detach(const std::function<Result<std::size_t>()>& unacknowledged);

    // How many records are held now.
    std::size_t heldCount();

private:
    struct Record {
        std::string text;     // as far as kept
        std::size_t size = 0; // bytes of the whole record on the wire
        bool whole = true;    // `text` is all of it
        std::size_t end = 0;  // offset after its last byte on the connection
        Clock::time_point sentAt{};
    };
    enum class Route { connection, held, dropped };

    void startRecord();
    // A connection's count starts afresh: nothing given, nothing sent.
    void resetConnectionCount();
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
    std::size_t given_ = 0;                          // bytes handed to connection_
    std::size_t confirmed_ = 0;                      // of those, by sends that have returned
    std::deque<Record> sent_;                        // the latest records given to connection_
    std::size_t sentTextBytes_ = 0;
    std::size_t forgottenEnd_ = 0; // end of the latest record no longer kept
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

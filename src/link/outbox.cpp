#include "link/outbox.hpp"

#include "link/protocol.hpp"
#include "util/decimal.hpp"

#include <algorithm>
#include <utility>

namespace kw::link {

namespace {

// A line in a notice: enough to recognise it, not a screenful.
constexpr std::size_t shownBytes = 60;

std::string lineCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " line" : " lines");
}

// A line too long to show, by the size of its text: a record adds "6" and
// two line ends.
std::string lineOf(std::size_t recordSize) {
    return "a line of " + std::to_string(recordSize - 5) + " bytes";
}

} // namespace

Outbox::Outbox(Notice notice) : Outbox(std::move(notice), Limits{}) {}

Outbox::Outbox(Notice notice, Limits limits, std::function<Clock::time_point()> now)
    : notice_(std::move(notice)), limits_(limits), now_(std::move(now)) {}

std::string Outbox::shown(const Record& record) {
    if (record.whole && record.text.size() <= shownBytes) {
        return quoteBytes(record.text);
    }
    return quoteBytes(std::string_view(record.text).substr(0, shownBytes)) + "... (" +
           std::to_string(record.size - 5) + " bytes)";
}

void Outbox::tell(const std::vector<std::string>& notices) {
    for (const std::string& text : notices) {
        notice_(text);
    }
}

void Outbox::startRecord() {
    inRecord_ = true;
    lineEndsSeen_ = 0;
    afterCr_ = false;
    current_ = Record{};
    route_ = connection_ && !broken_ ? Route::connection : Route::held;
}

void Outbox::hold(Record record, std::vector<std::string>& notices) {
    if (!record.whole) {
        notices.push_back("Not sent, too long to hold; type it again after the rejoin: " +
                          lineOf(record.size));
        return;
    }
    if (held_.size() >= limits_.heldRecords ||
        heldBytes_ + record.text.size() > limits_.heldBytes) {
        notices.push_back("Not sent, too much is held already; type it again after the rejoin: " +
                          shown(record));
        return;
    }
    notices.push_back("Held until the client has rejoined: " + shown(record));
    heldBytes_ += record.text.size();
    held_.push_back(std::move(record));
}

void Outbox::finishRecord(std::vector<std::string>& notices, std::string& out) {
    inRecord_ = false;
    switch (route_) {
    case Route::connection:
        break;
    case Route::held:
        if (!connection_ || broken_ || !current_.whole) {
            hold(std::move(current_), notices);
            return;
        }
        // Begun while away and ended after the rejoin: it goes out now, in
        // its place among the records.
        out += textRecord(current_.text);
        given_ += current_.size;
        break;
    case Route::dropped:
        notices.push_back(
            "Not sent, cut off by the loss of the server; type it again after the rejoin: " +
            lineOf(current_.size));
        return;
    }
    current_.end = given_;
    current_.sentAt = now_();
    sentTextBytes_ += current_.text.size();
    sent_.push_back(std::move(current_));
    keepWithinLimit();
}

void Outbox::keepWithinLimit() {
    while (sentTextBytes_ > limits_.keptBytes && sent_.size() > 1) {
        sentTextBytes_ -= sent_.front().text.size();
        forgottenEnd_ = sent_.front().end;
        forgottenSentAt_ = sent_.front().sentAt;
        sent_.pop_front();
    }
}

Status Outbox::send(std::string_view bytes) {
    std::vector<std::string> notices;
    std::string out; // for the connection
    std::shared_ptr<platform::ByteSink> connection;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        const std::size_t keepAtMost = std::max(limits_.keptBytes, limits_.heldBytes);
        for (const char byte : bytes) {
            if (!inRecord_) {
                startRecord();
            }
            ++current_.size;
            if (route_ == Route::connection) {
                out += byte;
                ++given_;
            }
            if (lineEndsSeen_ == 1 && byte != '\r' && byte != '\n') {
                if (current_.text.size() < keepAtMost) {
                    current_.text += byte;
                } else {
                    current_.whole = false;
                }
            }
            if (afterCr_ && byte == '\n') {
                ++lineEndsSeen_;
            }
            afterCr_ = byte == '\r';
            if (lineEndsSeen_ == 2) {
                finishRecord(notices, out);
            }
        }
        connection = connection_;
        generation = generation_;
    }
    if (!out.empty()) {
        auto sent = connection->send(out);
        std::lock_guard lock(mutex_);
        if (generation == generation_) {
            if (sent) {
                confirmed_ += out.size();
            } else {
                // The connection is failing; the main thread will notice and
                // detach. Until then records are held rather than lost.
                broken_ = true;
            }
        }
    }
    tell(notices);
    return {};
}

void Outbox::resetConnectionCount(std::uint64_t offset) {
    broken_ = false;
    given_ = offset;
    confirmed_ = offset;
    sent_.clear();
    sentTextBytes_ = 0;
    forgottenEnd_ = 0;
    forgottenSentAt_ = {};
}

void Outbox::attach(std::shared_ptr<platform::ByteSink> connection, std::uint64_t sentBefore) {
    std::size_t flushed = 0;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        connection_ = std::move(connection);
        resetConnectionCount(sentBefore);
        // Under the lock, so that nothing the relay sends meanwhile can
        // overtake what was typed before it. What is held is small enough for
        // the connection's buffer, so this does not wait on the server.
        while (!held_.empty()) {
            Record record = std::move(held_.front());
            if (!connection_->send(textRecord(record.text))) {
                broken_ = true;
                held_.front() = std::move(record);
                break;
            }
            held_.pop_front();
            heldBytes_ -= record.text.size();
            given_ += record.size;
            confirmed_ = given_;
            record.end = given_;
            record.sentAt = now_();
            sentTextBytes_ += record.text.size();
            sent_.push_back(std::move(record));
            ++flushed;
        }
        keepWithinLimit();
    }
    if (flushed > 0) {
        tell({"Sent " + lineCount(flushed) + " held while away."});
    }
}

void Outbox::detach(const Loss& loss) {
    std::vector<std::string> notices;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        std::deque<Record> again;
        std::size_t againBytes = 0;
        if (connection_) {
            // Where the system tells what the server's system acknowledged, a
            // record is missing unless all of it was. The count is exact, so
            // a send under way now neither hides a missing record nor makes
            // one that arrived look missing. Elsewhere only a send that failed
            // or has not returned is known to have missed the server.
            const bool known = loss.acknowledged.has_value();
            const std::uint64_t through = known ? *loss.acknowledged : confirmed_;
            const std::string missed =
                known ? "Not acknowledged by the lost server" : "Not sent to the lost server";
            // What the server's system took may still be unread by the server
            // program, unless the server closed the connection: with bytes
            // unread, a close resets it instead. Unread is likely for what
            // was sent since the server last sent something (a server that
            // hangs sends nothing) or shortly before the loss.
            const bool unsure = !known || loss.ending != ErrorKind::endOfStream;
            const Clock::time_point since =
                std::min(loss.lastReceived, now_() - limits_.unsureWindow);
            if (forgottenEnd_ > 0 &&
                (forgottenEnd_ > through || (unsure && forgottenSentAt_ >= since))) {
                notices.push_back("Earlier lines, no longer kept, may not have been read by the "
                                  "lost server; type them again if they mattered");
            }
            for (Record& record : sent_) {
                if (record.end > through) {
                    if (!record.whole) {
                        notices.push_back(missed +
                                          ", too long to send again; type it again after the "
                                          "rejoin: " +
                                          lineOf(record.size));
                        continue;
                    }
                    notices.push_back(missed +
                                      ", held until the client has rejoined: " + shown(record));
                    againBytes += record.text.size();
                    again.push_back(std::move(record));
                } else if (unsure && record.sentAt >= since) {
                    notices.push_back("May not have been read by the lost server; type it again "
                                      "if it mattered: " +
                                      shown(record));
                }
            }
        }
        if (inRecord_ && route_ == Route::connection) {
            // Its beginning went to the lost server; all of it goes to the
            // next one, if it can be kept whole.
            route_ = current_.whole ? Route::held : Route::dropped;
        }
        for (auto it = again.rbegin(); it != again.rend(); ++it) {
            held_.push_front(std::move(*it));
        }
        heldBytes_ += againBytes;
        connection_.reset();
        resetConnectionCount(0);
    }
    tell(notices);
}

std::size_t Outbox::heldCount() {
    std::lock_guard lock(mutex_);
    return held_.size();
}

} // namespace kw::link

#include "session.hpp"

#include "console/display.hpp"
#include "link/protocol.hpp"
#include "platform/console.hpp"
#include "util/decimal.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace kw::demo {

namespace {

using namespace std::chrono_literals;

// A client answers the welcome at once; this only stops a stray connection
// from holding a thread.
constexpr milliseconds identificationTimeout = 10s;
// How long the clients get to leave once the server has closed its side; they
// leave at once, so this bound is only met when something is wrong.
constexpr milliseconds leaveTimeout = 5s;
// A client that stops reading is dropped after this, instead of holding up
// the instructions for everyone else.
constexpr milliseconds sendTimeLimit = 5s;
// A client reads instructions only once its click output is set up (tens to
// hundreds of milliseconds after its identification line); a tempo that
// waited unread meanwhile would start its clicks late, off the band's beat.
// So a late joiner gets the tempo on a beat at least this far ahead.
constexpr milliseconds lateJoinerSetUp = 1s;

// The client's interval for a tempo: whole milliseconds, as it counts them.
milliseconds intervalOf(std::int64_t tempo) {
    return milliseconds(60000 / tempo);
}

std::string identificationText() {
    std::string text(link::identificationLine);
    text.resize(text.size() - link::lineEnd.size());
    return text;
}

} // namespace

void Narrator::line(std::string_view text) const {
    std::string whole = prefix_;
    whole.append(text);
    whole.push_back('\n');
    (void)platform::writeStdout(whole);
}

Room::Room(const Narrator& narrator, bool plain) : narrator_(narrator), plain_(plain) {}

Room::~Room() {
    std::list<Member> all;
    {
        std::lock_guard lock(mutex_);
        all.splice(all.end(), members_);
    }
    for (Member& member : all) {
        member.connection.shutdownBoth();
    }
    for (Member& member : all) {
        if (member.thread.joinable()) {
            member.thread.join();
        }
    }
}

Status Room::admit(serverkit::Connection connection) {
    std::lock_guard lock(mutex_);
    if (closing_) {
        // The session is ending: a newcomer would join nothing. Going out of
        // scope closes its connection.
        return {};
    }
    Member& member = members_.emplace_back();
    member.peer = connection.peerText();
    member.connection = std::move(connection);
    (void)member.connection.limitSendTime(sendTimeLimit);
    try {
        member.thread = std::thread([this, &member] { serve(member); });
    } catch (const std::system_error& error) {
        members_.pop_back();
        return fail(std::string("start a thread for a client: ") + error.what());
    }
    return {};
}

void Room::serve(Member& member) {
    const std::string& peer = member.peer;
    narrator_.line("client connected from " + peer);
    std::string welcome(link::welcomeLine);
    welcome.append(link::lineEnd);
    Status welcomed;
    {
        std::lock_guard sending(member.sendMutex);
        welcomed = member.connection.send(welcome);
    }
    if (!welcomed) {
        markGone(member, "could not welcome client " + peer + " (" + welcomed.error().message +
                             "); dropped it");
        return;
    }
    auto identification = member.connection.readLine(identificationTimeout);
    if (!identification) {
        markGone(member, "no identification from client " + peer + " (" +
                             identification.error().message + "); dropped it");
        return;
    }
    const std::string expected = identificationText();
    if (*identification != expected) {
        markGone(member, "client " + peer + " identified itself as " + quoteBytes(*identification) +
                             ", not as " + quoteBytes(expected) + "; dropped it");
        return;
    }
    // Joined under the room's lock: from here on every instruction reaches
    // this member with everybody. Said after joining, so that whoever reads
    // it knows the next instruction reaches this client, and before the
    // session waiting for a first client is let go, so that what it says
    // comes after.
    std::uint64_t joinedAt = 0;
    {
        std::lock_guard lock(mutex_);
        member.joined = true;
        joinedAt = tempoEpoch_;
    }
    narrator_.line("client " + peer + " identified itself as: " + *identification);
    {
        std::lock_guard lock(mutex_);
        everJoined_ = true;
    }
    changed_.notify_all();
    {
        // A tempo already playing follows on the band's beat, unless a newer
        // one has reached this member with everybody meanwhile.
        std::unique_lock lock(mutex_);
        if (!currentTempo_.empty() && tempoEpoch_ == joinedAt) {
            catchUp(member, lock);
        }
    }

    for (;;) {
        auto line = member.connection.readLine();
        if (!line) {
            markGone(member, line.error().is(ErrorKind::endOfStream)
                                 ? "client " + peer + " left"
                                 : "lost client " + peer + ": " + line.error().message);
            return;
        }
        if (*line != std::to_string(link::textInstruction)) {
            narrator_.line("client " + peer + " sent an unexpected line: " + quoteBytes(*line));
            continue;
        }
        auto text = member.connection.readLine();
        if (!text) {
            markGone(member, "client " + peer + " left in the middle of a text record");
            return;
        }
        // Shown inert on a terminal, as the client shows the server's text:
        // a client must not drive the server's console.
        narrator_.line("client " + peer + " says: " +
                       (platform::stdoutIsTerminal() ? console::renderForTerminal(*text) : *text));
    }
}

void Room::catchUp(Member& member, std::unique_lock<std::mutex>& lock) {
    if (!plain_) {
        // The band's clicks fall a whole number of intervals after the
        // moment the tempo went to it; so does the late joiner's grid, if
        // the tempo reaches it at such a moment: its first click comes one
        // interval later.
        const std::uint64_t epoch = tempoEpoch_;
        const auto earliest = serverkit::Clock::now() + lateJoinerSetUp;
        const auto beats =
            (earliest - tempoSentAt_ + tempoInterval_ - serverkit::Clock::duration(1)) /
            tempoInterval_;
        const auto due = tempoSentAt_ + std::max<std::int64_t>(beats, 1) * tempoInterval_;
        lock.unlock();
        narrator_.line(
            "client " + member.peer + " gets the tempo that is playing on the band's beat, in " +
            std::to_string(std::chrono::ceil<milliseconds>(due - serverkit::Clock::now()).count()) +
            " ms");
        lock.lock();
        const bool changed = changed_.wait_until(
            lock, due, [&] { return tempoEpoch_ != epoch || closing_ || member.gone; });
        if (changed) {
            return;
        }
    }
    Status sent;
    {
        std::lock_guard sending(member.sendMutex);
        sent = member.connection.send(currentTempo_);
    }
    lock.unlock();
    if (sent) {
        narrator_.line("client " + member.peer +
                       (plain_ ? " got the tempo that is playing" : " got the tempo on the beat"));
    }
    lock.lock();
}

void Room::markGone(Member& member, const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        if (member.gone) {
            return;
        }
        member.gone = true;
    }
    // Wakes the member's own thread if another one noticed the departure.
    member.connection.shutdownBoth();
    narrator_.line(why);
    changed_.notify_all();
}

void Room::reapGone() {
    std::list<Member> gone;
    {
        std::lock_guard lock(mutex_);
        for (auto it = members_.begin(); it != members_.end();) {
            const auto next = std::next(it);
            if (it->gone) {
                gone.splice(gone.end(), members_, it);
            }
            it = next;
        }
    }
    // Each of these threads has been woken and is ending; joined outside the
    // lock, which its last steps may still take.
    for (Member& member : gone) {
        if (member.thread.joinable()) {
            member.thread.join();
        }
    }
}

void Room::awaitFirstClient() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return everJoined_; });
}

void Room::sendToAll(const std::string& bytes, const std::function<void()>& beforeSending) {
    reapGone();
    std::vector<Member*> joined;
    {
        std::lock_guard lock(mutex_);
        for (Member& member : members_) {
            if (member.joined && !member.gone) {
                joined.push_back(&member);
            }
        }
        if (beforeSending) {
            beforeSending();
        }
    }
    changed_.notify_all();
    if (joined.empty()) {
        narrator_.line("no client is connected; nobody got that");
        return;
    }
    // Only this thread removes members, so the pointers stay good.
    for (Member* member : joined) {
        Status sent;
        {
            std::lock_guard sending(member->sendMutex);
            sent = member->connection.send(bytes);
        }
        if (!sent) {
            markGone(*member, "dropped client " + member->peer + ": " + sent.error().message);
        }
    }
}

bool Room::perform(const Command& command) {
    narrator_.line(command.describe());
    switch (command.kind) {
    case Command::Kind::say:
        sendToAll(link::instruction(link::textInstruction, command.text));
        return true;
    case Command::Kind::tempo:
    case Command::Kind::off: {
        const bool off = command.kind == Command::Kind::off;
        const std::string bytes =
            link::instruction(link::tempoInstruction, off ? "off" : std::to_string(command.tempo));
        sendToAll(bytes, [&] {
            // A client starts with its clicks off, so "off" needs no catch-up.
            currentTempo_ = off ? std::string() : bytes;
            tempoInterval_ = off ? milliseconds(0) : intervalOf(command.tempo);
            tempoSentAt_ = serverkit::Clock::now();
            ++tempoEpoch_;
        });
        return true;
    }
    case Command::Kind::wait: {
        std::unique_lock lock(mutex_);
        const auto until = std::chrono::steady_clock::now() + command.delay;
        changed_.wait_until(lock, until,
                            [until] { return std::chrono::steady_clock::now() >= until; });
        return true;
    }
    case Command::Kind::quit:
        return false;
    }
    return false;
}

void Room::run(const std::vector<Command>& commands) {
    for (const Command& command : commands) {
        if (!perform(command)) {
            return;
        }
    }
}

void Room::pushTyped(Command command) {
    {
        std::lock_guard lock(mutex_);
        typed_.push_back(std::move(command));
    }
    changed_.notify_all();
}

void Room::endOfTyping() {
    {
        std::lock_guard lock(mutex_);
        typingEnded_ = true;
    }
    changed_.notify_all();
}

std::optional<Command> Room::nextTyped() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return typingEnded_ || !typed_.empty(); });
    if (typed_.empty()) {
        return std::nullopt;
    }
    Command command = std::move(typed_.front());
    typed_.pop_front();
    return command;
}

bool Room::finish() {
    reapGone();
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (Member& member : members_) {
            if (member.joined) {
                narrator_.line("closing the connection to client " + member.peer);
                member.connection.shutdownSend();
            } else {
                // Still in its handshake: it never joined, so it just goes.
                member.connection.shutdownBoth();
            }
        }
    }
    // Wakes a late joiner still waiting for the beat to get its tempo on.
    changed_.notify_all();
    std::unique_lock lock(mutex_);
    const bool allLeft = changed_.wait_for(lock, leaveTimeout, [this] {
        for (const Member& member : members_) {
            if (!member.gone) {
                return false;
            }
        }
        return true;
    });
    lock.unlock();
    if (allLeft) {
        reapGone();
    }
    return allLeft;
}

} // namespace kw::demo

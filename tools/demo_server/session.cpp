#include "session.hpp"

#include "link/protocol.hpp"
#include "platform/console.hpp"
#include "util/decimal.hpp"

#include <system_error>

namespace kw::demo {

namespace {

using namespace std::chrono_literals;

// How long the client gets to leave once the server has closed its side; it
// leaves at once, so this bound is only met when something is wrong.
constexpr milliseconds leaveTimeout = 5s;

} // namespace

void Narrator::line(std::string_view text) const {
    std::string whole = prefix_;
    whole.append(text);
    whole.push_back('\n');
    (void)platform::writeStdout(whole);
}

Session::Session(serverkit::Connection connection, const Narrator& narrator)
    : connection_(std::move(connection)), narrator_(narrator) {}

Session::~Session() {
    // The reader ends at the end of the stream; closing both ways brings it.
    if (reader_.joinable()) {
        connection_.shutdownSend();
        reader_.join();
    }
}

Status Session::start() {
    try {
        reader_ = std::thread([this] { readClient(); });
    } catch (const std::system_error& error) {
        return fail(std::string("start the reader: ") + error.what());
    }
    return {};
}

void Session::readClient() {
    for (;;) {
        auto line = connection_.readLine();
        if (!line) {
            markGone(line.error().is(ErrorKind::endOfStream) ? "the client left"
                                                   : "lost the client: " + line.error().message);
            return;
        }
        if (*line != std::to_string(link::textInstruction)) {
            narrator_.line("client sent an unexpected line: " + quoteBytes(*line));
            continue;
        }
        auto text = connection_.readLine();
        if (!text) {
            markGone("the client left in the middle of a text record");
            return;
        }
        narrator_.line("client says: " + *text);
    }
}

void Session::markGone(std::string why) {
    {
        std::lock_guard lock(mutex_);
        gone_ = true;
    }
    narrator_.line(why);
    changed_.notify_all();
}

bool Session::clientGone() {
    std::lock_guard lock(mutex_);
    return gone_;
}

Status Session::send(std::string_view bytes) {
    auto sent = connection_.send(bytes);
    if (!sent) {
        // The reader reports the departure; a failed send says no more.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, leaveTimeout, [this] { return gone_; });
    }
    return sent;
}

bool Session::perform(const Command& command) {
    if (clientGone()) {
        return false;
    }
    narrator_.line(command.describe());
    switch (command.kind) {
    case Command::Kind::say:
        return send(link::instruction(link::textInstruction, command.text)).has_value();
    case Command::Kind::tempo:
        return send(link::instruction(link::tempoInstruction, std::to_string(command.tempo)))
            .has_value();
    case Command::Kind::off:
        return send(link::instruction(link::tempoInstruction, "off")).has_value();
    case Command::Kind::wait: {
        std::unique_lock lock(mutex_);
        return !changed_.wait_for(lock, command.delay, [this] { return gone_; });
    }
    case Command::Kind::quit:
        return false;
    }
    return false;
}

void Session::run(const std::vector<Command>& commands) {
    for (const Command& command : commands) {
        if (!perform(command)) {
            return;
        }
    }
}

void Session::pushTyped(Command command) {
    {
        std::lock_guard lock(mutex_);
        typed_.push_back(std::move(command));
    }
    changed_.notify_all();
}

void Session::endOfTyping() {
    {
        std::lock_guard lock(mutex_);
        typingEnded_ = true;
    }
    changed_.notify_all();
}

std::optional<Command> Session::nextTyped() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return gone_ || typingEnded_ || !typed_.empty(); });
    if (gone_ || typed_.empty()) {
        return std::nullopt;
    }
    Command command = std::move(typed_.front());
    typed_.pop_front();
    return command;
}

bool Session::finish() {
    if (!clientGone()) {
        narrator_.line("closing the connection");
    }
    connection_.shutdownSend();
    std::unique_lock lock(mutex_);
    const bool left = changed_.wait_for(lock, leaveTimeout, [this] { return gone_; });
    lock.unlock();
    // The reader marks the client gone as its last act, so it is ending: join
    // it here, since the process ends with _exit and the destructor never runs.
    if (left && reader_.joinable()) {
        reader_.join();
    }
    return left;
}

} // namespace kw::demo

#include "link/outbox.hpp"

#include "link/protocol.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

namespace kw::link {
namespace {

using namespace std::chrono_literals;

// What went to a connection before the outbox had it: the identification.
constexpr std::uint64_t sentBefore = identificationLine.size();

// A connection that keeps what it was sent, one element per send.
class FakeConnection final : public platform::ByteSink {
public:
    Status send(std::string_view bytes) override {
        std::lock_guard lock(mutex);
        if (failing) {
            return fail("send: Broken pipe");
        }
        sends.emplace_back(bytes);
        return {};
    }

    std::string all() {
        std::lock_guard lock(mutex);
        std::string bytes;
        for (const auto& send : sends) {
            bytes += send;
        }
        return bytes;
    }

    // The connection breaks: what it took so far, counted as the outbox
    // counts, is what the server's system acknowledged; it takes nothing more.
    std::uint64_t breakOff() {
        std::lock_guard lock(mutex);
        failing = true;
        std::uint64_t taken = sentBefore;
        for (const auto& send : sends) {
            taken += send.size();
        }
        return taken;
    }

    std::mutex mutex;
    std::vector<std::string> sends;
    bool failing = false;
};

std::string record(std::string_view text) {
    return textRecord(text);
}

// The lost connection, as the driver tells it.
Outbox::Loss loss(Result<std::uint64_t> acknowledged, ErrorKind ending = ErrorKind::endOfStream,
                  Outbox::Clock::time_point lastReceived = {}) {
    Outbox::Loss loss;
    loss.ending = ending;
    loss.lastReceived = lastReceived;
    loss.acknowledged = std::move(acknowledged);
    return loss;
}

const std::unexpected<Error> notKnown = fail("not known here");

class OutboxTest : public testing::Test {
protected:
    explicit OutboxTest(Outbox::Limits limits = {})
        : outbox([this](const std::string& text) { notices.push_back(text); }, limits,
                 [this] { return now; }) {}

    std::shared_ptr<FakeConnection> join() {
        auto connection = std::make_shared<FakeConnection>();
        outbox.attach(connection, sentBefore);
        return connection;
    }

    // The server closed the connection, its system having acknowledged
    // `acknowledged` bytes of it.
    void lose(Result<std::uint64_t> acknowledged) { outbox.detach(loss(std::move(acknowledged))); }

    void type(std::string_view text) { ASSERT_TRUE(outbox.send(record(text)).has_value()); }

    Outbox::Clock::time_point now{};
    std::vector<std::string> notices;
    Outbox outbox;
};

TEST_F(OutboxTest, WhileJoinedEachSendGoesOutAsItCame) {
    auto connection = join();
    type("hello");
    // A long line comes in pieces: its type line, its text, its line end.
    ASSERT_TRUE(outbox.send("6\r\n").has_value());
    ASSERT_TRUE(outbox.send(std::string(100, 'a')).has_value());
    ASSERT_TRUE(outbox.send("\r\n").has_value());
    EXPECT_EQ(connection->sends,
              (std::vector<std::string>{record("hello"), "6\r\n", std::string(100, 'a'), "\r\n"}));
    EXPECT_TRUE(notices.empty());
}

TEST_F(OutboxTest, WhatIsTypedWhileAwayIsHeldAndGoesFirstAfterTheRejoin) {
    auto first = join();
    type("before");
    lose(first->breakOff());
    type("while away");
    type("and more");
    EXPECT_EQ(outbox.heldCount(), 2u);
    auto second = join();
    type("after");
    EXPECT_EQ(first->all(), record("before"));
    EXPECT_EQ(second->sends, (std::vector<std::string>{record("while away"), record("and more"),
                                                       record("after")}));
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "Held until the client has rejoined: \"while away\"",
                           "Held until the client has rejoined: \"and more\"",
                           "Sent 2 lines held while away.",
                       }));
    EXPECT_EQ(outbox.heldCount(), 0u);
}

// What the lost server's system never acknowledged is sent again, ahead of
// what was typed while away.
struct Loss {
    const char* name;
    std::uint64_t acknowledged; // bytes, counted from the identification's first
    std::vector<std::string> sentAgain;
};

void PrintTo(const Loss& loss, std::ostream* out) {
    *out << loss.name;
}

class OutboxLoss : public OutboxTest, public testing::WithParamInterface<Loss> {};

TEST_P(OutboxLoss, SendsAgainWhatWasNotAcknowledged) {
    auto first = join();
    type("one");   // ends at 13 + 8
    type("two");   // 29
    type("three"); // 39
    lose(GetParam().acknowledged);
    type("away");
    auto second = join();
    std::string expected;
    for (const auto& text : GetParam().sentAgain) {
        expected += record(text);
    }
    EXPECT_EQ(second->all(), expected + record("away"));
}

INSTANTIATE_TEST_SUITE_P(
    Losses, OutboxLoss,
    testing::Values(Loss{"everythingAcknowledged", 39, {}}, Loss{"lastRecord", 29, {"three"}},
                    // A record is sent again whole when any of it is missing.
                    Loss{"partOfTheLast", 38, {"three"}},
                    Loss{"intoTheSecond", 28, {"two", "three"}},
                    Loss{"allOfThem", 13, {"one", "two", "three"}},
                    // The identification line too: nothing of ours arrived.
                    Loss{"notEvenTheIdentification", 0, {"one", "two", "three"}}),
    [](const testing::TestParamInfo<Loss>& info) { return std::string(info.param.name); });

// Records no longer kept are named when the lost server may not have read
// them, whether its system did not acknowledge them or it ended the
// connection other than by closing it.
struct Forgotten {
    const char* name;
    std::uint64_t acknowledged;
    ErrorKind ending;
    std::string sentAgain;
    std::vector<std::string> notices;
};

void PrintTo(const Forgotten& value, std::ostream* out) {
    *out << value.name;
}

class OutboxForgotten : public testing::TestWithParam<Forgotten> {};

TEST_P(OutboxForgotten, AreNamedWhenPerhapsUnread) {
    std::vector<std::string> notices;
    Outbox::Limits limits;
    limits.keptBytes = 8;
    Outbox small([&](const std::string& text) { notices.push_back(text); }, limits);
    auto first = std::make_shared<FakeConnection>();
    small.attach(first, sentBefore);
    for (const char* text : {"aaaa", "bbbb", "cccc"}) {
        ASSERT_TRUE(small.send(record(text)).has_value());
    }
    // The server has sent nothing since the welcome line.
    small.detach(loss(GetParam().acknowledged, GetParam().ending));
    auto second = std::make_shared<FakeConnection>();
    small.attach(second, sentBefore);
    EXPECT_EQ(second->all(), GetParam().sentAgain);
    std::vector<std::string> expected = GetParam().notices;
    if (!GetParam().sentAgain.empty()) {
        expected.emplace_back("Sent 2 lines held while away.");
    }
    EXPECT_EQ(notices, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutboxForgotten,
    testing::Values(
        Forgotten{"notAcknowledged",
                  sentBefore,
                  ErrorKind::endOfStream,
                  record("bbbb") + record("cccc"),
                  {"Earlier lines, no longer kept, may not have been read by the lost server; "
                   "type them again if they mattered",
                   "Not acknowledged by the lost server, held until the client has rejoined: "
                   "\"bbbb\"",
                   "Not acknowledged by the lost server, held until the client has rejoined: "
                   "\"cccc\""}},
        Forgotten{"acknowledgedAndReset",
                  sentBefore + 27,
                  ErrorKind::system,
                  "",
                  {"Earlier lines, no longer kept, may not have been read by the lost server; "
                   "type them again if they mattered",
                   "May not have been read by the lost server; type it again if it mattered: "
                   "\"bbbb\"",
                   "May not have been read by the lost server; type it again if it mattered: "
                   "\"cccc\""}},
        Forgotten{"acknowledgedAndClosed", sentBefore + 27, ErrorKind::endOfStream, "", {}}),
    [](const testing::TestParamInfo<Forgotten>& info) { return std::string(info.param.name); });

// A server program that hangs leaves unread what its system acknowledged; it
// sends nothing meanwhile. Unless the server closed the connection (it had
// read everything then), what was sent after the server last sent something
// is named, however long the hang, and so is what was sent shortly before
// the loss. Where acknowledgements are not known the same rule names them,
// whatever the ending. A record named is not sent again: the server may have
// read it.
struct Hang {
    const char* name;
    ErrorKind ending;
    bool acknowledgementsKnown;
    std::chrono::seconds lossAt;
    std::vector<std::string> named;
};

void PrintTo(const Hang& value, std::ostream* out) {
    *out << value.name;
}

class OutboxHang : public OutboxTest, public testing::WithParamInterface<Hang> {};

TEST_P(OutboxHang, NamesWhatTheServerMayNotHaveRead) {
    const Hang& c = GetParam();
    auto first = join();
    now += 2s;
    type("read before");
    now += 3s;
    const Outbox::Clock::time_point lastReceived = now;
    now += 3s;
    type("typed during the hang");
    now = Outbox::Clock::time_point{} + c.lossAt;
    const std::uint64_t acknowledged = first->breakOff();
    outbox.detach(loss(c.acknowledgementsKnown ? Result<std::uint64_t>(acknowledged) : notKnown,
                       c.ending, lastReceived));
    auto second = join();
    EXPECT_EQ(second->all(), "") << "a record the server may have read was sent again";
    std::vector<std::string> expected;
    for (const std::string& text : c.named) {
        expected.push_back(
            "May not have been read by the lost server; type it again if it mattered: \"" + text +
            "\"");
    }
    EXPECT_EQ(notices, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, OutboxHang,
    testing::Values(
        Hang{"closedAfterAMinute", ErrorKind::endOfStream, true, 68s, {}},
        Hang{"resetAfterAMinute", ErrorKind::system, true, 68s, {"typed during the hang"}},
        Hang{"resetSoonAfter",
             ErrorKind::system,
             true,
             16s,
             {"read before", "typed during the hang"}},
        Hang{"closedAfterAMinuteNotKnowingAcknowledgements",
             ErrorKind::endOfStream,
             false,
             68s,
             {"typed during the hang"}},
        Hang{"resetSoonAfterNotKnowingAcknowledgements",
             ErrorKind::system,
             false,
             16s,
             {"read before", "typed during the hang"}}),
    [](const testing::TestParamInfo<Hang>& info) { return std::string(info.param.name); });

// Where the system cannot say what arrived, only a record whose send failed
// is sent again; the others are named by the same rule.
TEST_F(OutboxTest, WithoutAcknowledgementsTheLatestRecordsAreNamed) {
    auto first = join();
    type("long ago");
    now += 10s;
    const Outbox::Clock::time_point lastReceived = now;
    now += 20s;
    type("just now");
    first->failing = true;
    type("failed");
    type("after the failure");
    outbox.detach(loss(notKnown, ErrorKind::endOfStream, lastReceived));
    auto second = join();
    EXPECT_EQ(second->all(), record("failed") + record("after the failure"));
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "Held until the client has rejoined: \"after the failure\"",
                           "May not have been read by the lost server; type it again if it "
                           "mattered: \"just now\"",
                           "Not sent to the lost server, held until the client has rejoined: "
                           "\"failed\"",
                           "Sent 2 lines held while away.",
                       }));
}

// A send under way when the connection is lost: its bytes are with the
// system, the send has not returned, and the server's system has
// acknowledged some of what came before. Only what it did not acknowledge
// goes to the next server, each record once.
class StallingConnection final : public platform::ByteSink {
public:
    // Takes the bytes, and on the send numbered `stallOn` stays inside until
    // released.
    Status send(std::string_view bytes) override {
        std::unique_lock lock(mutex_);
        taken_ += bytes;
        if (++sends_ == stallOn) {
            stalled_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
        return {};
    }

    void awaitStall() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stalled_; });
    }

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    int stallOn = 0;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string taken_;
    int sends_ = 0;
    bool stalled_ = false;
    bool released_ = false;
};

struct InFlight {
    const char* name;
    std::uint64_t acknowledged;
    std::vector<std::string> sentAgain;
};

void PrintTo(const InFlight& value, std::ostream* out) {
    *out << value.name;
}

class OutboxInFlight : public OutboxTest, public testing::WithParamInterface<InFlight> {};

TEST_P(OutboxInFlight, SendsAgainOnlyWhatWasNotAcknowledged) {
    auto first = std::make_shared<StallingConnection>();
    first->stallOn = 2;
    outbox.attach(first, sentBefore);
    type("one");                                                     // ends at 13 + 8
    std::thread relay([this] { (void)outbox.send(record("two")); }); // 29
    first->awaitStall();
    outbox.detach(loss(GetParam().acknowledged));
    first->release();
    relay.join();
    auto second = join();
    type("after");
    std::string expected;
    for (const auto& text : GetParam().sentAgain) {
        expected += record(text);
    }
    EXPECT_EQ(second->all(), expected + record("after"));
}

INSTANTIATE_TEST_SUITE_P(Acknowledged, OutboxInFlight,
                         testing::Values(InFlight{"theFirst", 21, {"two"}},
                                         InFlight{"both", 29, {}},
                                         InFlight{"neither", 13, {"one", "two"}}),
                         [](const testing::TestParamInfo<InFlight>& info) {
                             return std::string(info.param.name);
                         });

struct HoldCase {
    const char* name;
    std::size_t heldRecords;
    std::size_t heldBytes;
    std::vector<std::string> typed;
    std::vector<std::string> sentAfter;
    std::string lastNotice;
};

void PrintTo(const HoldCase& value, std::ostream* out) {
    *out << value.name;
}

class OutboxHolding : public testing::TestWithParam<HoldCase> {};

TEST_P(OutboxHolding, KeepsWithinItsLimitsAndSaysWhatItDrops) {
    const HoldCase& c = GetParam();
    std::vector<std::string> notices;
    Outbox::Limits limits;
    limits.heldRecords = c.heldRecords;
    limits.heldBytes = c.heldBytes;
    Outbox outbox([&](const std::string& text) { notices.push_back(text); }, limits);
    for (const std::string& text : c.typed) {
        ASSERT_TRUE(outbox.send(record(text)).has_value());
    }
    auto connection = std::make_shared<FakeConnection>();
    outbox.attach(connection, sentBefore);
    std::string expected;
    for (const auto& text : c.sentAfter) {
        expected += record(text);
    }
    EXPECT_EQ(connection->all(), expected);
    ASSERT_GE(notices.size(), c.typed.size());
    EXPECT_EQ(notices[c.typed.size() - 1], c.lastNotice);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, OutboxHolding,
    testing::Values(HoldCase{"withinLimits",
                             3,
                             100,
                             {"a", "b"},
                             {"a", "b"},
                             "Held until the client has rejoined: \"b\""},
                    HoldCase{"tooManyRecords",
                             2,
                             100,
                             {"a", "b", "c"},
                             {"a", "b"},
                             "Not sent, too much is held already; type it again after the "
                             "rejoin: \"c\""},
                    HoldCase{"tooManyBytes",
                             8,
                             8,
                             {"12345", "6789"},
                             {"12345"},
                             "Not sent, too much is held already; type it again after the "
                             "rejoin: \"6789\""},
                    HoldCase{"oneLineTooLong",
                             8,
                             100,
                             {std::string(20000, 'x')},
                             {},
                             "Not sent, too long to hold; type it again after the rejoin: a "
                             "line of 20000 bytes"},
                    HoldCase{"longLineShownShort",
                             8,
                             100,
                             {std::string(70, 'y')},
                             {std::string(70, 'y')},
                             "Held until the client has rejoined: \"" + std::string(60, 'y') +
                                 "\"... (70 bytes)"}),
    [](const testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

TEST_F(OutboxTest, ARecordCutByTheLossGoesWholeToTheNextServer) {
    auto first = join();
    ASSERT_TRUE(outbox.send("6\r\n").has_value());
    ASSERT_TRUE(outbox.send("begun before").has_value());
    lose(first->breakOff());
    ASSERT_TRUE(outbox.send(" and ended after").has_value());
    ASSERT_TRUE(outbox.send("\r\n").has_value());
    auto second = join();
    EXPECT_EQ(first->all(), "6\r\nbegun before");
    EXPECT_EQ(second->all(), record("begun before and ended after"));
}

TEST_F(OutboxTest, ARecordBegunWhileAwayAndEndedAfterTheRejoinGoesOutInItsPlace) {
    auto first = join();
    lose(first->breakOff());
    ASSERT_TRUE(outbox.send("6\r\nbegun away").has_value());
    auto second = join();
    ASSERT_TRUE(outbox.send(", ended joined\r\n").has_value());
    type("next");
    EXPECT_EQ(second->all(), record("begun away, ended joined") + record("next"));
    EXPECT_TRUE(notices.empty()) << notices.front();
}

TEST_F(OutboxTest, AFailedSendHoldsWhatFollowsUntilTheNextRejoin) {
    auto first = join();
    first->failing = true;
    type("failed");
    type("held");
    lose(sentBefore); // nothing of "failed" was acknowledged: it was never handed over
    auto second = join();
    EXPECT_EQ(second->all(), record("failed") + record("held"));
}

TEST_F(OutboxTest, AFailedFlushKeepsTheRestHeldInOrder) {
    lose(notKnown); // before any connection
    type("a");
    type("b");
    auto failing = std::make_shared<FakeConnection>();
    failing->failing = true;
    outbox.attach(failing, sentBefore);
    type("c");
    EXPECT_EQ(outbox.heldCount(), 3u);
    lose(sentBefore);
    auto second = join();
    EXPECT_EQ(second->all(), record("a") + record("b") + record("c"));
}

// The relay sends while the connection is lost and found again many times;
// each lost server got exactly what its system acknowledged. Every record
// arrives once, and none overtakes an earlier one.
TEST(OutboxRace, EveryRecordArrivesOnceInOrder) {
    Outbox::Limits limits;
    limits.heldRecords = 100000;
    limits.heldBytes = 1 << 20;
    Outbox outbox([](const std::string&) {}, limits);
    std::vector<std::shared_ptr<FakeConnection>> connections;
    connections.push_back(std::make_shared<FakeConnection>());
    outbox.attach(connections.back(), sentBefore);
    constexpr int recordCount = 20000;
    std::atomic<bool> done{false};
    std::thread relay([&] {
        for (int i = 0; i < recordCount; ++i) {
            (void)outbox.send(record(std::to_string(i)));
        }
        done = true;
    });
    while (!done) {
        // Ended as it would be: reset, by a server that had read all its
        // system acknowledged.
        outbox.detach(
            loss(connections.back()->breakOff(), ErrorKind::system, Outbox::Clock::now()));
        std::this_thread::sleep_for(50us);
        connections.push_back(std::make_shared<FakeConnection>());
        outbox.attach(connections.back(), sentBefore);
    }
    relay.join();
    std::string all;
    for (const auto& connection : connections) {
        all += connection->all();
    }
    int expected = 0;
    std::size_t at = 0;
    while (at < all.size()) {
        ASSERT_EQ(all.compare(at, 3, "6\r\n"), 0) << "at byte " << at;
        const auto end = all.find("\r\n", at + 3);
        ASSERT_NE(end, std::string::npos);
        const int number = std::stoi(all.substr(at + 3, end - at - 3));
        ASSERT_EQ(number, expected) << "record " << number << " where " << expected << " was due";
        ++expected;
        at = end + 2;
    }
    EXPECT_EQ(expected, recordCount);
}

} // namespace
} // namespace kw::link

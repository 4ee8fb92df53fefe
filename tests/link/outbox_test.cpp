#include "link/outbox.hpp"

#include "link/protocol.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kw::link {
namespace {

using namespace std::chrono_literals;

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

    std::mutex mutex;
    std::vector<std::string> sends;
    bool failing = false;
};

std::string record(std::string_view text) {
    return textRecord(text);
}

class OutboxTest : public testing::Test {
protected:
    explicit OutboxTest(Outbox::Limits limits = {})
        : outbox([this](const std::string& text) { notices.push_back(text); }, limits,
                 [this] { return now; }) {}

    std::shared_ptr<FakeConnection> join() {
        auto connection = std::make_shared<FakeConnection>();
        outbox.attach(connection);
        return connection;
    }

    void lose(Result<std::size_t> unacknowledged) {
        outbox.detach([&] { return unacknowledged; });
    }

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
    lose(0);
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
    std::size_t unacknowledged; // bytes, counted back from the last one given
    std::vector<std::string> sentAgain;
};

void PrintTo(const Loss& loss, std::ostream* out) {
    *out << loss.name;
}

class OutboxLoss : public OutboxTest, public testing::WithParamInterface<Loss> {};

TEST_P(OutboxLoss, SendsAgainWhatWasNotAcknowledged) {
    auto first = join();
    type("one");
    type("two");
    type("three");
    lose(GetParam().unacknowledged);
    type("away");
    auto second = join();
    std::string expected;
    for (const auto& text : GetParam().sentAgain) {
        expected += record(text);
    }
    EXPECT_EQ(second->all(), expected + record("away"));
}

INSTANTIATE_TEST_SUITE_P(Losses, OutboxLoss,
                         testing::Values(Loss{"everythingAcknowledged", 0, {}},
                                         Loss{"lastRecord", 10, {"three"}},
                                         // A record is sent again whole when any of it is missing.
                                         Loss{"partOfTheLast", 1, {"three"}},
                                         Loss{"intoTheSecond", 11, {"two", "three"}},
                                         Loss{"allOfThem", 26, {"one", "two", "three"}},
                                         // The identification line too: nothing of ours arrived.
                                         Loss{"moreThanWasGiven", 39, {"one", "two", "three"}}),
                         [](const testing::TestParamInfo<Loss>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(OutboxTest, RecordsNoLongerKeptAreNamedAsPerhapsLost) {
    Outbox::Limits limits;
    limits.keptBytes = 8;
    Outbox small([this](const std::string& text) { notices.push_back(text); }, limits);
    auto first = std::make_shared<FakeConnection>();
    small.attach(first);
    for (const char* text : {"aaaa", "bbbb", "cccc"}) {
        ASSERT_TRUE(small.send(record(text)).has_value());
    }
    small.detach([] { return Result<std::size_t>(27); });
    auto second = std::make_shared<FakeConnection>();
    small.attach(second);
    EXPECT_EQ(second->all(), record("bbbb") + record("cccc"));
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front(),
              "Earlier lines may not have reached the lost server either; they are no longer kept");
}

// Where the system cannot say what arrived, the latest records are named, and
// only one whose send failed is sent again.
TEST_F(OutboxTest, WithoutAcknowledgementsTheLatestRecordsAreNamed) {
    auto first = join();
    type("long ago");
    now += 30s;
    type("just now");
    first->failing = true;
    type("failed");
    type("after the failure");
    lose(fail("not known here"));
    auto second = join();
    EXPECT_EQ(second->all(), record("failed") + record("after the failure"));
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "Held until the client has rejoined: \"after the failure\"",
                           "May not have reached the lost server: \"just now\"",
                           "Not sent to the lost server, held until the client has rejoined: "
                           "\"failed\"",
                           "Sent 2 lines held while away.",
                       }));
}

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
    outbox.attach(connection);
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
                             "Not sent, too much is held already: \"c\""},
                    HoldCase{"tooManyBytes",
                             8,
                             8,
                             {"12345", "6789"},
                             {"12345"},
                             "Not sent, too much is held already: \"6789\""},
                    HoldCase{"oneLineTooLong",
                             8,
                             100,
                             {std::string(20000, 'x')},
                             {},
                             "Not sent, too long to hold: a line of 20000 bytes"},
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
    lose(0);
    ASSERT_TRUE(outbox.send(" and ended after").has_value());
    ASSERT_TRUE(outbox.send("\r\n").has_value());
    auto second = join();
    EXPECT_EQ(first->all(), "6\r\nbegun before");
    EXPECT_EQ(second->all(), record("begun before and ended after"));
}

TEST_F(OutboxTest, ARecordBegunWhileAwayAndEndedAfterTheRejoinGoesOutInItsPlace) {
    auto first = join();
    lose(0);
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
    lose(0); // nothing of "failed" was acknowledged: it was never handed over
    auto second = join();
    EXPECT_EQ(second->all(), record("failed") + record("held"));
}

TEST_F(OutboxTest, AFailedFlushKeepsTheRestHeldInOrder) {
    lose(0);
    type("a");
    type("b");
    auto failing = std::make_shared<FakeConnection>();
    failing->failing = true;
    outbox.attach(failing);
    type("c");
    EXPECT_EQ(outbox.heldCount(), 3u);
    lose(0);
    auto second = join();
    EXPECT_EQ(second->all(), record("a") + record("b") + record("c"));
}

// The relay sends while the connection is lost and found again many times:
// every record arrives, none overtakes an earlier one, and one is sent twice
// only when it was under way at the loss.
TEST(OutboxRace, EveryRecordArrivesInOrder) {
    Outbox::Limits limits;
    limits.heldRecords = 100000;
    limits.heldBytes = 1 << 20;
    Outbox outbox([](const std::string&) {}, limits);
    std::vector<std::shared_ptr<FakeConnection>> connections;
    connections.push_back(std::make_shared<FakeConnection>());
    outbox.attach(connections.back());
    constexpr int recordCount = 20000;
    std::atomic<bool> done{false};
    std::thread relay([&] {
        for (int i = 0; i < recordCount; ++i) {
            (void)outbox.send(record(std::to_string(i)));
        }
        done = true;
    });
    while (!done) {
        outbox.detach([] { return Result<std::size_t>(0); });
        std::this_thread::sleep_for(50us);
        connections.push_back(std::make_shared<FakeConnection>());
        outbox.attach(connections.back());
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
        ASSERT_TRUE(number == expected || number == expected - 1)
            << "record " << number << " where " << expected << " was due";
        if (number == expected) {
            ++expected;
        }
        at = end + 2;
    }
    EXPECT_EQ(expected, recordCount);
}

} // namespace
} // namespace kw::link

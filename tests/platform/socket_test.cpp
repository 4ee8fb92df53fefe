// The socket contract, the same on every platform: the discovery socket owns
// its port and refuses an oversize datagram, the connection reports the end
// of the stream as "EOF", and close wakes a send that is blocked. Runs on
// Linux in the suite and on Windows under Wine.
#include "link/protocol.hpp"
#include "platform/net.hpp"
#include "raw_socket.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kw::platform {
namespace {

using namespace std::chrono_literals;
namespace raw = test::raw;

// ---- addresses as text ----------------------------------------------------------

struct AddressText {
    const char* name;
    Endpoint endpoint;
    std::string text;
};

void PrintTo(const AddressText& value, std::ostream* out) {
    *out << value.name;
}

Endpoint v6(std::array<std::uint8_t, 16> bytes, std::uint16_t port, std::uint32_t scope = 0) {
    Endpoint endpoint = Endpoint::ipv6(bytes, port);
    endpoint.scopeId = scope;
    return endpoint;
}

class EndpointText : public testing::TestWithParam<AddressText> {};

TEST_P(EndpointText, IsTheUsualShortForm) {
    EXPECT_EQ(GetParam().endpoint.text(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointText,
    testing::Values(
        AddressText{"ipv4", Endpoint::ipv4(0xC0A80114, 187), "192.168.1.20:187"},
        AddressText{"ipv4Extremes", Endpoint::ipv4(0xFF000001, 65535), "255.0.0.1:65535"},
        AddressText{"loopback6", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 187),
                    "[::1]:187"},
        AddressText{"unspecified6", v6({}, 1), "[::]:1"},
        AddressText{"zerosInTheMiddle",
                    v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 4187),
                    "[2001:db8::1]:4187"},
        // One zero group stays a 0; the longer of two runs is the one shortened.
        AddressText{"singleZeroGroupKept",
                    v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 80),
                    "[2001:db8:0:1::1]:80"},
        AddressText{"longerRunWins", v6({0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 80),
                    "[2001:0:0:1::1]:80"},
        AddressText{"firstOfEqualRuns",
                    v6({0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1}, 80),
                    "[2001::1:0:0:1:1]:80"},
        AddressText{
            "lowerCaseWithoutLeadingZeros",
            v6({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x0A, 0xBC, 0x00, 0x0D, 0xEF, 0x00, 0x10, 0x00}, 187,
               3),
            "[fe80::abc:d:ef00:1000%3]:187"}),
    [](const testing::TestParamInfo<AddressText>& info) { return std::string(info.param.name); });

// ---- sockets ------------------------------------------------------------------------

class Sockets : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(initNetwork().has_value()); }

    // A listening server and the client connected to it, with the server's end.
    struct Pair {
        std::unique_ptr<TcpConnection> client;
        raw::Socket server = raw::none;
    };

    static Pair connectPair() {
        const raw::Socket listener = raw::bound(raw::Kind::stream, 0);
        EXPECT_TRUE(raw::listen(listener));
        auto connected = TcpConnection::connect(Endpoint::ipv4(0x7F000001, raw::portOf(listener)));
        EXPECT_TRUE(connected.has_value()) << connected.error().message;
        Pair pair{std::move(*connected), raw::accept(listener)};
        raw::close(listener);
        return pair;
    }

    static constexpr std::uint16_t finderTestPort = 47321;
};

TEST_F(Sockets, DiscoverySocketOwnsItsPort) {
    auto first = UdpSocket::bindAny(finderTestPort);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // Neither a second bind nor one that asks for address reuse shares it.
    auto second = UdpSocket::bindAny(finderTestPort);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message.rfind("bind 0.0.0.0:47321: ", 0), 0u)
        << second.error().message;
    EXPECT_TRUE(second.error().is(ErrorKind::system));
    EXPECT_TRUE(isAddressInUse(second.error())) << second.error().message;
    const raw::Socket intruder = raw::bound(raw::Kind::datagram, finderTestPort, /*reuse=*/true);
    EXPECT_EQ(intruder, raw::none);
    if (intruder != raw::none) {
        raw::close(intruder);
    }
    first->close();
    first->close(); // a second close changes nothing
    EXPECT_FALSE(first->isOpen());
    auto again = UdpSocket::bindAny(finderTestPort);
    EXPECT_TRUE(again.has_value()) << "the port stayed taken after close";
}

TEST_F(Sockets, OversizedDatagramIsAnErrorAndTheNextOneStillArrives) {
    auto socket = UdpSocket::bindAny(finderTestPort);
    ASSERT_TRUE(socket.has_value()) << socket.error().message;
    const raw::Socket sender = raw::bound(raw::Kind::datagram, 0);
    ASSERT_TRUE(raw::sendDatagram(sender, finderTestPort, std::string(1025, 'Q')));
    ASSERT_TRUE(raw::sendDatagram(sender, finderTestPort, link::broadcastHeader));

    std::array<char, link::datagramBufferSize> buffer{};
    auto big = socket->receiveFrom(buffer);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().message, "receive: datagram larger than the 1024-byte receive buffer");
    auto next = socket->receiveFrom(buffer);
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_EQ(std::string_view(buffer.data(), next->size), link::broadcastHeader);
    EXPECT_EQ(next->sender, Endpoint::ipv4(0x7F000001, raw::portOf(sender)));
    EXPECT_EQ(next->sender.text(), "127.0.0.1:" + std::to_string(raw::portOf(sender)));
    raw::close(sender);
}

TEST_F(Sockets, ConnectionCarriesBytesBothWaysAndEndsWithEof) {
    Pair pair = connectPair();
    ASSERT_TRUE(pair.client->send("Knockwright\r\n").has_value());
    EXPECT_EQ(raw::receive(pair.server), "Knockwright\r\n");
    ASSERT_EQ(raw::send(pair.server, "6\r\n"), 3);
    raw::shutdownSend(pair.server);

    std::array<char, 16> in{};
    auto first = pair.client->receive(in);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(std::string_view(in.data(), *first), "6\r\n");
    auto end = pair.client->receive(in);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().message, "EOF");
    EXPECT_TRUE(end.error().is(ErrorKind::endOfStream));
    raw::close(pair.server);
}

// A receive made long after the bytes came names when they came, where the
// system stamps them (Linux); elsewhere the moment it returned.
TEST_F(Sockets, AReceiveNamesWhenItsBytesCame) {
    Pair pair = connectPair();
    const auto beforeSend = std::chrono::steady_clock::now();
    ASSERT_GT(raw::send(pair.server, "5\r\n120\r\n"), 0);
    std::this_thread::sleep_for(300ms);
    const auto beforeReceive = std::chrono::steady_clock::now();
    std::array<char, 64> in{};
    ASSERT_TRUE(pair.client->receive(in).has_value());
    const auto came = pair.client->arrivedAt();
    ASSERT_TRUE(came.has_value());
    EXPECT_GE(*came, beforeSend);
#ifdef _WIN32
    EXPECT_GE(*came, beforeReceive);
#else
    EXPECT_LT(*came, beforeReceive);
#endif
    raw::close(pair.server);
}

TEST_F(Sockets, RefusedConnectionIsReportedInWords) {
    const raw::Socket placeholder = raw::bound(raw::Kind::stream, 0); // bound, not listening
    const std::uint16_t port = raw::portOf(placeholder);
    auto connected = TcpConnection::connect(Endpoint::ipv4(0x7F000001, port));
    raw::close(placeholder);
    ASSERT_FALSE(connected.has_value());
    EXPECT_TRUE(connected.error().is(ErrorKind::system));
    const std::string& message = connected.error().message;
    const std::string prefix = "connect 127.0.0.1:" + std::to_string(port) + ": ";
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    const std::string text = message.substr(prefix.size());
    EXPECT_GT(text.size(), 3u) << message;
    EXPECT_EQ(text.find("error "), std::string::npos) << "no system text: " << message;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << message;
    EXPECT_NE(text.back(), '.') << message;
    EXPECT_NE(text.back(), ' ') << message;
}

TEST_F(Sockets, CloseWakesABlockedSendAndTwiceIsHarmless) {
    Pair pair = connectPair(); // the server never reads
    std::atomic<int> entered{0};
    std::atomic<int> returned{0};
    auto sending = std::async(std::launch::async, [&] {
        const std::string chunk(1 << 20, 'x');
        for (;;) {
            ++entered;
            auto sent = pair.client->send(chunk);
            ++returned;
            if (!sent) {
                return sent.error().message;
            }
        }
    });
    // Once the buffers are full a send stays inside: the same one seen there
    // on three looks 50 ms apart.
    int inside = -1;
    int looks = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (looks < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        const int now = returned.load() < entered.load() ? entered.load() : -1;
        looks = now >= 0 && now == inside ? looks + 1 : 0;
        inside = now;
    }
    ASSERT_EQ(looks, 3) << "no send ever blocked";
    auto closing = std::async(std::launch::async, [&] { pair.client->close(); });
    const bool closed = closing.wait_for(20s) == std::future_status::ready;
    const bool woken = sending.wait_for(closed ? 20s : 0s) == std::future_status::ready;
    raw::close(pair.server); // frees a send that close failed to wake
    ASSERT_TRUE(closed) << "close waited for a send that stayed blocked";
    ASSERT_TRUE(woken) << "close left the send blocked";
    EXPECT_FALSE(sending.get().empty());
    pair.client->close();
    std::array<char, 4> in{};
    auto received = pair.client->receive(in);
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(received.error().message, "receive on a closed connection");
    auto sent = pair.client->send("x");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message, "send on a closed connection");
}

TEST_F(Sockets, ConnectWithALimitConnectsOrIsRefusedAsWithout) {
    const raw::Socket listener = raw::bound(raw::Kind::stream, 0);
    ASSERT_TRUE(raw::listen(listener));
    const std::uint16_t port = raw::portOf(listener);
    auto connected = TcpConnection::connect(Endpoint::ipv4(0x7F000001, port), 5s);
    ASSERT_TRUE(connected.has_value()) << connected.error().message;
    const raw::Socket server = raw::accept(listener);
    ASSERT_TRUE((*connected)->send("blocking again").has_value());
    EXPECT_EQ(raw::receive(server), "blocking again");
    raw::close(server);
    raw::close(listener);

    const raw::Socket placeholder = raw::bound(raw::Kind::stream, 0);
    const std::uint16_t closedPort = raw::portOf(placeholder);
    auto refused = TcpConnection::connect(Endpoint::ipv4(0x7F000001, closedPort), 5s);
    raw::close(placeholder);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is(ErrorKind::system)) << refused.error().message;
    const std::string prefix = "connect 127.0.0.1:" + std::to_string(closedPort) + ": ";
    EXPECT_EQ(refused.error().message.rfind(prefix, 0), 0u) << refused.error().message;
}

#ifndef _WIN32
// Linux drops a connection request that finds the listener's queue full, as
// a host that has gone drops every one; Windows refuses it instead.
TEST_F(Sockets, ConnectWithALimitGivesUpOnAServerThatDoesNotAnswer) {
    const raw::Socket listener = raw::bound(raw::Kind::stream, 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    const Endpoint endpoint = Endpoint::ipv4(0x7F000001, raw::portOf(listener));
    // Each try fills the queue a little more (nobody accepts) until one
    // finds it full.
    std::vector<std::unique_ptr<TcpConnection>> queued;
    Result<std::unique_ptr<TcpConnection>> unanswered;
    auto took = std::chrono::steady_clock::duration{};
    for (int i = 0; i < 4; ++i) {
        const auto before = std::chrono::steady_clock::now();
        unanswered = TcpConnection::connect(endpoint, 300ms);
        took = std::chrono::steady_clock::now() - before;
        if (!unanswered) {
            break;
        }
        queued.push_back(std::move(*unanswered));
    }
    raw::close(listener);
    ASSERT_FALSE(unanswered.has_value());
    EXPECT_TRUE(unanswered.error().is(ErrorKind::timedOut)) << unanswered.error().message;
    EXPECT_EQ(unanswered.error().message,
              "connect " + endpoint.text() + ": no answer within 300 ms");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);
}
#endif

TEST_F(Sockets, WaitReadableEndsWhenBytesOrTheEndComeOrTheTimeIsUp) {
    Pair pair = connectPair();
    const auto before = std::chrono::steady_clock::now();
    auto quiet = pair.client->waitReadable(200ms);
    ASSERT_TRUE(quiet.has_value()) << quiet.error().message;
    EXPECT_FALSE(*quiet);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms) << "returned before its time";

    ASSERT_EQ(raw::send(pair.server, "Welcome"), 7);
    auto bytes = pair.client->waitReadable(20s);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    EXPECT_TRUE(*bytes);
    std::array<char, 16> in{};
    ASSERT_TRUE(pair.client->receive(in).has_value());

    raw::shutdownSend(pair.server);
    auto end = pair.client->waitReadable(20s);
    ASSERT_TRUE(end.has_value()) << end.error().message;
    EXPECT_TRUE(*end) << "the end of the stream is something to receive";
    raw::close(pair.server);

    pair.client->close();
    EXPECT_FALSE(pair.client->waitReadable(0ms).has_value());
}

// What the far side's system acknowledged is what a lost server may have got;
// acknowledged is not read. Linux counts it exactly, from the connection's
// first byte (the opening is none of ours); Windows cannot, and says so. Both
// count what they have sent.
TEST_F(Sockets, AcknowledgedBytesAreWhatTheServersSystemTook) {
    Pair pair = connectPair(); // the server does not read yet
    EXPECT_EQ(pair.client->sentBytes(), 0u);
    ASSERT_TRUE(pair.client->send(link::identificationLine).has_value());
    const std::uint64_t identification = link::identificationLine.size();
    EXPECT_EQ(pair.client->sentBytes(), identification);
#ifdef _WIN32
    auto unknown = pair.client->acknowledgedBytes();
    raw::close(pair.server);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_FALSE(unknown.error().message.empty());
#else
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const auto acknowledged = [&] {
        auto count = pair.client->acknowledgedBytes();
        EXPECT_TRUE(count.has_value()) << count.error().message;
        return count.value_or(0);
    };
    // Waits, within the deadline, until the count reaches `wanted`.
    const auto awaitAcknowledged = [&](std::uint64_t wanted) {
        std::uint64_t count = acknowledged();
        while (count < wanted && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
            count = acknowledged();
        }
        return count;
    };
    // Acknowledged while still unread.
    EXPECT_EQ(awaitAcknowledged(identification), identification);
    EXPECT_EQ(raw::receive(pair.server), link::identificationLine);

    // More than the server's buffers take, so that some stays here; sent from
    // a thread, since the send blocks once both buffers are full.
    const std::string chunk(64 << 10, 'x');
    const std::uint64_t total = identification + 160 * chunk.size();
    std::thread sender([&] {
        for (int i = 0; i < 160; ++i) {
            if (!pair.client->send(chunk)) {
                return;
            }
        }
    });
    std::uint64_t notYet = 0;
    while (notYet < chunk.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        const std::uint64_t count = acknowledged();
        const std::uint64_t sent = pair.client->sentBytes();
        notYet = sent > count ? sent - count : 0;
    }
    EXPECT_GE(notYet, chunk.size()) << "bytes held back by a server that does not read";
    // Every byte the server has read is acknowledged (the acknowledgement may
    // still be on its way when the read returns), and never more than was
    // sent.
    std::uint64_t read = identification;
    while (read < total) {
        const std::string part = raw::receive(pair.server);
        if (part.empty()) {
            ADD_FAILURE() << "the stream ended after " << read << " bytes";
            break;
        }
        read += part.size();
        const std::uint64_t count = awaitAcknowledged(read);
        EXPECT_GE(count, read);
        EXPECT_LE(count, total);
        if (count < read || count > total) {
            break;
        }
    }
    if (read < total) {
        raw::close(pair.server); // the sender must not wait for good
    }
    sender.join();
    ASSERT_EQ(read, total);
    EXPECT_EQ(pair.client->sentBytes(), total);
    EXPECT_EQ(awaitAcknowledged(total), total);

    // Acknowledged and never read: the server closes with it unread, which
    // resets the connection rather than ending it, and the count outlives
    // the failure.
    ASSERT_TRUE(pair.client->send("unread").has_value());
    EXPECT_EQ(awaitAcknowledged(total + 6), total + 6);
    raw::close(pair.server);
    std::array<char, 16> in{};
    auto reset = pair.client->receive(in);
    ASSERT_FALSE(reset.has_value());
    EXPECT_TRUE(reset.error().is(ErrorKind::system)) << reset.error().message;
    (void)pair.client->send("after"); // refused, or taken and never acknowledged
    EXPECT_EQ(acknowledged(), total + 6);
    pair.client->close();
    EXPECT_FALSE(pair.client->acknowledgedBytes().has_value());
#endif
}

// ---- resolving a server given by hand ------------------------------------------

struct Lookup {
    const char* name;
    std::string host;
    std::vector<std::string> mustHold; // texts among the addresses found
    bool onlyThese;                    // and no others
};

void PrintTo(const Lookup& value, std::ostream* out) {
    *out << value.name;
}

class Resolving : public Sockets, public testing::WithParamInterface<Lookup> {};

TEST_P(Resolving, GivesTheAddressesWithThePort) {
    auto found = resolve(GetParam().host, 4187);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    std::vector<std::string> texts;
    for (const Endpoint& endpoint : *found) {
        texts.push_back(endpoint.text());
    }
    for (const std::string& wanted : GetParam().mustHold) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), wanted), texts.end())
            << wanted << " missing; found " << testing::PrintToString(texts);
    }
    if (GetParam().onlyThese) {
        EXPECT_EQ(texts, GetParam().mustHold);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, Resolving,
    testing::Values(Lookup{"ipv4", "127.0.0.1", {"127.0.0.1:4187"}, true},
                    Lookup{"ipv6", "::1", {"[::1]:4187"}, true},
                    Lookup{"ipv6Long", "2001:0DB8:0000::0001", {"[2001:db8::1]:4187"}, true},
                    Lookup{"name", "localhost", {"127.0.0.1:4187"}, false}),
    [](const testing::TestParamInfo<Lookup>& info) { return std::string(info.param.name); });

TEST_F(Sockets, NameThatDoesNotResolveIsReportedWithTheName) {
    auto found = resolve("no-such-host.invalid", 187);
    ASSERT_FALSE(found.has_value());
    const std::string& message = found.error().message;
    const std::string prefix = "resolve no-such-host.invalid: ";
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_GT(message.size(), prefix.size() + 3) << message;
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
}

TEST_F(Sockets, RefusalOverIpv6NamesTheBracketedAddress) {
    // Nothing listens on ::1 at a port just taken (and left unlistened) on IPv4.
    const raw::Socket placeholder = raw::bound(raw::Kind::stream, 0);
    const std::uint16_t port = raw::portOf(placeholder);
    auto target = resolve("::1", port);
    ASSERT_TRUE(target.has_value()) << target.error().message;
    auto connected = TcpConnection::connect(target->front());
    raw::close(placeholder);
    ASSERT_FALSE(connected.has_value());
    const std::string prefix = "connect [::1]:" + std::to_string(port) + ": ";
    EXPECT_EQ(connected.error().message.rfind(prefix, 0), 0u) << connected.error().message;
}

} // namespace
} // namespace kw::platform

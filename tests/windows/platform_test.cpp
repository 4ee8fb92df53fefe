// The Windows platform layer: console text conversions, standard streams on
// pipes, and Winsock behind the socket interface. Runs under Wine in CI.
#include "console/relay.hpp"
#include "link/protocol.hpp"
#include "platform/console.hpp"
#include "platform/net.hpp"
#include "platform/windows/console_text_windows.hpp"

// winsock2.h first: windows.h would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kw::platform {
namespace {

using namespace std::chrono_literals;
using windows::ConsoleInputDecoder;

// ---- console text -----------------------------------------------------------

struct ToUtf16 {
    const char* name;
    std::string bytes;
    std::wstring units;
};

void PrintTo(const ToUtf16& value, std::ostream* out) {
    *out << value.name;
}

class ConsoleOutputText : public testing::TestWithParam<ToUtf16> {};

TEST_P(ConsoleOutputText, BecomesUtf16WithEachBadByteReplaced) {
    EXPECT_EQ(windows::utf16FromUtf8(GetParam().bytes), GetParam().units);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleOutputText,
    testing::Values(ToUtf16{"ascii", "Bar 1\n", L"Bar 1\n"},
                    ToUtf16{"twoAndThreeBytes", "caf\xC3\xA9 \xE2\x82\xAC", L"caf\u00E9 \u20AC"},
                    ToUtf16{"fourBytesAsAPair", "\xF0\x9F\x8E\xB5", L"\xD83C\xDFB5"},
                    ToUtf16{"strayBytes",
                            "a\xFF"
                            "b\x80",
                            L"a\xFFFD"
                            L"b\xFFFD"},
                    ToUtf16{"cutAtTheEnd", "ok\xE2\x82", L"ok\xFFFD\xFFFD"},
                    ToUtf16{"overlong", "\xC0\xAF", L"\xFFFD\xFFFD"},
                    ToUtf16{"encodedSurrogate", "\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"}),
    [](const testing::TestParamInfo<ToUtf16>& info) { return std::string(info.param.name); });

TEST(ConsoleOutputPieces, NeverEndBetweenTheHalvesOfAPair) {
    const std::wstring text = L"ab\xD83C\xDFB5z";
    EXPECT_EQ(windows::pieceLength(text, 3), 2u); // the pair moves whole to the next piece
    EXPECT_EQ(windows::pieceLength(text, 4), 4u);
    EXPECT_EQ(windows::pieceLength(text, 10), text.size());
}

struct FromConsole {
    const char* name;
    std::vector<std::wstring> reads; // as ReadConsoleW returns them
    std::string bytes;
};

void PrintTo(const FromConsole& value, std::ostream* out) {
    *out << value.name;
}

class ConsoleInputText : public testing::TestWithParam<FromConsole> {};

TEST_P(ConsoleInputText, BecomesUtf8) {
    ConsoleInputDecoder decoder;
    std::string out;
    for (const auto& read : GetParam().reads) {
        decoder.decode(read, out);
    }
    decoder.finish(out);
    EXPECT_EQ(out, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleInputText,
    testing::Values(FromConsole{"accents", {L"\u00E9 \u00F1\r\n"}, "\xC3\xA9 \xC3\xB1\r\n"},
                    FromConsole{"pairInOneRead", {L"\xD83C\xDFB5"}, "\xF0\x9F\x8E\xB5"},
                    FromConsole{"pairAcrossReads", {L"x\xD83C", L"\xDFB5y"}, "x\xF0\x9F\x8E\xB5y"},
                    FromConsole{"loneHigh", {L"\xD83Cz"}, "\xEF\xBF\xBDz"},
                    FromConsole{"loneLow", {L"\xDFB5z"}, "\xEF\xBF\xBDz"},
                    FromConsole{"highAtTheEnd", {L"z\xD83C"}, "z\xEF\xBF\xBD"},
                    FromConsole{"endOfFileCharacterBreaksTheLine",
                                {L"ab\x1A"
                                 L"cd\r\n"},
                                "ab\ncd\r\n"}),
    [](const testing::TestParamInfo<FromConsole>& info) { return std::string(info.param.name); });

// The relay fed with decoded console lines: Ctrl+Z splits a line in two and a
// line holding only Ctrl+Z sends nothing.
class DecodedLines final : public ByteSource {
public:
    explicit DecodedLines(std::vector<std::wstring> reads) : reads_(std::move(reads)) {}
    Result<std::size_t> receive(std::span<char> buffer) override {
        if (next_ == reads_.size()) {
            return 0;
        }
        std::string out;
        decoder_.decode(reads_[next_++], out);
        std::copy(out.begin(), out.end(), buffer.begin());
        return out.size();
    }

private:
    std::vector<std::wstring> reads_;
    std::size_t next_ = 0;
    ConsoleInputDecoder decoder_;
};

class RecordingSink final : public ByteSink {
public:
    Status send(std::string_view bytes) override {
        sent.emplace_back(bytes);
        return {};
    }
    std::vector<std::string> sent;
};

TEST(ConsoleRelay, EndOfFileCharacterSplitsLinesAndIsNeverSent) {
    DecodedLines input({L"one\x1Atwo\r\n", L"\x1A\r\n",
                        L"\x1A"
                        L"three\x1A\r\n",
                        L"caf\u00E9\r\n"});
    RecordingSink sink;
    console::runRelay(input, sink);
    EXPECT_EQ(sink.sent, (std::vector<std::string>{link::textRecord("one"), link::textRecord("two"),
                                                   link::textRecord("three"),
                                                   link::textRecord("caf\xC3\xA9")}));
}

// ---- standard streams on pipes ------------------------------------------------

// Points one standard handle at a pipe for the test's duration.
class StdPipe {
public:
    explicit StdPipe(DWORD which) : which_(which), saved_(::GetStdHandle(which)) {
        EXPECT_TRUE(::CreatePipe(&read_, &write_, nullptr, 1 << 20));
        ::SetStdHandle(which_, which_ == STD_INPUT_HANDLE ? read_ : write_);
    }
    ~StdPipe() {
        ::SetStdHandle(which_, saved_);
        closeWriteEnd();
        ::CloseHandle(read_);
    }
    std::string readAll() {
        closeWriteEnd();
        std::string all;
        char buffer[4096];
        DWORD count = 0;
        while (::ReadFile(read_, buffer, sizeof buffer, &count, nullptr) && count > 0) {
            all.append(buffer, count);
        }
        return all;
    }
    void write(std::string_view bytes) {
        DWORD written = 0;
        ASSERT_TRUE(
            ::WriteFile(write_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    }
    void closeWriteEnd() {
        if (write_ != nullptr) {
            ::CloseHandle(write_);
            write_ = nullptr;
        }
    }

private:
    DWORD which_;
    HANDLE saved_;
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
};

TEST(StandardStreams, PipesCarryBytesUnchanged) {
    const std::string bytes = "\x1B[2J\xFF\xC3\xA9\x1A\r\n";
    {
        StdPipe out(STD_OUTPUT_HANDLE);
        EXPECT_FALSE(stdoutIsTerminal());
        ASSERT_TRUE(writeStdout(bytes).has_value());
        EXPECT_EQ(out.readAll(), bytes);
    }
    {
        StdPipe err(STD_ERROR_HANDLE);
        EXPECT_FALSE(stderrIsTerminal());
        ASSERT_TRUE(writeStderr(bytes).has_value());
        EXPECT_EQ(err.readAll(), bytes);
    }
    StdPipe in(STD_INPUT_HANDLE);
    in.write(bytes);
    in.closeWriteEnd();
    std::string got;
    std::array<char, 4> buffer{};
    for (;;) {
        auto count = readStdin(buffer);
        ASSERT_TRUE(count.has_value()) << count.error().message;
        if (*count == 0) {
            break; // the writer's end closed: the end of input
        }
        got.append(buffer.data(), *count);
    }
    EXPECT_EQ(got, bytes);
}

// ---- sockets ------------------------------------------------------------------

class Sockets : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(initNetwork().has_value()); }

    // A plain Winsock socket on 127.0.0.1, standing in for the server.
    static SOCKET rawSocket(int type, std::uint16_t port, bool reuse = false) {
        const SOCKET handle = ::socket(AF_INET, type, 0);
        EXPECT_NE(handle, INVALID_SOCKET);
        if (reuse) {
            const int on = 1;
            ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                         sizeof on);
        }
        sockaddr_in local = loopback(port);
        if (::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::closesocket(handle);
            return INVALID_SOCKET;
        }
        return handle;
    }

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    static std::uint16_t boundPort(SOCKET handle) {
        sockaddr_in address{};
        int length = sizeof address;
        ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    static void sendDatagram(SOCKET from, std::uint16_t port, std::string_view bytes) {
        const sockaddr_in to = loopback(port);
        ASSERT_EQ(::sendto(from, bytes.data(), static_cast<int>(bytes.size()), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<int>(bytes.size()));
    }

    // A listening server and the client connected to it, with the server's end.
    struct Pair {
        std::unique_ptr<TcpConnection> client;
        SOCKET server = INVALID_SOCKET;
    };

    static Pair connectPair() {
        const SOCKET listener = rawSocket(SOCK_STREAM, 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        auto connected = TcpConnection::connect("127.0.0.1", boundPort(listener));
        EXPECT_TRUE(connected.has_value()) << connected.error().message;
        Pair pair{std::move(*connected), ::accept(listener, nullptr, nullptr)};
        ::closesocket(listener);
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
    const SOCKET intruder = rawSocket(SOCK_DGRAM, finderTestPort, /*reuse=*/true);
    EXPECT_EQ(intruder, INVALID_SOCKET);
    if (intruder != INVALID_SOCKET) {
        ::closesocket(intruder);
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
    const SOCKET sender = rawSocket(SOCK_DGRAM, 0);
    sendDatagram(sender, finderTestPort, std::string(1025, 'Q'));
    sendDatagram(sender, finderTestPort, "Quillmarch Listener v1.0");

    std::array<char, 1024> buffer{};
    auto big = socket->receiveFrom(buffer);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().message, "receive: datagram larger than the 1024-byte receive buffer");
    auto next = socket->receiveFrom(buffer);
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_EQ(std::string_view(buffer.data(), next->size), "Quillmarch Listener v1.0");
    EXPECT_EQ(next->sender.text(), "127.0.0.1:" + std::to_string(boundPort(sender)));
    ::closesocket(sender);
}

TEST_F(Sockets, ConnectionCarriesBytesBothWaysAndEndsWithEof) {
    Pair pair = connectPair();
    ASSERT_TRUE(pair.client->send("Knockwright\r\n").has_value());
    char buffer[64];
    const int got = ::recv(pair.server, buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), "Knockwright\r\n");
    ASSERT_EQ(::send(pair.server, "6\r\n", 3, 0), 3);
    ::shutdown(pair.server, SD_SEND);

    std::array<char, 16> in{};
    auto first = pair.client->receive(in);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(std::string_view(in.data(), *first), "6\r\n");
    auto end = pair.client->receive(in);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().message, "EOF");
    ::closesocket(pair.server);
}

TEST_F(Sockets, RefusedConnectionIsReportedInWords) {
    const SOCKET placeholder = rawSocket(SOCK_STREAM, 0); // bound, not listening
    const std::uint16_t port = boundPort(placeholder);
    auto connected = TcpConnection::connect("127.0.0.1", port);
    ::closesocket(placeholder);
    ASSERT_FALSE(connected.has_value());
    const std::string& message = connected.error().message;
    const std::string prefix = "connect 127.0.0.1:" + std::to_string(port) + ": ";
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    const std::string text = message.substr(prefix.size());
    EXPECT_GT(text.size(), 3u) << message;
    EXPECT_EQ(text.find("error "), std::string::npos) << "no system text: " << message;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << message;
    EXPECT_NE(text.back(), '.') << message;
    EXPECT_NE(text.back(), ' ') << message;

    auto notNumeric = TcpConnection::connect("localhost", port);
    ASSERT_FALSE(notNumeric.has_value());
    EXPECT_EQ(notNumeric.error().message,
              "connect localhost:" + std::to_string(port) + ": not a numeric IPv4 address");
}

TEST_F(Sockets, CloseWakesABlockedSendAndTwiceIsHarmless) {
    Pair pair = connectPair(); // the server never reads
    auto sending = std::async(std::launch::async, [&] {
        const std::string chunk(1 << 20, 'x');
        for (;;) {
            if (auto sent = pair.client->send(chunk); !sent) {
                return sent.error().message;
            }
        }
    });
    // Enough for the buffers to fill and the send to block.
    std::this_thread::sleep_for(500ms);
    auto closing = std::async(std::launch::async, [&] { pair.client->close(); });
    const bool closed = closing.wait_for(20s) == std::future_status::ready;
    const bool woken = sending.wait_for(closed ? 20s : 0s) == std::future_status::ready;
    ::closesocket(pair.server); // frees a send that close failed to wake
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

} // namespace
} // namespace kw::platform

// The welcome line's time limit over a real connection: the whole line must
// come within it, however the server trickles it, and a server that says
// nothing or never ends its line is told apart.
#include "link/welcome.hpp"
#include "raw_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kw::link {
namespace {

using namespace std::chrono_literals;
namespace raw = test::raw;

struct Greeting {
    const char* name;
    std::vector<std::string> pieces; // the first at once, the others 50 ms apart
    std::chrono::milliseconds limit;
    std::string line;  // the line read, or empty for an error
    std::string error; // the error's message, or its end when it starts with "..."
};

void PrintTo(const Greeting& value, std::ostream* out) {
    *out << value.name;
}

class WelcomeLine : public testing::TestWithParam<Greeting> {
protected:
    void SetUp() override { ASSERT_TRUE(platform::initNetwork().has_value()); }
};

TEST_P(WelcomeLine, ComesWithinItsLimitOrIsNamedAsMissing) {
    const raw::Socket listener = raw::bound(raw::Kind::stream, 0);
    ASSERT_TRUE(raw::listen(listener));
    auto connected = platform::TcpConnection::connect(
        platform::Endpoint::ipv4(0x7F000001, raw::portOf(listener)));
    ASSERT_TRUE(connected.has_value()) << connected.error().message;
    const raw::Socket server = raw::accept(listener);
    const std::vector<std::string>& pieces = GetParam().pieces;
    if (!pieces.empty()) {
        ASSERT_EQ(raw::send(server, pieces.front()), static_cast<long>(pieces.front().size()));
    }
    std::thread sender([&] {
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            std::this_thread::sleep_for(50ms);
            raw::send(server, pieces[i]);
        }
    });
    LineBuffer lineBuffer = createLineBuffer();
    const auto before = std::chrono::steady_clock::now();
    auto welcome = readWelcomeLine(lineBuffer, **connected, GetParam().limit);
    const auto took = std::chrono::steady_clock::now() - before;
    sender.join();
    raw::close(server);
    raw::close(listener);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(welcome.has_value()) << welcome.error().message;
        EXPECT_EQ(*welcome, GetParam().line);
        return;
    }
    ASSERT_FALSE(welcome.has_value());
    EXPECT_TRUE(welcome.error().is(ErrorKind::timedOut)) << welcome.error().message;
    const std::string& message = welcome.error().message;
    const std::string& expected = GetParam().error;
    if (expected.starts_with("...")) {
        EXPECT_TRUE(message.ends_with(expected.substr(3))) << message;
    } else {
        EXPECT_EQ(message, expected);
    }
    EXPECT_GE(took, GetParam().limit - 50ms);
    EXPECT_LT(took, GetParam().limit + 20s);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, WelcomeLine,
    testing::Values(
        Greeting{"atOnce", {"Welcome to Quillmarch!\r\n"}, 10s, "Welcome to Quillmarch!", ""},
        Greeting{"inPieces",
                 {"Wel", "come to Quill", "march!\r", "\n"},
                 10s,
                 "Welcome to Quillmarch!",
                 ""},
        Greeting{"nothing", {}, 500ms, "", "nothing came from that address within 500 ms"},
        Greeting{"noLineEnd",
                 {"Welcome"},
                 500ms,
                 "",
                 "7 bytes but no line end came from that address within 500 ms"},
        // A byte every 50 ms keeps each wait short, but not the whole: the
        // limit holds for the line, not for each piece.
        Greeting{"trickleBeyondTheLimit",
                 {"W", "e", "l", "c", "o", "m", "e", " ", "t", "o", " ",   "Q",
                  "u", "i", "l", "l", "m", "a", "r", "c", "h", "!", "\r\n"},
                 500ms,
                 "",
                 "... bytes but no line end came from that address within 500 ms"}),
    [](const testing::TestParamInfo<Greeting>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kw::link

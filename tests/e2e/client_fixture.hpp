// Runs the real client against a scripted server inside the test's private
// network namespace.
#pragma once

#include "serverkit/serverkit.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kw::test {

using namespace std::chrono_literals;

inline constexpr std::string_view bannerText =
    "Quillmarch v1.0 Knockwright\n\nSearching for server...\n";
inline constexpr std::string_view headerText = "Quillmarch Listener v1.0";
inline constexpr std::uint16_t announcePort = 40000; // source port of our datagrams
inline constexpr std::string_view foundText = "Server found at: 127.0.0.1:40000\n";
inline constexpr std::string_view connectedText = "Connected to server!\n\n";

class ClientRun : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the client in a working directory holding kick.mp3.
    ChildProcess& startClient(bool pipeStdin = false, std::vector<std::string> args = {});
    // Starts `options.argv` (the client, or a command that runs it) in the
    // working directory with clientEnvironment, as `client`.
    ChildProcess& startInWorkDirectory(ChildProcess::Options options);
    // Environment settings for the client.
    std::vector<std::string> clientEnvironment;
    // Arguments every start of the client begins with; by default no sound,
    // which the client takes in silence.
    std::vector<std::string> clientArguments = {"--audio-backend", "none"};
    // Waits until the client listens on the finder port.
    void awaitFinderPort();
    // Announces the server with `datagram` once the client listens.
    void announce(std::string_view datagram = headerText);
    // Listens on the server port, announces, accepts the client.
    serverkit::Connection acceptClient();
    // All of the above plus the welcome line; checks the identification line.
    serverkit::Connection joinClient();
    // Exit status, failing the test if the client did not end in time.
    int exitStatus(std::chrono::milliseconds timeout = 20s);

    std::filesystem::path workDirectory;
    std::unique_ptr<ChildProcess> client;
    serverkit::Listener listener;
};

// The demo server, driven by typed commands, on TCP `port`, run in
// `directory` through `prefix` (a command that runs it elsewhere: another
// host) with `more` options; null, with a failure added, if it does not
// listen within 10 s.
std::unique_ptr<ChildProcess> startDemoServer(const std::filesystem::path& directory,
                                              std::uint16_t port,
                                              std::vector<std::string> prefix = {},
                                              const std::vector<std::string>& more = {});

} // namespace kw::test

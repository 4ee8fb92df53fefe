/*
 * Runs the client as a child process in a temporary directory of its own, while the test plays the
 * server. A test calls startClient first and then joinClient, which goes through acceptClient,
 * announce and awaitFinderPort: listen, wait for the client's UDP port, announce the server,
 * accept, exchange greetings. The members client, listener and workDirectory carry the state
 * between these steps, and exitStatus collects the result. startDemoServer stands apart and
 * launches the real demo server for tests that do not play the server themselves.
 */
#include "client_fixture.hpp"

#include <cstdlib>
#include <sstream>
#include <thread>

namespace kw::test {

namespace {

// The command that runs the client: KW_E2E_CLIENT when set, its words split at
// spaces (tools/test-windows.sh sets "wine .../knockwright.exe"), else the
// client built beside these tests.
std::vector<std::string> clientCommand() {
    const char* command = std::getenv("KW_E2E_CLIENT");
    if (command == nullptr || *command == '\0') {
        return {KW_CLIENT_PATH};
    }
    // "wine /x/knockwright.exe" becomes two arguments; no quoting is understood, so a path with a
    // space in it would be split.
    std::vector<std::string> words;
    std::istringstream text(command);
    for (std::string word; text >> word;) {
        words.push_back(word);
    }
    return words;
}

} // namespace

void ClientRun::SetUp() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/knockwright-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    workDirectory = pattern;
    const std::filesystem::path kick = std::filesystem::path(KW_DATA_DIR) / "kick.mp3";
    if (std::filesystem::exists(kick)) {
        std::filesystem::copy_file(kick, workDirectory / "kick.mp3");
    }
}

void ClientRun::TearDown() {
    // The child is let go before the directory it works in is deleted. The error_code overload
    // keeps a failed removal from throwing out of the teardown.
    client.reset();
    std::error_code ignored;
    std::filesystem::remove_all(workDirectory, ignored);
}

ChildProcess& ClientRun::startClient(bool pipeStdin, std::vector<std::string> args) {
    ChildProcess::Options options;
    options.argv = clientCommand();
    options.argv.insert(options.argv.end(), clientArguments.begin(), clientArguments.end());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.pipeStdin = pipeStdin;
    return startInWorkDirectory(std::move(options));
}

ChildProcess& ClientRun::startInWorkDirectory(ChildProcess::Options options) {
    // Replaces whatever directory and environment the caller put in the options, so a test sets
    // clientEnvironment before starting the client.
    options.workingDirectory = workDirectory.string();
    options.environment = clientEnvironment;
    auto started = ChildProcess::start(options);
    if (!started) {
        ADD_FAILURE() << started.error().message;
        // The function returns a reference, and without a child there is nothing to refer to, so
        // the whole test program ends here.
        std::abort();
    }
    client = std::move(*started);
    return *client;
}

void ClientRun::awaitFinderPort() {
    // The port is bound right after the banner; allow a slow machine.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A datagram sent before the client has bound the port would be lost, as UDP does not deliver
    // it later.
    while (!udpPortBound(25565)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "client never opened the finder port";
        std::this_thread::sleep_for(5ms);
    }
}

void ClientRun::announce(std::string_view datagram) {
    awaitFinderPort();
    auto sent = serverkit::sendDatagram(datagram, "127.0.0.1", 25565, announcePort);
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
}

serverkit::Connection ClientRun::acceptClient() {
    auto listening = serverkit::Listener::listen("127.0.0.1", 187);
    if (!listening) {
        ADD_FAILURE() << listening.error().message;
        return {};
    }
    listener = std::move(*listening);
    // Listening comes before the announcement, so that the port is already open when the client
    // reacts by connecting.
    announce();
    auto accepted = listener.accept(10s);
    if (!accepted) {
        // A connection that is not there: every later step fails on it.
        ADD_FAILURE() << accepted.error().message;
        return {};
    }
    return std::move(*accepted);
}

serverkit::Connection ClientRun::joinClient() {
    serverkit::Connection server = acceptClient();
    EXPECT_TRUE(server.send("Welcome to Quillmarch!\r\n").has_value());
    auto identification = server.readLine(10s);
    EXPECT_TRUE(identification.has_value()) << identification.error().message;
    EXPECT_EQ(identification.value_or(""), "Knockwright");
    return server;
}

int ClientRun::exitStatus(std::chrono::milliseconds timeout) {
    auto status = client->wait(timeout);
    EXPECT_TRUE(status.has_value()) << "client did not end in time; output:\n" << client->out();
    // On a timeout -1 is returned, so a caller's comparison with 0 or 2 fails as well.
    return status.value_or(-1);
}

// The prefix goes in front of the server's path, so it can be a command that runs the server
// elsewhere, as on a LAN host; more follows the port. Failure is recorded and gives nullptr, which
// callers must check.
std::unique_ptr<ChildProcess> startDemoServer(const std::filesystem::path& directory,
                                              std::uint16_t port, std::vector<std::string> prefix,
                                              const std::vector<std::string>& more) {
    ChildProcess::Options options;
    options.argv = std::move(prefix);
    for (const std::string& word : {std::string(KW_DEMO_SERVER_PATH), std::string("--interactive"),
                                    std::string("--port"), std::to_string(port)}) {
        options.argv.push_back(word);
    }
    options.argv.insert(options.argv.end(), more.begin(), more.end());
    options.workingDirectory = directory.string();
    auto started = ChildProcess::start(options);
    if (!started) {
        ADD_FAILURE() << started.error().message;
        return nullptr;
    }
    // Returning only after this line is printed lets a caller start clients at once.
    if (!(*started)->waitForOutput("listening on TCP port " + std::to_string(port), 10s)) {
        ADD_FAILURE() << "the demo server does not listen: " << (*started)->out()
                      << (*started)->err();
        return nullptr;
    }
    return std::move(*started);
}

} // namespace kw::test

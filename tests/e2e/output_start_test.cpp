// The audio output's threads cannot all be started: the client stops with
// its own message, not through std::terminate.
#include "client_fixture.hpp"

#include <cstdlib>

namespace kw::test {
namespace {

class OutputStart : public ClientRun {};

TEST_F(OutputStart, AThreadThatCannotStartIsAFatalStopOfTheOpening) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
    if (const char* other = std::getenv("KW_E2E_CLIENT"); other != nullptr && *other != '\0') {
        GTEST_SKIP() << "the limits apply to the Linux client only";
    }
    // Each new thread's stack is as large as the stack limit, and the
    // address space holds one such stack but not three.
    ChildProcess::Options options;
    options.argv = {"/usr/bin/prlimit", "--stack=536870912", "--as=1073741824", "--",
                    KW_CLIENT_PATH};
    options.argv.insert(options.argv.end(), clientArguments.begin(), clientArguments.end());
    options.pipeStdin = false;
    startInWorkDirectory(std::move(options));

    serverkit::Connection server = joinClient();
    EXPECT_EQ(exitStatus(), 2);
    const std::string errors = client->err();
    EXPECT_TRUE(errors.starts_with("knockwright: fatal: opening the audio output: cannot start a "
                                   "thread: "))
        << errors;
    EXPECT_EQ(errors.find("terminate"), std::string::npos) << errors;
}

} // namespace
} // namespace kw::test

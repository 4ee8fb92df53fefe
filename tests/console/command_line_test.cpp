#include "console/command_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace kw::console {
namespace {

using testing::HasSubstr;

std::optional<CommandLineAnswer> answer(std::vector<std::string_view> args) {
    return answerCommandLine(args);
}

TEST(CommandLineTest, HelpDescribesTheProgramAndItsPorts) {
    const auto help = answer({"--help"});
    ASSERT_TRUE(help.has_value());
    EXPECT_EQ(help->exitStatus, 0);
    EXPECT_EQ(help->text, usageText());
    EXPECT_THAT(help->text, HasSubstr("kick.mp3"));
    EXPECT_THAT(help->text, HasSubstr("UDP 25565"));
    EXPECT_THAT(help->text, HasSubstr("TCP 187"));
    EXPECT_THAT(help->text, HasSubstr("broadcast"));
    EXPECT_EQ(help->text.back(), '\n');
}

TEST(CommandLineTest, VersionComesFromTheProject) {
    const auto version = answer({"--version"});
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->exitStatus, 0);
    EXPECT_EQ(version->text, std::string("knockwright ") + KW_EXPECTED_VERSION + "\n");
}

TEST(CommandLineTest, FirstFlagWinsWhereverItStands) {
    const auto first = answer({"extra", "--version", "--help"});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->text, versionText());
}

TEST(CommandLineTest, OtherArgumentsAreIgnored) {
    for (const auto& args : std::vector<std::vector<std::string_view>>{
             {}, {"-h"}, {"--helpme"}, {"help"}, {"--port", "9"}, {"-V", "--Version"}}) {
        EXPECT_FALSE(answer(args).has_value()) << (args.empty() ? "" : args.front());
        EXPECT_FALSE(handleCommandLine(args).has_value());
    }
}

TEST(CommandLineTest, ProgramNameIsNotAnArgument) {
    const char* const argv[] = {"--help"};
    EXPECT_FALSE(handleCommandLine(1, argv).has_value());
}

} // namespace
} // namespace kw::console

// A ByteSource that plays back a script of receives, for tests.
#pragma once

#include "platform/stream.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <variant>

namespace kw::test {

class ScriptedSource final : public platform::ByteSource {
public:
    using Step = std::variant<std::string, Error>;

    explicit ScriptedSource(std::deque<Step> steps) : steps_(std::move(steps)) {}

    Result<std::size_t> receive(std::span<char> buffer) override {
        ++receives_;
        if (steps_.empty()) {
            return fail(ErrorKind::endOfStream, std::string(platform::endOfStreamText));
        }
        Step step = std::move(steps_.front());
        steps_.pop_front();
        if (auto* error = std::get_if<Error>(&step)) {
            return std::unexpected(*error);
        }
        auto& bytes = std::get<std::string>(step);
        // A receive never delivers more than the buffer holds.
        if (bytes.size() > buffer.size()) {
            steps_.push_front(bytes.substr(buffer.size()));
            bytes.resize(buffer.size());
        }
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
        return bytes.size();
    }
    // Receive k (from 0) arrived k seconds after the clock's epoch.
    std::optional<std::chrono::steady_clock::time_point> arrivedAt() const override {
        return std::chrono::steady_clock::time_point{} + std::chrono::seconds(receives_ - 1);
    }

    int receives() const { return receives_; }

private:
    std::deque<Step> steps_;
    int receives_ = 0;
};

} // namespace kw::test

// The parts of InputFile that are the same on every platform; opening,
// reading and closing are in each platform's file.
#include "platform/file.hpp"

#include <utility>

namespace kw::platform {

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(std::exchange(other.size_, 0)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

InputFile::~InputFile() {
    close();
}

} // namespace kw::platform

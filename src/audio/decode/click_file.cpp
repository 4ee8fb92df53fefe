/*
 * Takes the file's size first, refuses it on size alone, then fills a buffer of exactly that size
 * in one call; every step that fails returns at once, so a partly read file is never handed on.
 */
#include "audio/decode/click_file.hpp"

#include "platform/file.hpp"

#include <new>
#include <stdexcept>
#include <utility>

namespace kw::audio {

namespace {

// The platform's error, kind and system code kept, its message put in context.
std::unexpected<Error> failWith(Error error, const std::string& context) {
    error.message = context + ": " + error.message;
    return std::unexpected(std::move(error));
}

} // namespace

Result<std::vector<std::byte>> loadClickFile(const std::string& path) {
    auto file = platform::InputFile::open(path);
    if (!file) {
        return failWith(file.error(), "cannot open the click file");
    }
    // Tested before the buffer grows, so an oversized file costs no memory. The limit itself
    // passes: 67108864 bytes load, 67108865 are refused.
    if (file->size() > maxClickFileBytes) {
        return fail(ErrorKind::refused, "cannot open the click file " + path + ": " +
                                            std::to_string(file->size()) +
                                            " bytes is too large for a click");
    }
    std::vector<std::byte> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(file->size()));
    } catch (const std::bad_alloc&) {
        // resize throws length_error instead when the size exceeds what a vector can ever hold.
        return fail("cannot read the click file " + path + ": out of memory");
    } catch (const std::length_error&) {
        return fail("cannot read the click file " + path + ": out of memory");
    }
    if (auto read = file->readAll(bytes); !read) {
        return failWith(read.error(), "cannot read the click file " + path);
    }
    return bytes;
}

} // namespace kw::audio

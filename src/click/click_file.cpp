#include "click/click_file.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace kw::click {

Result<std::vector<std::byte>> loadClickFile(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        return fail("cannot open the click file " + path + ": no such file");
    }
    // Opening a directory as a stream succeeds on some systems and then
    // reads nothing, so it is refused by its type.
    if (std::filesystem::is_directory(status)) {
        return fail("cannot open the click file " + path + ": it is a directory");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail("cannot open the click file " + path + ": not readable");
    }
    std::vector<std::byte> bytes;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        const auto* begin = reinterpret_cast<const std::byte*>(chunk);
        bytes.insert(bytes.end(), begin, begin + in.gcount());
    }
    if (in.bad()) {
        return fail("cannot read the click file " + path);
    }
    return bytes;
}

} // namespace kw::click

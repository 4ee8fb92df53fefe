// The click file loader over real files of every kind a working directory may
// hold under the name kick.mp3.
#include "audio/decode/click_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kw::audio {
namespace {

namespace fs = std::filesystem;

// A fresh directory under /tmp for one test, removed with its contents when the object goes out of
// scope. If mkdtemp fails, the path stays empty, and the tests assert against that before they use
// it.
class TempDirectory {
public:
    TempDirectory() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/knockwright-click-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            path = pattern;
        }
    }
    ~TempDirectory() {
        // With an error code to fill, remove_all reports file system errors there instead of
        // throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

void writeFile(const fs::path& path, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the caller resizes, links or loads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file of `size` bytes that takes no disk space.
void makeSparse(const fs::path& path, std::uintmax_t size) {
    // resize_file needs an existing file, so an empty one is made first. The part it grows by
    // reads as zeros.
    writeFile(path, "");
    fs::resize_file(path, size);
}

// One thing that may stand at the click file's path, and whether loadClickFile should load it or
// fail.
struct FileCase {
    const char* name;
    // Puts something at the given path; returns false when the system
    // cannot make it here.
    std::function<bool(const fs::path&)> make;
    bool loads;
    std::uintmax_t expectedSize = 0; // when it loads
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const FileCase& value, std::ostream* out) {
    *out << value.name;
}

class ClickFileKinds : public testing::TestWithParam<FileCase> {};

TEST_P(ClickFileKinds, LoadsOnlyRegularFilesWithinTheCap) {
    TempDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    const fs::path path = directory.path / "kick.mp3";
    // A kind that cannot be made is skipped, not failed, such as the unreadable file when the
    // tests run as root.
    if (!GetParam().make(path)) {
        GTEST_SKIP() << "cannot make this kind of file here";
    }
    auto bytes = loadClickFile(path.string());
    if (GetParam().loads) {
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
        EXPECT_EQ(bytes->size(), GetParam().expectedSize);
    } else {
        ASSERT_FALSE(bytes.has_value()) << "loaded " << bytes->size() << " bytes";
        // Whatever the reason for a rejection, its message has to name the path.
        EXPECT_NE(bytes.error().message.find(path.string()), std::string::npos)
            << bytes.error().message;
    }
}

// 64 MiB, or 67108864 bytes. The cases at `cap` and `cap + 1` pin the limit as inclusive.
constexpr std::uintmax_t cap = std::uintmax_t{64} << 20;

// The missing case makes nothing and still returns true, so that the load runs and has to fail. A
// plain blocking open of the FIFO for reading would wait for a writer that never comes, so a
// loader that did that would hang here.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ClickFileKinds,
    testing::Values(
        FileCase{"empty",
                 [](const fs::path& p) {
                     writeFile(p, "");
                     return true;
                 },
                 true, 0},
        FileCase{"exactlyAtTheCap",
                 [](const fs::path& p) {
                     makeSparse(p, cap);
                     return true;
                 },
                 true, cap},
        FileCase{"oneByteOverTheCap",
                 [](const fs::path& p) {
                     makeSparse(p, cap + 1);
                     return true;
                 },
                 false},
        FileCase{"sparseTwoGigabytes",
                 [](const fs::path& p) {
                     makeSparse(p, std::uintmax_t{2} << 30);
                     return true;
                 },
                 false},
        FileCase{"missing", [](const fs::path&) { return true; }, false},
        FileCase{"directory", [](const fs::path& p) { return fs::create_directory(p); }, false},
        FileCase{"fifoWithoutWriter",
                 [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, false},
        FileCase{"linkToDevZero",
                 [](const fs::path& p) {
                     // Reading this device never reaches an end, so a loader that read on until
                     // end of file would not return.
                     std::error_code ec;
                     fs::create_symlink("/dev/zero", p, ec);
                     return !ec;
                 },
                 false},
        FileCase{"linkToRegularFile",
                 [](const fs::path& p) {
                     // The target lies beside the link, so it is removed with the directory. The
                     // expected size of 3 is that of the target's "ID3", which shows that the link
                     // is followed.
                     writeFile(p.string() + ".real", "ID3");
                     std::error_code ec;
                     fs::create_symlink(p.string() + ".real", p, ec);
                     return !ec;
                 },
                 true, 3},
        FileCase{"unixSocket",
                 [](const fs::path& p) {
                     const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                     sockaddr_un address{};
                     address.sun_family = AF_UNIX;
                     if (fd < 0 || p.string().size() >= sizeof address.sun_path) {
                         return false;
                     }
                     // copy() adds no terminating null. The zeroed structure provides it, and the
                     // length check above leaves room for it.
                     p.string().copy(address.sun_path, sizeof address.sun_path - 1);
                     const bool bound =
                         ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
                     ::close(fd); // the socket file stays behind
                     return bound;
                 },
                 false},
        FileCase{"unreadable",
                 [](const fs::path& p) {
                     // The content has to be written first, while the permissions still allow it.
                     writeFile(p, "ID3");
                     fs::permissions(p, fs::perms::none);
                     // Root reads it anyway.
                     return !std::ifstream(p).is_open();
                 },
                 false}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST(ClickFile, RegularFileComesBackByteForByte) {
    TempDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    const fs::path path = directory.path / "kick.mp3";
    std::string content;
    for (int i = 0; i < 70000; ++i) {
        // 7 and 256 share no factor, so each run of 256 bytes holds every byte value once. Nulls,
        // line ends and bytes above 0x7f all occur, and a loader that stopped at one or translated
        // it would fail the comparison.
        content += static_cast<char>(i * 7 % 256);
    }
    writeFile(path, content);
    auto bytes = loadClickFile(path.string());
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    ASSERT_EQ(bytes->size(), content.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()), content);
}

} // namespace
} // namespace kw::audio

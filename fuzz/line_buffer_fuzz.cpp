// LineBuffer::readLine over a fuzzed run of receives.
//
// Input: records of one length byte L and then L bytes, each record one
// receive; L = 0 stands for a receive of 1024 bytes without CR or LF, so a
// short input can reach the bound on an unterminated line. The stream ends
// with EOF. Checked against a model of the stream: every line comes out once,
// in order, without CR LF, as soon as its receive has arrived and not before;
// the concatenation of the lines with CR LF is the stream up to its last
// CR LF; the error is EOF, or the bound exactly when a line grows past it: the
// bytes after the last CR LF, a CR at their end not counted, or a line whose
// CR LF has come.
#include "fuzz_check.hpp"
#include "link/line_buffer.hpp"
#include "support/scripted_source.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace {

using kw::link::LineBuffer;
using kw::test::ScriptedSource;

std::vector<std::string> receivesFrom(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> receives;
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t length = data[pos++];
        if (length == 0) {
            receives.emplace_back(1024, 'x');
            continue;
        }
        const std::size_t n = std::min(length, size - pos);
        if (n == 0) {
            break;
        }
        receives.emplace_back(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
    }
    return receives;
}

struct Expected {
    std::vector<std::string> lines;
    std::vector<int> receivesBefore; // receives needed to complete each line
    bool overlong = false;           // the stream hits the bound
};

// The model: the whole stream cut at CR LF, watching the bytes after the last
// CR LF after each receive.
Expected model(const std::vector<std::string>& receives) {
    Expected expected;
    std::string stream;
    std::size_t lineStart = 0;
    for (std::size_t r = 0; r < receives.size(); ++r) {
        stream += receives[r];
        for (;;) {
            const std::size_t end = stream.find("\r\n", lineStart);
            if (end == std::string::npos) {
                break;
            }
            if (end - lineStart > LineBuffer::maxPendingBytes) {
                expected.overlong = true;
                return expected;
            }
            expected.lines.push_back(stream.substr(lineStart, end - lineStart));
            expected.receivesBefore.push_back(static_cast<int>(r + 1));
            lineStart = end + 2;
        }
        // A CR at the very end may be half of the next CR LF.
        const bool endsInCr = stream.size() > lineStart && stream.back() == '\r';
        if (stream.size() - lineStart - (endsInCr ? 1 : 0) > LineBuffer::maxPendingBytes) {
            expected.overlong = true;
            return expected;
        }
    }
    return expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> receives = receivesFrom(data, size);
    const Expected expected = model(receives);

    std::deque<ScriptedSource::Step> steps(receives.begin(), receives.end());
    ScriptedSource source(std::move(steps));
    LineBuffer lineBuffer = kw::link::createLineBuffer();

    std::size_t count = 0;
    for (;;) {
        auto line = lineBuffer.readLine(source);
        if (!line) {
            KW_FUZZ_CHECK(count == expected.lines.size());
            if (expected.overlong) {
                KW_FUZZ_CHECK(line.error().message.starts_with("line longer than 65536 bytes"));
            } else {
                KW_FUZZ_CHECK(line.error().message == "EOF");
                KW_FUZZ_CHECK(source.receives() == static_cast<int>(receives.size()) + 1);
            }
            break;
        }
        KW_FUZZ_CHECK(count < expected.lines.size());
        KW_FUZZ_CHECK(line->find("\r\n") == std::string::npos);
        KW_FUZZ_CHECK(*line == expected.lines[count]);
        KW_FUZZ_CHECK(source.receives() == expected.receivesBefore[count]);
        ++count;
    }
    return 0;
}

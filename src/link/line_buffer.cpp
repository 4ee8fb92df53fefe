#include "link/line_buffer.hpp"

namespace kw::link {

LineBuffer createLineBuffer() {
    return LineBuffer{};
}

std::unexpected<Error> LineBuffer::refuseLongLine() {
    queue.clear();
    pending.clear();
    pendingScanned = 0;
    return fail("line longer than " + std::to_string(maxPendingBytes) + " bytes without CR LF");
}

Result<std::string> LineBuffer::readLine(platform::ByteSource& conn) {
    while (queue.empty()) {
        auto received = conn.receive(buffer);
        if (!received) {
            pending.clear();
            pendingScanned = 0;
            return std::unexpected(received.error());
        }
        pending.append(buffer.data(), *received);

        // A CR kept from the last receive may pair with an LF that just came.
        std::size_t searchFrom = pendingScanned > 0 ? pendingScanned - 1 : 0;
        std::size_t lineStart = 0;
        for (;;) {
            const std::size_t end = pending.find("\r\n", searchFrom);
            if (end == std::string::npos) {
                break;
            }
            // Only the first line of a receive can have begun in an earlier
            // one, so only it can be this long, with nothing queued before
            // it. Refused like the line still waiting below, so that the
            // outcome does not depend on whether its CR LF came in the same
            // receive as its last bytes.
            if (end - lineStart > maxPendingBytes) {
                return refuseLongLine();
            }
            queue.push_back(Line{pending.substr(lineStart, end - lineStart), conn.arrivedAt()});
            lineStart = end + 2;
            searchFrom = lineStart;
        }
        pending.erase(0, lineStart);
        pendingScanned = pending.size();

        // Only a run of receives without CR LF grows `pending` this far, so
        // no completed line is waiting when this happens.
        const bool mayEndInLineEnd = !pending.empty() && pending.back() == '\r';
        if (pending.size() - (mayEndInLineEnd ? 1 : 0) > maxPendingBytes) {
            return refuseLongLine();
        }
    }
    Line line = std::move(queue.front());
    queue.pop_front();
    arrivedAt_ = line.arrivedAt;
    return std::move(line.text);
}

} // namespace kw::link

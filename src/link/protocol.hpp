// The bytes and ports that client and server agree on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kw::link {

inline constexpr std::uint16_t finderPort = 25565;
inline constexpr std::uint16_t serverPort = 187;

inline constexpr std::size_t datagramBufferSize = 1024;
inline constexpr std::size_t receiveBufferSize = 1024;

inline constexpr std::string_view broadcastHeader = "Quillmarch Listener v1.0";
inline constexpr std::string_view welcomeLine = "Welcome to Quillmarch!";
inline constexpr std::string_view identificationLine = "Knockwright\r\n";
inline constexpr std::string_view lineEnd = "\r\n";

enum MessageType : std::int64_t {
    tempoInstruction = 5,
    textInstruction = 6,
};

// The tempos a server sends, in beats per minute: 60000 is the last whose
// interval (60000 / tempo ms, truncated) is at least a millisecond.
inline constexpr std::int64_t minTempo = 1;
inline constexpr std::int64_t maxTempo = 60000;
// A tempo instruction's payload that stops the clicks.
inline constexpr std::string_view tempoOff = "off";

// "6\r\n": the type line a text record begins with.
inline std::string textRecordHeader() {
    std::string header = std::to_string(textInstruction);
    header.append(lineEnd);
    return header;
}

// "6\r\n" + text + "\r\n": a text record, client to server, or a text
// instruction, server to client.
inline std::string textRecord(std::string_view text) {
    std::string record = textRecordHeader();
    record.append(text);
    record.append(lineEnd);
    return record;
}

// Two lines in one write, as a server sends an instruction.
inline std::string instruction(std::int64_t type, std::string_view payload) {
    std::string bytes = std::to_string(type);
    bytes.append(lineEnd);
    bytes.append(payload);
    bytes.append(lineEnd);
    return bytes;
}

} // namespace kw::link

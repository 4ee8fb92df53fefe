// renderForTerminal on arbitrary bytes: the result is valid UTF-8 with no
// byte a terminal acts on (no C0 but TAB, no ESC, no DEL, no C1); text that
// is already harmless comes out unchanged, so rendering twice changes
// nothing; displayLine adds exactly one LF.
#include "console/display.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string shown = kw::console::renderForTerminal(bytes);

    KW_FUZZ_CHECK(kw::fuzz::isValidUtf8(shown));
    KW_FUZZ_CHECK(!kw::fuzz::hasControl(shown, true));
    if (kw::fuzz::isValidUtf8(bytes) && !kw::fuzz::hasControl(bytes, true)) {
        KW_FUZZ_CHECK(shown == bytes);
    }
    KW_FUZZ_CHECK(kw::console::renderForTerminal(shown) == shown);
    // Each byte becomes at most one escape of six bytes ("\u0080" for C2 80
    // covers two input bytes; U+FFFD is three).
    KW_FUZZ_CHECK(shown.size() <= 3 * bytes.size());

    KW_FUZZ_CHECK(kw::console::displayLine(bytes, true) == shown + '\n');
    KW_FUZZ_CHECK(kw::console::displayLine(bytes, false) == std::string(bytes) + '\n');
    return 0;
}

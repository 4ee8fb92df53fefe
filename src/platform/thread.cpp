#include "platform/thread.hpp"

#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace kw::platform {

std::thread startStdThread(std::function<void()> body) {
    return std::thread(std::move(body));
}

Result<std::thread> startThread(std::string_view what, std::function<void()> body,
                                const ThreadStarter& starter) {
    const std::string context = "cannot start " + std::string(what) + ": ";
    try {
        return starter(std::move(body));
    } catch (const std::system_error& error) {
        return failSystem(error.code().value(), context + error.what());
    } catch (const std::bad_alloc&) {
        return fail(context + "out of memory");
    }
}

Status startDetachedThread(std::string_view what, std::function<void()> body,
                           const ThreadStarter& starter) {
    auto thread = startThread(what, std::move(body), starter);
    if (!thread) {
        return std::unexpected(thread.error());
    }
    thread->detach();
    return {};
}

} // namespace kw::platform

/*
 * Brings up a small network by running a shell script as a child process and reading from its
 * output which process holds each network namespace. Those process ids are the key to the rest:
 * commands are prefixed with nsenter aimed at one of them, and sockets are made by entering the
 * namespace through /proc for a moment. The child's standard input is the lifeline, so closing it
 * is what asks the script to take the network down. A start that succeeds must come before
 * everything else, and stopping ends it.
 */
#include "support/lan.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#ifndef KW_LAN_SCRIPT
#error "KW_LAN_SCRIPT must name tools/lan.sh (see tests/CMakeLists.txt)"
#endif
#ifndef KW_HUB_PATH
#error "KW_HUB_PATH must name the built knockwright-hub (see tests/CMakeLists.txt)"
#endif

namespace kw::test {

namespace {

using namespace std::chrono_literals;

// Three decimals at most, so 2.5 becomes "2.500" and anything below half a thousandth becomes
// zero.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

} // namespace

Result<std::unique_ptr<Lan>> Lan::start(const Options& options) {
    ChildProcess::Options run;
    run.argv = {"/bin/sh", options.scriptPath.empty() ? KW_LAN_SCRIPT : options.scriptPath,
                "--hosts", std::to_string(options.hosts),
                "--seed",  std::to_string(options.seed),
                "--hub",   options.hubPath.empty() ? KW_HUB_PATH : options.hubPath};
    // Host 2 with a base of 5 and a jitter of 1.5 gives "2:5.000:1.500".
    for (const Link& link : options.links) {
        run.argv.insert(run.argv.end(), {link.towardsHostOnly ? "--delay-towards" : "--delay",
                                         std::to_string(link.host) + ":" + number(link.baseMs) +
                                             ":" + number(link.jitterMs)});
    }
    for (const Loss& loss : options.losses) {
        run.argv.insert(run.argv.end(),
                        {"--loss", std::to_string(loss.host) + ":" + number(loss.percent)});
    }
    for (const int host : options.multicastBlocked) {
        run.argv.insert(run.argv.end(), {"--block-multicast", std::to_string(host)});
    }
    // The LAN lasts until the script's standard input ends: when this
    // object goes, or this process, however it ends.
    run.pipeStdin = true;
    auto started = ChildProcess::start(run);
    if (!started) {
        return std::unexpected(started.error());
    }
    // The constructor is private, so std::make_unique could not call it. From here on an early
    // return destroys the object, and its destructor takes the script down.
    auto lan = std::unique_ptr<Lan>(new Lan);
    lan->script_ = std::move(*started);
    ChildProcess& script = *lan->script_;

    // Setting up a host takes a few dozen commands; a loaded machine may
    // take seconds for them. A failure says so on standard error at once.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Waiting in slices of 200 ms lets a failure reported on standard error end the loop long
    // before the deadline.
    while (!script.waitForOutput("ready\n", 200ms)) {
        if (script.err().find("lan.sh: ") != std::string::npos ||
            std::chrono::steady_clock::now() > deadline) {
            // Copied before the script is told to end, as `script` refers to the object that the
            // reset below destroys.
            const std::string why = "the LAN did not come up: " + script.err();
            lan->script_->closeStdin();
            (void)lan->script_->wait(20s);
            lan->script_.reset();
            return fail(why);
        }
    }
    std::istringstream lines(script.out());
    for (std::string line; std::getline(lines, line) && line != "ready";) {
        // hub PID nsenter -t PID -n
        // host K 10.77.0.K nsenter -t PID -n
        std::istringstream words(line);
        // The local `number` hides the function of that name within this loop.
        std::string kind, number, address, nsenter, target, pid;
        words >> kind >> number;
        if (kind == "host") {
            words >> address;
        }
        words >> nsenter >> target >> pid;
        if (kind == "hub" && target == "-t" && !pid.empty()) {
            // The hub's second word is read but not used; the id that counts is the one after
            // "-t".
            lan->hub_ = pid;
        } else if (kind == "host" && number == std::to_string(lan->holders_.size() + 1) &&
                   target == "-t" && !pid.empty()) {
            // Hosts must be listed in order from 1, which keeps host K at index K - 1: with one
            // holder stored, only a line for host 2 is accepted.
            lan->holders_.push_back(pid);
        } else {
            return fail("lan.sh printed an unknown line: " + line);
        }
    }
    if (lan->hosts() != options.hosts) {
        return fail("lan.sh named " + std::to_string(lan->hosts()) + " hosts, not " +
                    std::to_string(options.hosts));
    }
    return lan;
}

// The result is dropped here; a test that cares whether the network went down cleanly calls stop()
// itself first.
Lan::~Lan() {
    (void)stop();
}

Status Lan::stop() {
    // Already stopped, so a second call, such as the destructor's, succeeds and does nothing.
    if (!script_) {
        return {};
    }
    script_->closeStdin();
    const auto status = script_->wait(20s);
    const std::string said = script_->err();
    script_.reset();
    if (!status) {
        return fail("the LAN did not go down within 20 s");
    }
    // Any text on standard error counts as a failure, even with exit status 0.
    if (*status != 0 || !said.empty()) {
        return fail("the LAN went down with status " + std::to_string(*status) + ": " + said);
    }
    return {};
}

std::string Lan::address(int host) {
    return "10.77.0." + std::to_string(host);
}

std::vector<std::string> Lan::command(int host, std::vector<std::string> argv) const {
    // For host 0 the index wraps to a huge value, so at() throws instead of reading outside the
    // vector.
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "-t", holders_.at(host - 1), "-n"});
    return argv;
}

std::vector<std::string> Lan::commandInHub(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "-t", hub_, "-n"});
    return argv;
}

Result<std::unique_ptr<ChildProcess>> Lan::startIn(int host, ChildProcess::Options options) const {
    options.argv = command(host, std::move(options.argv));
    return ChildProcess::start(options);
}

Result<int> Lan::socketIn(int host, int domain, int type, int protocol) const {
    // A socket stays in the namespace it was made in; only this thread
    // enters the host's for the moment of making it.
    const int ours = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (ours < 0) {
        return failSystem(errno, std::string("open our namespace: ") + std::strerror(errno));
    }
    const std::string path = "/proc/" + holders_.at(host - 1) + "/ns/net";
    const int theirs = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (theirs < 0) {
        // Saved first, because close() may overwrite errno.
        const int code = errno;
        ::close(ours);
        return failSystem(code, "open " + path + ": " + std::strerror(code));
    }
    if (::setns(theirs, CLONE_NEWNET) != 0) {
        const int code = errno;
        ::close(ours);
        ::close(theirs);
        return failSystem(code, std::string("enter host's namespace: ") + std::strerror(code));
    }
    const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    const int code = errno;
    if (::setns(ours, CLONE_NEWNET) != 0) {
        // Everything this thread did from here on would be in the wrong
        // network, and the test's findings with it.
        std::perror("leaving a host's network namespace");
        std::abort();
    }
    ::close(ours);
    ::close(theirs);
    // Looked at only now, so that a failed socket() also leaves the thread back in its own
    // namespace.
    if (fd < 0) {
        return failSystem(code, std::string("socket: ") + std::strerror(code));
    }
    return fd;
}

} // namespace kw::test

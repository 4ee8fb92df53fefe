// A LAN on one machine for the tests: tools/lan.sh's hosts, each a network
// namespace with the address 10.77.0.K, joined by knockwright-hub's slow
// links, held for as long as the object lives. The test runs as root of a
// private user and network namespace (tests/e2e/in_netns.sh).
#pragma once

#include "support/child_process.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kw::test {

class Lan {
public:
    struct Link {
        int host = 0;
        double baseMs = 0;   // each way
        double jitterMs = 0; // drawn from 0 to this per frame, each way
        // The delay only on the frames to the host; those it sends cross at once.
        bool towardsHostOnly = false;
    };
    struct Loss {
        int host = 0;
        double percent = 0; // of the frames, each way
    };
    struct Options {
        int hosts = 2;
        std::vector<Link> links; // hosts not named here have no delay
        std::vector<Loss> losses;
        std::vector<int> multicastBlocked; // no IPv4 multicast to or from these hosts
        std::uint64_t seed = 1;
        // Empty: the tree's tools/lan.sh and the build's knockwright-hub.
        std::string scriptPath;
        std::string hubPath;
    };

    // Returns once every host is up and the hub forwards frames.
    static Result<std::unique_ptr<Lan>> start(const Options& options);
    // Takes the LAN down; its hosts' processes started through it must have
    // ended or be ended first (a ChildProcess's destructor does).
    ~Lan();

    int hosts() const { return static_cast<int>(holders_.size()); }
    // "10.77.0.K"
    static std::string address(int host);

    // `argv` as run inside host K's network namespace.
    std::vector<std::string> command(int host, std::vector<std::string> argv) const;
    // `argv` as run inside the hub's network namespace, where host K's link
    // is the interface hK: {"ip", "link", "set", "h2", "down"} cuts host 2 off
    // as a pulled cable would, "up" plugs it in again.
    std::vector<std::string> commandInHub(std::vector<std::string> argv) const;
    // Starts options.argv inside host K.
    Result<std::unique_ptr<ChildProcess>> startIn(int host, ChildProcess::Options options) const;
    // A socket of this process that lives in host K's network: its binds,
    // routes and addresses are the host's. The caller closes it.
    Result<int> socketIn(int host, int domain, int type, int protocol = 0) const;

    // Takes the LAN down now and tells whether it went down cleanly.
    Status stop();

private:
    Lan() = default;

    std::unique_ptr<ChildProcess> script_;
    std::vector<std::string> holders_; // the process holding each host's namespace
    std::string hub_;                  // the one holding the hub's
};

} // namespace kw::test

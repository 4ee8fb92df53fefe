// Records JACK ports for the tests and the benchmarks, as parec records a
// sink's monitor: `jack_recorder PORT...` connects an input to each port and
// writes what they carry to standard output, one channel a port, signed
// 16-bit little-endian at the server's rate, until SIGTERM or SIGINT. It
// never starts a server; the server is the one JACK_DEFAULT_SERVER names.
// Nothing else is written: a run that cannot record says why on standard
// error and ends with status 1.
#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

jack_client_t* client = nullptr;
std::vector<jack_port_t*> inputs;
jack_ringbuffer_t* ring = nullptr;
sem_t ready;
volatile std::sig_atomic_t stopping = 0;
std::atomic<bool> overflowed{false};
std::atomic<bool> serverGone{false};

void quiet(const char*) {}

void onSignal(int) {
    stopping = 1;
    sem_post(&ready);
}

void onShutdown(void*) {
    serverGone.store(true);
    sem_post(&ready);
}

// On JACK's thread: each frame's samples, interleaved, into the ring.
int onProcess(jack_nframes_t frames, void*) {
    const std::size_t channels = inputs.size();
    const float* in[16];
    for (std::size_t c = 0; c < channels; ++c) {
        in[c] = static_cast<const float*>(jack_port_get_buffer(inputs[c], frames));
    }
    std::int16_t frame[16];
    for (jack_nframes_t f = 0; f < frames; ++f) {
        if (jack_ringbuffer_write_space(ring) < channels * sizeof(std::int16_t)) {
            overflowed.store(true);
            break;
        }
        for (std::size_t c = 0; c < channels; ++c) {
            const float value = std::clamp(in[c][f] * 32768.0F, -32768.0F, 32767.0F);
            frame[c] = static_cast<std::int16_t>(std::lrint(value));
        }
        jack_ringbuffer_write(ring, reinterpret_cast<const char*>(frame),
                              channels * sizeof(std::int16_t));
    }
    sem_post(&ready);
    return 0;
}

bool drain() {
    char chunk[65536];
    for (;;) {
        const std::size_t got = jack_ringbuffer_read(ring, chunk, sizeof chunk);
        if (got == 0) {
            return true;
        }
        std::size_t done = 0;
        while (done < got) {
            const ssize_t wrote = ::write(STDOUT_FILENO, chunk + done, got - done);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(wrote);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 17) {
        std::fprintf(stderr, "usage: jack_recorder PORT... (at most 16)\n");
        return 2;
    }
    jack_set_error_function(&quiet);
    jack_set_info_function(&quiet);
    sem_init(&ready, 0, 0);
    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    jack_status_t status{};
    client = jack_client_open("kwrecorder", JackNoStartServer, &status);
    if (client == nullptr) {
        std::fprintf(stderr, "jack_recorder: no JACK server (status 0x%x)\n",
                     static_cast<unsigned>(status));
        return 1;
    }
    // Twenty seconds of sound at any rate a test runs.
    ring = jack_ringbuffer_create(20 * 192000 * static_cast<std::size_t>(argc - 1) * 2);
    for (int i = 1; i < argc; ++i) {
        const std::string name = "in_" + std::to_string(i);
        jack_port_t* port =
            jack_port_register(client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (port == nullptr) {
            std::fprintf(stderr, "jack_recorder: cannot register a port\n");
            return 1;
        }
        inputs.push_back(port);
    }
    jack_set_process_callback(client, &onProcess, nullptr);
    jack_on_shutdown(client, &onShutdown, nullptr);
    if (jack_activate(client) != 0) {
        std::fprintf(stderr, "jack_recorder: cannot activate\n");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        if (jack_connect(client, argv[i],
                         jack_port_name(inputs[static_cast<std::size_t>(i - 1)])) != 0) {
            std::fprintf(stderr, "jack_recorder: cannot connect %s\n", argv[i]);
            return 1;
        }
    }
    while (stopping == 0 && !serverGone.load()) {
        while (sem_wait(&ready) != 0 && errno == EINTR && stopping == 0) {
        }
        if (!drain()) {
            break;
        }
    }
    if (!serverGone.load()) {
        jack_deactivate(client);
    }
    drain();
    if (overflowed.load()) {
        std::fprintf(stderr, "jack_recorder: the recording ran over its buffer\n");
        return 1;
    }
    return 0;
}

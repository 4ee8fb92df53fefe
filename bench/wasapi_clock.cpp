// What a WASAPI audio clock says against the performance counter: plays
// silence to the default output for SECONDS, reads IAudioClock::GetPosition
// (the position heard, with its performance-counter stamp) at every period,
// and prints how far the positions stray from the straight line through
// them. On a real audio engine the line is the sound card's clock; a clock
// that is not the playback position shows as a large residual.
//
//   wasapi_clock.exe [SECONDS]
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Prints the HRESULT as eight hex digits and returns 1, so that main can report a failed step and
// end with that exit code in one statement.
int stop(const char* what, HRESULT result) {
    std::fprintf(stderr, "wasapi_clock: %s failed (0x%08lx)\n", what,
                 static_cast<unsigned long>(result));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(result)) {
        return stop("CoInitializeEx", result);
    }
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioClient* client = nullptr;
    IAudioRenderClient* render = nullptr;
    IAudioClock* clock = nullptr;
    // Each step assigns its HRESULT inside FAILED, so the code that stop prints is that of the
    // call that failed.
    if (FAILED(result = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                         __uuidof(IMMDeviceEnumerator),
                                         reinterpret_cast<void**>(&enumerator)))) {
        return stop("CoCreateInstance", result);
    }
    if (FAILED(result = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device))) {
        return stop("GetDefaultAudioEndpoint", result);
    }
    if (FAILED(result = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                         reinterpret_cast<void**>(&client)))) {
        return stop("Activate", result);
    }
    // 16-bit stereo: a frame is 2 channels of 2 bytes, hence the block align of 4 and 176400 bytes
    // per second. These fields must agree with each other, or Initialize refuses the format.
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 2;
    format.nSamplesPerSec = 44100;
    format.wBitsPerSample = 16;
    format.nBlockAlign = 4;
    format.nAvgBytesPerSec = 44100 * 4;
    // Auto-reset and not yet signalled: each wait that succeeds uses up one signal, so the loop
    // sleeps again until the next period.
    HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    UINT32 frames = 0;
    UINT64 frequency = 0;
    // The order matters: Initialize comes before every other call on the client, and an
    // event-driven stream needs its event handle before Start. The || chain ends at the first
    // failure and leaves its code in result. The length asked for is in 100 ns units: 2 * 2048
    // frames at 44100 Hz come to 928798, about 92.9 ms. AUTOCONVERTPCM lets shared mode take this
    // format when the engine mixes in another.
    if (FAILED(result = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                           AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                               AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                               AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                                           2 * 2048 * 10'000'000LL / 44100, 0, &format, nullptr)) ||
        FAILED(result = client->SetEventHandle(ready)) ||
        FAILED(result = client->GetBufferSize(&frames)) ||
        FAILED(result = client->GetService(__uuidof(IAudioRenderClient),
                                           reinterpret_cast<void**>(&render))) ||
        FAILED(result =
                   client->GetService(__uuidof(IAudioClock), reinterpret_cast<void**>(&clock))) ||
        FAILED(result = clock->GetFrequency(&frequency)) || FAILED(result = client->Start())) {
        return stop("opening the output", result);
    }

    struct Reading {
        double at;       // seconds, from the clock's stamp
        double position; // seconds heard
    };
    std::vector<Reading> readings;
    double first = -1;
    // The run's length is counted on the clock's own stamps, not on periods. The empty test must
    // come first, since back() needs an element; it also means at least one reading is taken.
    while (readings.empty() || readings.back().at < seconds) {
        // After 2 s without a signal the loop goes on and reads the clock all the same.
        WaitForSingleObject(ready, 2000);
        UINT32 padding = 0;
        BYTE* data = nullptr;
        // Only the free part of the buffer may be requested: with 4096 frames and 3072 still
        // queued, 1024. The silent flag makes the engine ignore the contents, so data is never
        // written.
        if (SUCCEEDED(client->GetCurrentPadding(&padding)) && frames > padding &&
            SUCCEEDED(render->GetBuffer(frames - padding, &data))) {
            render->ReleaseBuffer(frames - padding, AUDCLNT_BUFFERFLAGS_SILENT);
        }
        UINT64 position = 0;
        UINT64 at = 0;
        if (FAILED(result = clock->GetPosition(&position, &at))) {
            return stop("GetPosition", result);
        }
        // GetPosition gives the stamp in 100 ns units, already converted from raw counter ticks,
        // so 1e7 make a second.
        const double stamp = static_cast<double>(at) / 1e7;
        if (first < 0) {
            first = stamp;
        }
        // The position's unit is whatever GetFrequency counts per second; the division gives
        // seconds for any unit.
        readings.push_back(
            {stamp - first, static_cast<double>(position) / static_cast<double>(frequency)});
    }
    client->Stop();

    // The straight line through (stamp, position) by least squares, after
    // the first second (the stream starting).
    std::vector<Reading> steady;
    for (const Reading& r : readings) {
        if (r.at >= 1.0) {
            steady.push_back(r);
        }
    }
    const double n = static_cast<double>(steady.size());
    double mx = 0, my = 0;
    for (const Reading& r : steady) {
        mx += r.at / n;
        my += r.position / n;
    }
    // Sums are taken about the means, so the line passes through (mx, my) and needs no separate
    // intercept.
    double sxx = 0, sxy = 0;
    for (const Reading& r : steady) {
        sxx += (r.at - mx) * (r.at - mx);
        sxy += (r.at - mx) * (r.position - my);
    }
    // Seconds heard per second of the performance counter: 1.0001 is printed below as +100 ppm.
    const double slope = sxy / sxx;
    double lowest = 0, highest = 0;
    for (const Reading& r : steady) {
        // In milliseconds, positive when the position is ahead of the line. With both means 10 and
        // slope 1.0001, the line is at 15.0005 for stamp 15, so a position of 15.0015 gives +1 ms.
        const double residual = (r.position - (my + slope * (r.at - mx))) * 1000.0;
        lowest = std::min(lowest, residual);
        highest = std::max(highest, residual);
    }
    std::printf("%zu readings over %.1f s; clock frequency %llu\n", steady.size(),
                steady.empty() ? 0.0 : steady.back().at - steady.front().at,
                static_cast<unsigned long long>(frequency));
    std::printf("position rate against the stamps: %+.0f ppm\n", (slope - 1.0) * 1e6);
    std::printf("position around the straight line: %.3f ms to %+.3f ms\n", lowest, highest);
    return 0;
}

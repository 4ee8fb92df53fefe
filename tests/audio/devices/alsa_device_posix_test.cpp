// Which of the PCMs ALSA's hints name --list-devices shows: the hints of a
// desktop with an onboard card, an HDMI output and a USB headset, ALSA's
// plugins (libasound2-plugins) and PipeWire's and PulseAudio's entries, as
// `aplay -L` prints them (each description in the comment beside it).
#include "audio/devices/alsa_device.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace kw::audio {
namespace {

struct Hint {
    const char* name;
    const char* direction; // IOID; empty: both ways
    bool listed;
};

const Hint desktop[] = {
    {"null", "", false},                         // Discard all samples (playback) or ...
    {"samplerate", "", false},                   // Rate Converter Plugin Using Samplerate Library
    {"speexrate", "", false},                    // Rate Converter Plugin Using Speex Resampler
    {"lavrate", "", false},                      // Rate Converter Plugin Using Libav/FFmpeg Library
    {"jack", "", false},                         // JACK Audio Connection Kit
    {"oss", "", false},                          // Open Sound System
    {"pipewire", "", true},                      // PipeWire Sound Server
    {"pulse", "", true},                         // PulseAudio Sound Server
    {"speex", "", false},                        // Plugin using Speex DSP (resample, agc, ...)
    {"upmix", "", false},                        // Plugin for channel upmix (4,6,8)
    {"vdownmix", "", false},                     // Plugin for channel downmix (stereo) with ...
    {"a52", "Output", false},                    // A52 Output Plugin
    {"default", "", true},                       // Default ALSA Output (currently PipeWire ...)
    {"hw:CARD=PCH,DEV=0", "", true},             // HDA Intel PCH, ALC3246 Analog; Direct ...
    {"hw:CARD=PCH,DEV=3", "", true},             // HDA Intel PCH, HDMI 0; Direct hardware ...
    {"plughw:CARD=PCH,DEV=0", "", true},         // HDA Intel PCH, ALC3246 Analog; Hardware ...
    {"default:CARD=PCH", "", true},              // HDA Intel PCH, ALC3246 Analog; Default ...
    {"sysdefault:CARD=PCH", "", true},           // HDA Intel PCH, ALC3246 Analog; Default ...
    {"front:CARD=PCH,DEV=0", "", true},          // HDA Intel PCH, ALC3246 Analog; Front ...
    {"surround40:CARD=PCH,DEV=0", "", true},     // HDA Intel PCH, ALC3246 Analog; 4.0 Surround ...
    {"surround51:CARD=PCH,DEV=0", "", true},     // HDA Intel PCH, ALC3246 Analog; 5.1 Surround ...
    {"hdmi:CARD=PCH,DEV=0", "", true},           // HDA Intel PCH, HDMI 0; HDMI Audio Output
    {"iec958:CARD=Headset,DEV=0", "", true},     // USB Headset, USB Audio; IEC958 (S/PDIF) ...
    {"dmix:CARD=Headset,DEV=0", "Output", true}, // USB Headset, USB Audio; Direct sample ...
    {"dsnoop:CARD=Headset,DEV=0", "Input", false}, // USB Headset, USB Audio; Direct sample ...
    {"usbstream:CARD=Headset", "", false},         // USB Headset; USB Stream Output
    {"modem:CARD=PCH,DEV=6", "", false},           // HDA Intel PCH, Modem; Modem
    {"phoneline:CARD=PCH,DEV=6", "", false},       // HDA Intel PCH, Modem; Phone line
    {"dmix", "Output", true},                      // Direct sample mixing device (default card)
    {"pulse", "Input", false},                     // a server's capture side alone
};

class ChoosableAlsaDevice : public ::testing::TestWithParam<Hint> {};

TEST_P(ChoosableAlsaDevice, IsListedWhenAUserWouldPlayOnIt) {
    const Hint& hint = GetParam();
    const std::vector<AlsaHint> hints{AlsaHint{hint.name, hint.direction}};
    const std::vector<std::string> listed = choosableAlsaDevices(hints);
    EXPECT_EQ(listed,
              hint.listed ? std::vector<std::string>{hint.name} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Desktop, ChoosableAlsaDevice, ::testing::ValuesIn(desktop),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name + (*info.param.direction != '\0'
                                                ? std::string("_") + info.param.direction
                                                : std::string());
                         });

// The whole list keeps ALSA's order, with the default device first.
TEST(ChoosableAlsaDevices, KeepALSAsOrderWithTheDefaultFirst) {
    std::vector<AlsaHint> hints;
    for (const Hint& hint : desktop) {
        hints.push_back(AlsaHint{hint.name, hint.direction});
    }
    EXPECT_EQ(choosableAlsaDevices(hints),
              (std::vector<std::string>{
                  "default", "pipewire", "pulse", "hw:CARD=PCH,DEV=0", "hw:CARD=PCH,DEV=3",
                  "plughw:CARD=PCH,DEV=0", "default:CARD=PCH", "sysdefault:CARD=PCH",
                  "front:CARD=PCH,DEV=0", "surround40:CARD=PCH,DEV=0", "surround51:CARD=PCH,DEV=0",
                  "hdmi:CARD=PCH,DEV=0", "iec958:CARD=Headset,DEV=0", "dmix:CARD=Headset,DEV=0",
                  "dmix"}));
}

} // namespace
} // namespace kw::audio

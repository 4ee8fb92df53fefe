// The sound device through PipeWire's own client library, which tells when
// each buffer will be heard (the stream's time report: the delay to the
// device and what is still queued), so clicks follow the graph's clock.
#pragma once

#include "audio/devices/audio_device.hpp"
#include "util/error.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kw::audio {

// The sink whose description is `deviceName`, or the default sink when the
// name is empty. Opening fails when no PipeWire daemon answers (it is never
// started for us) or the named sink is not there; a named sink that goes
// away makes the device lost, it is not replaced by another.
std::unique_ptr<AudioDevice> makePipeWireDevice(std::string deviceName = {});

// The descriptions of the daemon's audio sinks; empty when no daemon answers.
Result<std::vector<std::string>> listPipeWireDevices();

} // namespace kw::audio

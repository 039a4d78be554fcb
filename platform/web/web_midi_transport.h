// MIDI in a browser: the ports of the page's MIDIAccess as a transport under the driver
// emulation. Web MIDI lives on the page's main thread, which must never block; the module's
// threads reach it through calls proxied to that thread, and what arrives there is handed to a
// delivery thread of the transport, so neither side waits for the other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/midi_transport.h"

namespace r9 {

// The one Web MIDI transport of the page ("webmidi"): identity of a port is its MIDIPort id,
// its name the port's name. Without MIDI access (refused, or a browser without Web MIDI) it
// lists no port and says why.
MidiTransport& WebMidiTransport();

}  // namespace r9

// Called by the page's main thread with each message of an open input (handle from the open);
// the bytes are copied before it returns.
extern "C" void r9_web_midi_in(int handle, const uint8_t* bytes, int length);

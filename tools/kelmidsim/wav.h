// --wav: what the synthesizer understood, heard through a real software
// synthesizer (FluidSynth's library and a General MIDI sound font).  The
// rendering runs in kelmidsim-wav, a program beside kelmidsim
// (tools/kelmidsim_wav/ says why).
#pragma once

#include <string>
#include <vector>

#include "tools/kelmidsim/midi_files.h"

namespace kelmidsim {

// The sound font --wav uses without --soundfont: the first General MIDI
// font of the usual Debian packages that is installed; "" when none is.
std::string defaultSoundFont();
// Whether the file can serve as the sound font (checked before a run);
// false with `why` set (one line) when not.
bool checkSoundFont(const std::string& path, std::string* why);

// Renders the messages (their virtual times from the first one) into a
// 16-bit stereo WAV file at 44.1 kHz, the level normalised so that the
// loudest sample is at -1 dBFS, with one second after the last message.
// False with `error` set when it cannot.
bool writeWav(const std::vector<TimedMessage>& messages, const std::string& soundFont,
              const std::string& path, std::string* error);

}  // namespace kelmidsim

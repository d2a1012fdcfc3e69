// The song the demo plays: a Standard MIDI File of our own making.
#pragma once

#include "sim/smf.h"

namespace kelmidsim {

sim::Smf demoSong();

}  // namespace kelmidsim

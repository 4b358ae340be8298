// The spoken clips of the hourly chime, one per hour of the day, carried
// inside the program ("assets/00.mp3" … "assets/23.mp3": MPEG-2 Layer III,
// 24 kHz, mono, 48 kbit/s, no tag). The console serves them to the framework
// by address. Read-only; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace hourlyvoice {

// The whole clip of an hour from 0 to 23; any other hour fails with
// "invalid announcement hour <hour>". The bytes live as long as the program.
base::Result<std::string_view> Read(int hour);

}  // namespace hourlyvoice

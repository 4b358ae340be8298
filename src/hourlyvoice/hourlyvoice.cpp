#include "hourlyvoice/hourlyvoice.h"

#include <fmt/format.h>

#include "embeddedClip.h"

namespace hourlyvoice {

base::Result<std::string_view> Read(int hour) {
  if (hour < 0 || hour > 23) {
    return base::Fail(fmt::format("invalid announcement hour {}", hour), base::ErrorKind::InvalidArgument);
  }
  std::string_view clip = internal::embeddedClip(fmt::format("assets/{:02d}.mp3", hour));
  // The build embeds all 24; a missing one is a broken build, not an input.
  if (clip.empty()) return base::Fail(fmt::format("invalid announcement hour {}", hour), base::ErrorKind::NotFound);
  return clip;
}

}  // namespace hourlyvoice

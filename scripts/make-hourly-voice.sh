#!/usr/bin/env bash
# Makes the 24 hourly chime clips src/hourlyvoice/assets/00.mp3 … 23.mp3 once:
# the spoken "现在是 N 点整", silence trimmed, fitted into 2.0-2.5 s, 24 kHz mono
# MPEG-2 Layer III at a constant 48 kbit/s without ID3 tag or Xing/LAME frame.
# The clips are committed; building and testing need none of these tools.
#
# Needs (by hand, only for this run): espeak-ng (voice cmn), sox, lame.
#   apt-get install --no-install-recommends espeak-ng sox lame
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/src/hourlyvoice/assets}"

for tool in espeak-ng sox soxi lame; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

lead=0.10      # silence before the voice (s)
speech_max=2.05  # the voice is sped up to fit when longer (s)
total=2.25     # every clip's length before encoding (s)

for hour in $(seq 0 23); do
  name=$(printf '%02d' "$hour")
  espeak-ng -v cmn -s 200 -w "$work/raw.wav" "现在是 $hour 点整"
  # 24 kHz mono; silence cut at both ends; peak at -1 dB (no clipping).
  sox "$work/raw.wav" -r 24000 -c 1 -b 16 "$work/trim.wav" \
    silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse norm -1
  len=$(soxi -D "$work/trim.wav")
  if awk -v l="$len" -v m="$speech_max" 'BEGIN { exit !(l > m) }'; then
    factor=$(awk -v l="$len" -v m="$speech_max" 'BEGIN { printf "%.4f", l / m }')
    sox "$work/trim.wav" "$work/fit.wav" tempo -s "$factor"
  else
    cp "$work/trim.wav" "$work/fit.wav"
  fi
  len=$(soxi -D "$work/fit.wav")
  # A little more silence than needed; the trim makes every clip exactly total.
  tail=$(awk -v t="$total" -v l="$len" -v a="$lead" 'BEGIN { printf "%.4f", t - l - a + 0.1 }')
  sox "$work/fit.wav" "$work/clip.wav" pad "$lead" "$tail" trim 0 "$total"
  lame --quiet -m m -b 48 --cbr -t "$work/clip.wav" "$out/$name.mp3"
done

ls -l "$out"

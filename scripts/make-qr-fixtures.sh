#!/usr/bin/env bash
# Regenerates the pictures of tests/fixtures/qr and the seed corpus of
# tests/fuzz/qr from Debian's qrencode and python3-pil (scripts/setup.sh
# installs both). The output is committed; run this only to change it.
#
# With --bench DIR it writes the larger pictures of bench/qr_scan.cpp into
# DIR instead (not committed): 1920x1080 screen shots with and without a code
# and a 20-megapixel picture.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${1:-}" = "--bench" ]; then
  dir="$2"
  mkdir -p "$dir"
  qrencode -l M -s 6 -m 4 -o "$dir/.code.png" "https://example.com/join?group=123456"
  /usr/bin/python3 - "$dir" <<'PY'
import random, sys
from PIL import Image, ImageDraw, ImageFont
d = sys.argv[1]
rnd = random.Random(1080)
def screen(with_code):
    img = Image.new("RGB", (1920, 1080), (240, 242, 245))
    g = ImageDraw.Draw(img)
    font = ImageFont.load_default()
    g.rectangle([0, 0, 1920, 48], fill=(38, 50, 70))
    g.rectangle([0, 48, 300, 1080], fill=(250, 250, 250))
    for i in range(18):
        g.ellipse([16, 64 + i * 56, 56, 104 + i * 56], fill=(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)))
        g.text((70, 78 + i * 56), "group %d  last message preview" % (100000 + i), fill=(30, 30, 30), font=font)
    y = 70
    while y < 1040:
        w = rnd.randrange(300, 1200)
        g.rounded_rectangle([340, y, 340 + w, y + 44], 10, fill=(255, 255, 255))
        words = " ".join("".join(chr(rnd.randrange(97, 123)) for _ in range(rnd.randrange(2, 9))) for _ in range(40))
        g.text((356, y + 16), words[: w // 7], fill=(20, 20, 20), font=font)
        y += 60
    photo = Image.effect_noise((640, 400), 60).convert("RGB")
    img.paste(photo, (360, 600))
    if with_code:
        code = Image.open(d + "/.code.png").convert("RGB")
        img.paste(code, (1200, 300))
    return img
screen(True).save(d + "/screen_code.png")
screen(False).save(d + "/screen_nocode.png")
big = Image.new("RGB", (5000, 4000), (180, 200, 220))
g = ImageDraw.Draw(big)
for _ in range(400):
    x, y = rnd.randrange(5000), rnd.randrange(4000)
    g.rectangle([x, y, x + rnd.randrange(20, 600), y + rnd.randrange(20, 400)],
                fill=(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)))
big.save(d + "/big_20mp.png", optimize=True)
PY
  rm -f "$dir/.code.png"
  ls -l "$dir"
  exit 0
fi
out="$root/tests/fixtures/qr"
fuzz="$root/tests/fuzz/qr"
mkdir -p "$out" "$fuzz"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

qrencode -l M -s 4 -m 4 -o "$tmp/code.png" "https://example.com/join?group=123456"
qrencode -l L -s 1 -m 2 -o "$tmp/tiny.png" "hi"

/usr/bin/python3 - "$tmp" "$out" "$fuzz" <<'PY'
import random, sys
from PIL import Image, ImageDraw, ImageFilter, ImageFont

tmp, out, fuzz = sys.argv[1:4]
rnd = random.Random(20261214)
code = Image.open(tmp + "/code.png").convert("L")
n = code.size[0]

def save(img, name, **kw):
    img.save(out + "/" + name, **kw)

# A plain code, as qrencode writes it (1-bit palette PNG).
Image.open(tmp + "/code.png").save(out + "/code.png", optimize=True)
# JPEG of a colour picture holding the code.
photo = Image.new("RGB", (480, 360), (200, 170, 120))
d = ImageDraw.Draw(photo)
for _ in range(40):
    x, y = rnd.randrange(480), rnd.randrange(360)
    d.ellipse([x, y, x + rnd.randrange(10, 60), y + rnd.randrange(10, 60)],
              fill=(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)))
photo.paste(code.convert("RGB"), (150, 80))
save(photo, "code.jpg", quality=70)
# GIF: the code in the first frame, an empty second frame.
f1 = code.convert("P")
f2 = Image.new("P", code.size, 255)
f1.save(out + "/code.gif", save_all=True, append_images=[f2], duration=100, loop=0)
# Alpha: dark modules on a transparent background.
rgba = Image.new("RGBA", code.size, (0, 0, 0, 0))
rgba.putalpha(code.point(lambda v: 255 if v < 128 else 0))
save(rgba, "code_alpha.png", optimize=True)
# Rotated by 17 degrees on white.
rot = code.rotate(17, resample=Image.BICUBIC, expand=True, fillcolor=255)
save(rot, "code_rotated.png", optimize=True)
# Noisy, blurred, low-quality JPEG.
big = code.resize((n * 3, n * 3), Image.NEAREST).convert("RGB").filter(ImageFilter.GaussianBlur(1.2))
px = big.load()
for y in range(big.size[1]):
    for x in range(big.size[0]):
        e = rnd.randrange(-50, 51)
        r, g, b = px[x, y]
        px[x, y] = (max(0, min(255, r + e)), max(0, min(255, g + e)), max(0, min(255, b + e)))
save(big, "code_noisy.jpg", quality=35)
# Inverted: light modules on dark.
save(code.point(lambda v: 255 - v), "code_inverted.png", optimize=True)
# The three finder patterns alone, where a code's corners would be.
m = 4  # module size in qrencode's output above
q = 4 * m
fo = Image.new("L", code.size, 255)
for (cx, cy) in [(q, q), (n - q - 7 * m, q), (q, n - q - 7 * m)]:
    fo.paste(code.crop((cx, cy, cx + 7 * m, cy + 7 * m)), (cx, cy))
save(fo, "finder_only.png", optimize=True)

# Pictures without a code.
land = Image.new("RGB", (640, 480))
d = ImageDraw.Draw(land)
for y in range(480):
    d.line([(0, y), (640, y)], fill=(90 + y // 6, 140 + y // 8, 220 - y // 5))
for _ in range(120):
    x, y = rnd.randrange(640), rnd.randrange(200, 480)
    d.polygon([(x, y), (x + rnd.randrange(-40, 40), y - rnd.randrange(20, 120)), (x + rnd.randrange(20, 80), y)],
              fill=(rnd.randrange(30, 90), rnd.randrange(80, 160), rnd.randrange(20, 70)))
save(land, "nocode_photo.jpg", quality=80)
# A chat-like screen of text lines and icons.
shot = Image.new("RGB", (720, 900), (245, 245, 245))
d = ImageDraw.Draw(shot)
font = ImageFont.load_default()
y = 10
while y < 880:
    d.rectangle([10, y, 42, y + 32], fill=(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)))
    d.rounded_rectangle([52, y, 52 + rnd.randrange(200, 600), y + 40], 8, fill=(255, 255, 255))
    words = " ".join("".join(chr(rnd.randrange(97, 123)) for _ in range(rnd.randrange(2, 9))) for _ in range(12))
    d.text((60, y + 14), words[:90], fill=(20, 20, 20), font=font)
    y += 56
save(shot, "nocode_text.png", optimize=True)
# Checkerboard and stripes: dense transitions without finder patterns.
chk = Image.new("L", (400, 400), 255)
d = ImageDraw.Draw(chk)
for by in range(0, 400, 10):
    for bx in range(0, 400, 10):
        if (bx // 10 + by // 10) % 2 == 0:
            d.rectangle([bx, by, bx + 9, by + 9], fill=0)
save(chk, "nocode_checker.png", optimize=True)

# Seeds for the fuzzer: small pictures of each format.
tiny = Image.open(tmp + "/tiny.png")
tiny.save(fuzz + "/tiny.png")
tiny.convert("L").save(fuzz + "/tiny.jpg", quality=50)
tiny.convert("P").save(fuzz + "/tiny.gif")
Image.new("RGBA", (8, 8), (0, 0, 0, 0)).save(fuzz + "/clear.png")
PY
ls -l "$out" "$fuzz"

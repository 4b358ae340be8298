#!/usr/bin/env python3
"""Draws src/webadmin/ui/ai-assistant-v1.png (1024 x 1536), the overview's
illustration: a friendly assistant figure on the console's dark ground.
Run once with /usr/bin/python3 (Pillow); the output is committed."""

import math
import pathlib

from PIL import Image, ImageDraw, ImageFilter

W, H = 1024, 1536
OUT = pathlib.Path(__file__).resolve().parent.parent / "src/webadmin/ui/ai-assistant-v1.png"


def lerp(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))


def main():
    img = Image.new("RGB", (W, H))
    px = ImageDraw.Draw(img)
    top, bottom = (12, 23, 40), (6, 11, 20)
    for y in range(H):
        px.line([(0, y), (W, y)], fill=lerp(top, bottom, y / H))

    glow = Image.new("RGB", (W, H))
    g = ImageDraw.Draw(glow)
    g.ellipse([212, 260, 812, 860], fill=(40, 80, 170))
    g.ellipse([120, 900, 900, 1480], fill=(60, 45, 140))
    glow = glow.filter(ImageFilter.GaussianBlur(120))
    img = Image.blend(img, glow, 0.45)
    d = ImageDraw.Draw(img)

    # Orbit rings.
    for r, col in ((330, (79, 141, 255)), (400, (93, 226, 245)), (470, (139, 124, 255))):
        d.ellipse([512 - r, 620 - r * 0.42, 512 + r, 620 + r * 0.42], outline=col, width=3)

    # Body.
    d.rounded_rectangle([292, 860, 732, 1360], radius=150, fill=(17, 30, 50), outline=(79, 141, 255), width=6)
    d.rounded_rectangle([402, 960, 622, 1120], radius=36, fill=(12, 23, 40), outline=(93, 226, 245), width=4)
    for i, col in enumerate(((66, 217, 155), (240, 185, 93), (255, 114, 133))):
        d.ellipse([442 + i * 56, 1020, 474 + i * 56, 1052], fill=col)
    # Neck and head.
    d.rectangle([472, 780, 552, 880], fill=(17, 30, 50))
    d.rounded_rectangle([272, 380, 752, 800], radius=170, fill=(17, 30, 50), outline=(93, 226, 245), width=8)
    d.rounded_rectangle([332, 470, 692, 700], radius=110, fill=(8, 17, 31))
    for cx in (432, 592):
        d.ellipse([cx - 42, 545, cx + 42, 629], fill=(93, 226, 245))
        d.ellipse([cx - 16, 570, cx + 16, 602], fill=(237, 246, 255))
    d.arc([452, 610, 572, 680], start=20, end=160, fill=(93, 226, 245), width=8)
    # Antenna.
    d.line([(512, 380), (512, 290)], fill=(139, 124, 255), width=10)
    d.ellipse([482, 250, 542, 310], fill=(139, 124, 255))
    # Ears.
    for x in (232, 752):
        d.rounded_rectangle([x, 520, x + 40, 660], radius=18, fill=(79, 141, 255))

    # Stars.
    for k in range(90):
        x = (k * 379) % W
        y = (k * 811) % H
        s = 1 + (k % 3)
        b = 120 + (k * 37) % 120
        d.ellipse([x, y, x + s, y + s], fill=(b, b + 10 if b < 245 else 255, 255))
    # Chat bubbles.
    d.rounded_rectangle([90, 1180, 300, 1270], radius=30, fill=(79, 141, 255))
    d.polygon([(250, 1265), (290, 1265), (300, 1300)], fill=(79, 141, 255))
    d.rounded_rectangle([730, 1220, 950, 1310], radius=30, fill=(139, 124, 255))
    for i in range(3):
        d.ellipse([140 + i * 45, 1212, 166 + i * 45, 1238], fill=(237, 246, 255))
        d.ellipse([785 + i * 45, 1252, 811 + i * 45, 1278], fill=(237, 246, 255))
    for a in range(0, 360, 30):
        x = 512 + 470 * math.cos(math.radians(a))
        y = 620 + 470 * 0.42 * math.sin(math.radians(a))
        d.ellipse([x - 6, y - 6, x + 6, y + 6], fill=(93, 226, 245))

    img = img.quantize(colors=96, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
    img.save(OUT, optimize=True)
    print(f"{OUT}: {OUT.stat().st_size} bytes")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Renders the companion's avatar clips into ui/public/avatar/video/.

Zavad, the speech-bubble character of the app icon, drawn frame by frame as
SVG (rendered by rsvg-convert) and encoded by ffmpeg as WebM, VP9 with an
alpha channel, so the transparent companion window shows only the character.
Every clip is 976 x 1280 pixels at 30 frames per second:

  idle.webm        3 frames, a still
  hello-vp9.webm   102 frames, waves hello (played once, holds its last frame)
  speak-vp9.webm   85 frames, talks (loops)

The rendered clips are committed, so building the program needs neither tool.
Run again after changing the drawing: python3 icons/render_avatar.py
"""

import math
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

WIDTH, HEIGHT, FPS = 976, 1280, 30
HERE = os.path.dirname(os.path.abspath(__file__))
OUT_DIR = os.path.join(HERE, "..", "ui", "public", "avatar", "video")

INK = "#2a1b4a"


def frame_svg(bob=0.0, blink=1.0, mouth=0.0, smile=1.0, wave=None, lean=0.0, sparkle=1.0):
    """One frame. bob: vertical offset in px; blink: eye openness 0..1;
    mouth: openness 0..1; smile: curve of the closed mouth; wave: angle of the
    raised right arm in degrees (None: arm at rest); lean: body tilt in degrees;
    sparkle: scale of the star."""
    cx = WIDTH / 2
    body_y = 300 + bob
    eye_ry = max(4.0, 58 * blink)
    # The mouth: a smile when closed, an open rounded mouth while talking.
    mouth_y = 748 + bob
    if mouth < 0.05:
        mouth_svg = (f'<path d="M{cx - 70} {mouth_y - 6} q70 {54 * smile} 140 0" fill="none" '
                     f'stroke="{INK}" stroke-width="24" stroke-linecap="round"/>')
    else:
        h = 14 + 64 * mouth
        w = 62 + 16 * mouth
        mouth_svg = (
            f'<ellipse cx="{cx}" cy="{mouth_y + h / 2 - 10}" rx="{w}" ry="{h / 2 + 8}" fill="{INK}"/>'
            f'<ellipse cx="{cx}" cy="{mouth_y + h - 6}" rx="{w * 0.55}" ry="{max(6, h * 0.22)}" fill="#ff7fae"/>'
        )
    left_arm = (f'<g transform="rotate({-18 + lean} {cx - 300} {body_y + 500})">'
                f'<rect x="{cx - 372}" y="{body_y + 470}" width="92" height="190" rx="46" '
                f'fill="url(#body)" stroke="url(#rim)" stroke-width="12"/></g>')
    if wave is None:
        right_arm = (f'<g transform="rotate({18 + lean} {cx + 300} {body_y + 500})">'
                     f'<rect x="{cx + 280}" y="{body_y + 470}" width="92" height="190" rx="46" '
                     f'fill="url(#body)" stroke="url(#rim)" stroke-width="12"/></g>')
    else:
        right_arm = (f'<g transform="rotate({wave} {cx + 262} {body_y + 440})">'
                     f'<rect x="{cx + 216}" y="{body_y + 230}" width="92" height="220" rx="46" '
                     f'fill="url(#body)" stroke="url(#rim)" stroke-width="12"/></g>')
    star_s = 1.0 * sparkle
    return f'''<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" viewBox="0 0 {WIDTH} {HEIGHT}">
  <defs>
    <linearGradient id="body" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#ffffff"/>
      <stop offset="1" stop-color="#ece4ff"/>
    </linearGradient>
    <linearGradient id="rim" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#ff7ab8"/>
      <stop offset="1" stop-color="#7c5cff"/>
    </linearGradient>
    <radialGradient id="glow" cx="0.5" cy="0.5" r="0.5">
      <stop offset="0" stop-color="#b59cff" stop-opacity="0.55"/>
      <stop offset="0.7" stop-color="#ff9ccc" stop-opacity="0.18"/>
      <stop offset="1" stop-color="#ff9ccc" stop-opacity="0"/>
    </radialGradient>
  </defs>
  <ellipse cx="{cx}" cy="{1178}" rx="{250 - bob * 1.5}" ry="36" fill="{INK}" opacity="0.28"/>
  <circle cx="{cx}" cy="{body_y + 330}" r="440" fill="url(#glow)"/>
  <g transform="rotate({lean} {cx} {body_y + 620})">
    <rect x="{cx - 170}" y="{body_y + 640}" width="120" height="150" rx="56" fill="url(#rim)"/>
    <rect x="{cx + 50}" y="{body_y + 640}" width="120" height="150" rx="56" fill="url(#rim)"/>
    {left_arm}
    {right_arm}
    <rect x="{cx - 300}" y="{body_y}" width="600" height="690" rx="270" fill="url(#body)" stroke="url(#rim)" stroke-width="16"/>
    <path d="M{cx - 210} {body_y + 150} q50 -90 150 -102" fill="none" stroke="#ffffff" stroke-width="26" stroke-linecap="round" opacity="0.9"/>
    <ellipse cx="{cx - 96}" cy="{body_y + 320}" rx="44" ry="{eye_ry}" fill="{INK}"/>
    <ellipse cx="{cx + 96}" cy="{body_y + 320}" rx="44" ry="{eye_ry}" fill="{INK}"/>
    {'' if blink < 0.35 else f'<circle cx="{cx - 82}" cy="{body_y + 300}" r="14" fill="#ffffff"/><circle cx="{cx + 110}" cy="{body_y + 300}" r="14" fill="#ffffff"/>'}
    <circle cx="{cx - 196}" cy="{body_y + 420}" r="36" fill="#ff8fc4" opacity="0.65"/>
    <circle cx="{cx + 196}" cy="{body_y + 420}" r="36" fill="#ff8fc4" opacity="0.65"/>
    {mouth_svg}
  </g>
  <g transform="translate({cx + 300} {body_y - 10}) scale({star_s})">
    <path d="M0 -56l15 37 37 15-37 15-15 37-15-37-37-15 37-15z" fill="url(#rim)"/>
  </g>
</svg>
'''


def blink_at(i, closes):
    """Eye openness at frame i, closing briefly around each frame in `closes`."""
    for c in closes:
        d = abs(i - c)
        if d <= 2:
            return [0.1, 0.45, 0.85][d]
    return 1.0


def idle_frames():
    return [frame_svg() for _ in range(3)]


def hello_frames(count=102):
    frames = []
    for i in range(count):
        t = i / FPS
        # The arm rises over the first 10 frames, waves, and is lowered over the last 12.
        rise = min(1.0, i / 10)
        fall = min(1.0, (count - 1 - i) / 12)
        amount = min(rise, fall)
        wave = (42 + 22 * math.sin(t * 2 * math.pi * 1.6)) * amount + 140 * (1 - amount)
        frames.append(frame_svg(
            bob=-14 * math.sin(t * 2 * math.pi * 0.8),
            blink=blink_at(i, [60]),
            mouth=0.35 + 0.25 * math.sin(t * 2 * math.pi * 1.6) if 8 < i < 80 else 0.0,
            smile=1.2,
            wave=wave if amount > 0.02 else None,
            lean=4 * math.sin(t * 2 * math.pi * 0.8),
            sparkle=1.0 + 0.25 * math.sin(t * 2 * math.pi * 1.2),
        ))
    return frames


def speak_frames(count=85):
    frames = []
    for i in range(count):
        t = i / count  # one loop: every curve closes on itself
        mouth = abs(math.sin(t * 2 * math.pi * 5)) * (0.55 + 0.45 * abs(math.sin(t * 2 * math.pi * 2)))
        frames.append(frame_svg(
            bob=-8 * math.sin(t * 2 * math.pi * 2),
            blink=blink_at(i, [40]),
            mouth=mouth,
            lean=2.5 * math.sin(t * 2 * math.pi),
            sparkle=1.0 + 0.2 * math.sin(t * 2 * math.pi * 2),
        ))
    return frames


def render(name, svgs, work):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    def one(item):
        index, svg = item
        svg_path = os.path.join(folder, "f%04d.svg" % index)
        with open(svg_path, "w") as f:
            f.write(svg)
        subprocess.run(["rsvg-convert", "-w", str(WIDTH), "-h", str(HEIGHT), "-o",
                        os.path.join(folder, "f%04d.png" % index), svg_path], check=True)
    with ThreadPoolExecutor(max_workers=4) as pool:
        list(pool.map(one, enumerate(svgs)))
    out = os.path.join(OUT_DIR, name)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-framerate", str(FPS),
                    "-i", os.path.join(folder, "f%04d.png"), "-c:v", "libvpx-vp9",
                    "-pix_fmt", "yuva420p", "-b:v", "0", "-crf", "38", "-row-mt", "1",
                    "-deadline", "good", "-an", out], check=True)
    print("wrote", os.path.relpath(out), os.path.getsize(out), "bytes", file=sys.stderr)


def main():
    for tool in ("rsvg-convert", "ffmpeg"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is needed (scripts/install-deps.sh installs it)")
    os.makedirs(OUT_DIR, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="avatar-") as work:
        render("idle.webm", idle_frames(), work)
        render("hello-vp9.webm", hello_frames(), work)
        render("speak-vp9.webm", speak_frames(), work)


if __name__ == "__main__":
    main()

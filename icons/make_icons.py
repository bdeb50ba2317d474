#!/usr/bin/env python3
"""Renders the program's icons from icon.svg.

Writes the bundle icons beside this script, the multi-size Windows icon
icon.ico, and the page's logo ui/public/app-icon.png. Needs rsvg-convert
(Debian librsvg2-bin). Run it again after editing icon.svg and commit the
images it wrote.
"""

import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "icon.svg"

# File name -> edge length in pixels.
PNG_OUTPUTS = {
    HERE / "32x32.png": 32,
    HERE / "128x128.png": 128,
    HERE / "128x128@2x.png": 256,
    HERE / "icon.png": 512,
    # The page draws its logo at 52 and 38 CSS pixels; twice 76 keeps it sharp on high-density screens.
    HERE.parent / "ui" / "public" / "app-icon.png": 152,
}

ICO_SIZES = (16, 24, 32, 48, 64, 128, 256)
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def render(size: int, target: Path) -> None:
    target.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        ["rsvg-convert", "--width", str(size), "--height", str(size), "--format", "png",
         "--output", str(target), str(SOURCE)],
        check=True,
    )


def png_size(data: bytes) -> tuple[int, int]:
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        raise ValueError("not a PNG image")
    return struct.unpack(">II", data[16:24])


def ico_from_pngs(images: list[bytes]) -> bytes:
    """An ICO container whose entries are PNG images (readable by every Windows since Vista)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    directory = b""
    for data in images:
        width, height = png_size(data)
        if width > 256 or height > 256:
            raise ValueError(f"an icon entry may be at most 256 pixels, got {width}x{height}")
        # 256 is written as 0 in the one-byte size fields.
        directory += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + directory + b"".join(images)


def main() -> int:
    if shutil.which("rsvg-convert") is None:
        print("make_icons: rsvg-convert not found (install librsvg2-bin)", file=sys.stderr)
        return 1
    for target, size in PNG_OUTPUTS.items():
        render(size, target)
    with tempfile.TemporaryDirectory() as scratch:
        images = []
        for size in ICO_SIZES:
            path = Path(scratch) / f"{size}.png"
            render(size, path)
            images.append(path.read_bytes())
    (HERE / "icon.ico").write_bytes(ico_from_pngs(images))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# Writes a tagged library for bench/scan_library.sh: COUNT files (default
# 20 000) of 10 tracks per album in FLAC, MP3, Ogg Vorbis and AAC, from short
# templates made by sox, flac, lame and ffmpeg and tagged by python3-mutagen;
# every fourth album has a cover.jpg of its own. With VELMORA_EMBEDDED_ART=1
# the files are FLAC, MP3 and AAC only and every third album carries a
# 600x600 cover embedded in each of its files instead. VELMORA_LIBRARY_MIX=flac-heavy
# writes the mix most collections have: by album 61.5 % FLAC, 29 % MP3 and
# 9.5 % AAC, a distinct embedded cover in every third album, every twentieth
# album on two discs in one folder (track numbers starting again on the
# second) and every thirteenth a compilation of various artists.
# VELMORA_LIBRARY_MIX=ogg-opus writes FLAC, Ogg Vorbis and Opus albums in
# turn, every second album with a distinct 600x600 cover embedded in each of
# its files (a picture block in FLAC, METADATA_BLOCK_PICTURE in Ogg).
# VELMORA_LIBRARY_MIX=shared-cover is the flac-heavy mix whose albums with a
# cover all embed one and the same image.
# Usage: bench/make_tagged_library.sh DIR [COUNT]
set -euo pipefail
dir="${1:?usage: make_tagged_library.sh DIR [COUNT]}"
count="${2:-20000}"
mkdir -p "$dir"
tmp="$(mktemp -d /tmp/velmora-tagged-templates.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
sox -n -r 44100 -c 1 -b 16 "$tmp/t.wav" synth 0.05 sine 440
flac -s -f -o "$tmp/t.flac" "$tmp/t.wav"
lame --quiet "$tmp/t.wav" "$tmp/t.mp3"
ffmpeg -v error -y -i "$tmp/t.wav" -c:a libvorbis "$tmp/t.ogg"
ffmpeg -v error -y -i "$tmp/t.wav" -c:a aac "$tmp/t.m4a"
ffmpeg -v error -y -i "$tmp/t.wav" -c:a libopus "$tmp/t.opus"
ffmpeg -v error -y -f lavfi -i color=c=blue:s=32x32 -frames:v 1 "$tmp/cover.jpg"
ffmpeg -v error -y -f lavfi -i testsrc=s=600x600 -frames:v 1 -q:v 4 "$tmp/embedded.jpg"
mix="${VELMORA_LIBRARY_MIX:-}"
case "$mix" in "" | even) ;; flac-heavy | ogg-opus | shared-cover) ;; *) echo "VELMORA_LIBRARY_MIX is even, flac-heavy, ogg-opus or shared-cover" >&2; exit 1 ;; esac
/usr/bin/python3 - "$dir" "$count" "$tmp" "${VELMORA_EMBEDDED_ART:-0}" "$mix" <<'PY'
import base64, os, shutil, sys
from mutagen.flac import FLAC, Picture
from mutagen.mp3 import MP3
from mutagen.id3 import APIC, TCMP, TIT2, TPE1, TPE2, TPOS, TALB, TRCK
from mutagen.mp4 import MP4Cover
from mutagen.oggopus import OggOpus
from mutagen.oggvorbis import OggVorbis
from mutagen.mp4 import MP4
root, count, tmp, embedded = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] == "1"
shared = sys.argv[5] == "shared-cover"
heavy = sys.argv[5] == "flac-heavy" or shared
ogg_opus = sys.argv[5] == "ogg-opus"
embedded = embedded or heavy or ogg_opus
kinds = ["flac", "ogg", "opus"] if ogg_opus else ["flac", "mp3", "m4a"] if embedded else ["flac", "mp3", "ogg", "m4a"]


def album_kind(album):
    if not heavy:
        return kinds[album % len(kinds)]
    # 613 is prime to 1000: the formats spread evenly over the albums.
    slot = album * 613 % 1000
    return "flac" if slot < 615 else "mp3" if slot < 905 else "m4a"


cover = open(os.path.join(tmp, "cover.jpg"), "rb").read()
big = open(os.path.join(tmp, "embedded.jpg"), "rb").read()
for i in range(count):
    album, track = divmod(i, 10)
    kind = album_kind(album)
    artist = "Artist %d" % (album // 10)
    title = "Album %d" % album
    two_discs = heavy and album % 20 == 7
    compilation = heavy and album % 13 == 5
    disc, number = (track // 5 + 1, track % 5 + 1) if two_discs else (1, track + 1)
    album_artist = "Various Artists" if compilation else artist
    d = os.path.join(root, artist, title)
    if compilation:
        artist = "Artist %d" % (album * 7 + track)
    if track == 0:
        os.makedirs(d, exist_ok=True)
        if not embedded and album % 4 == 0:
            open(os.path.join(d, "cover.jpg"), "wb").write(cover + b"album-%d" % album)
    name = "%d-%02d Song %d.%s" % (disc, number, track + 1, kind) if two_discs else "%02d Song %d.%s" % (track + 1, track + 1, kind)
    dst = os.path.join(d, name)
    shutil.copyfile(os.path.join(tmp, "t." + kind), dst)
    if kind in ("flac", "ogg", "opus"):
        f = FLAC(dst) if kind == "flac" else OggVorbis(dst) if kind == "ogg" else OggOpus(dst)
        f["title"], f["artist"], f["album"], f["tracknumber"] = "Song %d" % (track + 1), artist, title, str(number)
        if heavy:
            f["albumartist"], f["discnumber"] = album_artist, str(disc)
            if compilation:
                f["compilation"] = "1"
    elif kind == "m4a":
        f = MP4(dst)
        f["\xa9nam"], f["\xa9ART"], f["\xa9alb"] = ["Song %d" % (track + 1)], [artist], [title]
        f["trkn"] = [(number, 5 if two_discs else 10)]
        if heavy:
            f["aART"], f["disk"] = [album_artist], [(disc, 2 if two_discs else 1)]
            if compilation:
                f["cpil"] = True
    else:
        f = MP3(dst)
        f.add_tags()
        for frame in (TIT2(encoding=3, text="Song %d" % (track + 1)), TPE1(encoding=3, text=artist),
                      TALB(encoding=3, text=title), TRCK(encoding=3, text=str(number))):
            f.tags.add(frame)
        if heavy:
            f.tags.add(TPE2(encoding=3, text=album_artist))
            f.tags.add(TPOS(encoding=3, text=str(disc)))
            if compilation:
                f.tags.add(TCMP(encoding=3, text="1"))
    if embedded and (album % 2 == 0 if ogg_opus else (album // 3) % 3 == 0):
        # Bytes after the image's end make each album's cover its own.
        art = big if shared else big + b"album-%d" % album
        if kind in ("flac", "ogg", "opus"):
            pic = Picture()
            pic.type, pic.mime, pic.width, pic.height, pic.depth, pic.data = 3, "image/jpeg", 600, 600, 24, art
            if kind == "flac":
                f.add_picture(pic)
            else:
                f["metadata_block_picture"] = [base64.b64encode(pic.write()).decode("ascii")]
        elif kind == "m4a":
            f["covr"] = [MP4Cover(art, imageformat=MP4Cover.FORMAT_JPEG)]
        else:
            f.tags.add(APIC(encoding=3, mime="image/jpeg", type=3, desc="", data=art))
    f.save()
PY
# Settled: files written within a scan's own second would count as changed.
find "$dir" -type f -exec touch -d '-1 hour' {} +
echo "$(find "$dir" -type f ! -name cover.jpg | wc -l) tagged files in $dir"

#!/usr/bin/env bash
# bench/scan_library.sh on a library of awkward files (empty, truncated,
# garbage, tags of another kind than the file's, a file named for another
# format), one round: it exits 0 and prints its result lines. Then, with a
# stand-in for the bench program whose first scan cannot run and whose
# TagLib loop reads in no measurable time: the failed round is named with its
# reason, the rest is printed, the ratios over the zero time read "n/a", and
# the script exits 1.
# Run as: check_scan_library.sh <bench/scan_library.sh> <build dir>
set -euo pipefail
bench=$1 build=$2
tmp=$(mktemp -d)
left=()
trap 'rm -rf -- "$tmp" "${left[@]}"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in bc taskset sox flac lame ffmpeg id3v2 /usr/bin/python3; do
  command -v "$tool" > /dev/null || fail "missing $tool (scripts/deps)"
done
export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/data XDG_CACHE_HOME=$tmp/home/cache XDG_CONFIG_HOME=$tmp/home/config
mkdir -p "$HOME"

lib=$tmp/library
a=$lib/Awkward
mkdir -p "$a" "$lib/Album" "$tmp/t"
sox -n -r 44100 -c 2 -b 16 "$tmp/t/t.wav" synth 0.2 sine 440
sox -n -r 44100 -c 2 -b 16 "$tmp/t/t.aiff" synth 0.2 sine 440
flac -s -f -o "$tmp/t/t.flac" "$tmp/t/t.wav"
lame --quiet "$tmp/t/t.wav" "$tmp/t/t.mp3"
ffmpeg -v error -y -i "$tmp/t/t.wav" -c:a libvorbis -map_metadata -1 "$tmp/t/t.ogg"
: > "$a/empty.flac"
head -c 100 "$tmp/t/t.flac" > "$a/truncated.flac"
printf 'not an mp3 frame\n%.0s' {1..256} > "$a/garbage.mp3"
: > "$a/id3-only.mp3"
id3v2 -t "Only a tag" -a "Nobody" "$a/id3-only.mp3"
cp "$tmp/t/t.mp3" "$a/ape-tagged.mp3"
cp "$tmp/t/t.mp3" "$a/two-tags.mp3"
id3v2 -1 -t "Version one" "$a/two-tags.mp3"
id3v2 -2 -t "Version two" "$a/two-tags.mp3"
cp "$tmp/t/t.aiff" "$a/id3.aiff"
cp "$tmp/t/t.wav" "$a/id3.wav"
cp "$tmp/t/t.ogg" "$a/no-comments.ogg"
cp "$tmp/t/t.ogg" "$a/ogg-named.mp3"
{ printf 'DSD '; printf 'x%.0s' {1..200}; } > "$a/header-only.dsf"
cp "$tmp/t/t.flac" "$lib/Album/01 Track.flac"
/usr/bin/python3 - "$a" "$lib/Album/01 Track.flac" <<'PY'
import sys
from mutagen.aiff import AIFF
from mutagen.apev2 import APEv2
from mutagen.flac import FLAC
from mutagen.id3 import TIT2, TPE1
from mutagen.wave import WAVE
a, track = sys.argv[1:]
ape = APEv2()
ape["Title"], ape["Artist"] = "APE title", "APE artist"
ape.save(a + "/ape-tagged.mp3")
for kind, name in ((AIFF, "id3.aiff"), (WAVE, "id3.wav")):
    f = kind(a + "/" + name)
    f.add_tags()
    f.tags.add(TIT2(text=[name]))
    f.tags.add(TPE1(text=["ID3 artist"]))
    f.save()
f = FLAC(track)
f["title"], f["album"], f["artist"] = "Track", "Album", "Artist"
f.save()
PY
[ "$(find "$lib" -type f | wc -l)" = 12 ] || fail "the library does not hold 12 files"
# Settled, as a library is: the scan takes a file changed within a few
# seconds of its catalogued time for unchanged.
find "$lib" -type f -exec touch -d '1 hour ago' {} +

# What a run leaves for inspection (its log and its catalog) goes with the test.
run() {
  local out=$1 rc=0
  shift
  env "$@" bash "$bench" "$lib" > "$out" 2> "$out.err" || rc=$?
  while read -r path; do left+=("$path"); done < <(sed -n -e 's/^files: .*(log: \(.*\))$/\1/p' \
    -e 's|^catalog: \(/tmp/velmora-bench-support-[^/]*\)/.*|\1|p' "$out")
  return "$rc"
}
# No ratio went to bc with a divisor of 0, and no value to printf that is none.
no_arithmetic_error() {
  ! grep -E "Divide by zero|Runtime error|invalid number" "$1" "$1.err" ||
    fail "$2 printed an arithmetic error"
}

mpd=1
for tool in mpd mpc /usr/bin/time; do
  command -v "$tool" > /dev/null || { echo "no $tool: the MPD side is left out"; mpd=0; }
done
rc=0
run "$tmp/real.out" VELMORA_BUILD_DIR="$build" VELMORA_BENCH_ROUNDS=1 VELMORA_BENCH_MPD=$mpd || rc=$?
[ "$rc" = 0 ] || { cat "$tmp/real.out" "$tmp/real.out.err"; fail "the bench exited $rc on the awkward library"; }
cat "$tmp/real.out"
for want in "^files: 12 " "^TagLib read loop \(1 thread\) +[0-9.]+ " "^full scan \(every pass\) +[0-9.]+ " \
            "^full scan / TagLib loop time \(medians\): " "^no-change rescan: [0-9.]+% " \
            "^rescan after [0-9]+ files retagged: [0-9.]+% " "^catalog: /" "^per-format cost per file, flac "; do
  grep -qE "$want" "$tmp/real.out" || fail "no line matching $want"
done
if [ "$mpd" = 1 ]; then
  grep -qE "^MPD database build \(mpd \+ mpc\) +[0-9.]+ " "$tmp/real.out" || fail "no MPD line"
fi
no_arithmetic_error "$tmp/real.out" "the bench"
# A ratio over the TagLib loop reads n/a exactly when the loop's median time is 0.
tl=$(sed -n 's/^TagLib read loop (1 thread) *\([0-9.]*\) .*/\1/p' "$tmp/real.out")
ratio=$(sed -n 's|^full scan / TagLib loop time (medians): \([^ ]*\) .*|\1|p' "$tmp/real.out")
if [ "$tl" = 0.00 ] && [ "$(sed -n 's/^rounds: 1; TagLib loop seconds: \([0-9.]*\) .*/\1/p' "$tmp/real.out")" = 0.000 ]; then
  [ "$ratio" = n/a ] || fail "a zero TagLib time gave the ratio $ratio"
else
  [[ "$ratio" =~ ^[0-9.]+$ ]] || fail "a TagLib time of $tl gave the ratio $ratio"
fi

# The stand-in: the real program, but its first scan fails and its TagLib
# loop reports no time.
stand_in=$tmp/stand-in
mkdir -p "$stand_in/bench"
cat > "$stand_in/bench/bench_scan_library" <<EOF2
#!/usr/bin/env bash
set -euo pipefail
case "\$1" in
  taglib) "$build/bench/bench_scan_library" "\$@" | sed -E 's/\b(seconds|cpu_seconds)=[0-9.]+/\1=0.000/g' ;;
  scan)
    if mkdir "$stand_in/first-scan" 2> /dev/null; then
      echo "[bench] a log line" >&2
      echo "stand-in: this scan cannot run" >&2
      echo "[bench] another log line" >&2
      exit 3
    fi
    exec "$build/bench/bench_scan_library" "\$@" ;;
  *) exec "$build/bench/bench_scan_library" "\$@" ;;
esac
EOF2
chmod +x "$stand_in/bench/bench_scan_library"
if run "$tmp/stand-in.out" VELMORA_BUILD_DIR="$stand_in" VELMORA_BENCH_ROUNDS=2 VELMORA_BENCH_MPD=0 \
  VELMORA_BENCH_FORMATS=0; then
  fail "the bench exited 0 after a failed scan"
fi
cat "$tmp/stand-in.out" "$tmp/stand-in.out.err"
grep -qxF "round 1 of $(cd "$lib" && pwd -P): the scan failed (exit 3): stand-in: this scan cannot run" \
  "$tmp/stand-in.out" || fail "the failed round is not named with its reason"
for want in "^rounds: 2; TagLib loop seconds: 0.000 0.000 \(CPU 0.000 0.000\); full scan seconds: n/a [0-9.]+ " \
            "^full scan \(every pass\) +[0-9.]+ " "^full scan / TagLib loop time \(medians\): n/a " \
            "^full scan / TagLib loop CPU \(medians\): n/a$" "^rescan after [0-9]+ files retagged: [0-9.]+% " \
            "^catalog: /"; do
  grep -qE "$want" "$tmp/stand-in.out" || fail "after the failed round, no line matching $want"
done
no_arithmetic_error "$tmp/stand-in.out" "the bench with a failed round"
echo "PASS"

#!/usr/bin/env bash
# A full library scan of DIR (every pass) into a fresh catalog under a
# temporary support folder, printed side by side with a bare single-threaded
# TagLib read loop over the same files and with MPD's database build of the
# same folder: seconds, CPU seconds, files per second, peak RSS; then, on the
# scan's catalog, two no-change rescans (the first must cost no more than the
# second), a forced rescan and a rescan after a new
# folder at DIR's root (one album's files copied there for the run, then
# removed), each as a ratio to the fresh full scan of the same round (and the
# new folder's rescan, whole and its walk, as a ratio to the forced rescan's), and a
# rescan after 100 files spread over DIR (every Nth audio file, or the next
# one mutagen can read) had their title retagged by python3-mutagen, as the
# share of the full scan; it must find those files new or changed (besides
# the ones a no-change rescan finds: files whose tags could not be read), and
# their titles and file times are put back after it (and on any exit of this
# script). The
# sides run in turn, ROUNDS times each (VELMORA_BENCH_ROUNDS, default 3), and
# the medians are compared: on a shared machine one run of either side can
# take half as long again as the next. MPD (Debian's mpd and mpc) gets a
# throwaway configuration with db_file and music_directory; it is timed from
# its start until `mpc update --wait` returns with the database complete
# (VELMORA_BENCH_MPD=0 leaves it out). The album thumbnails are made after
# the tracks are listed: the time until they are all made is printed beside
# the scan's (whose CPU seconds include them). The catalog of the median scan is kept
# for inspection; the last line names it. A tagged library to scan:
# bench/make_tagged_library.sh DIR 20000. With a second, larger library
# (LARGER, e.g. 100 000 files) both are measured, their rounds interleaved,
# and the full scan's cost per file in LARGER is printed as a ratio to its
# cost in DIR (seconds and CPU seconds per file, medians).
# Every side (the TagLib loop, the scan, MPD) runs pinned to the same cores
# (taskset -c VELMORA_BENCH_CPUS, default the machine's last
# VELMORA_BENCH_CORES cores, 4 by default), so that ratios compare cost at
# equal means; the load is printed before each round and every wall time
# has its CPU seconds beside it, every ratio in both. The thumbnails' own
# CPU seconds (MPD makes none) are printed on a line of their own, with the
# CPU ratio to MPD without them. The post-walk tail (from the walk's end to
# the end of the passes the scan leaves running) is printed as a share of the
# full scan, and the median round's commits of the catalog's writer, by the
# committing thread, with the log frames they wrote per track. Then, once per
# library, the cost per file of
# each audio format for the scan and for MPD, each run on a tree of hard
# links to that format's files only (VELMORA_BENCH_FORMATS=0 leaves it out).
# A run that fails is named when it does, with its reason; the report then
# prints what the other runs gave ("n/a" for what is missing and for a ratio
# over 0), and the script exits 1.
# Usage: bench/scan_library.sh DIR [LARGER]   (binaries from $VELMORA_BUILD_DIR, default build)
set -euo pipefail
dirs=("${1:?usage: scan_library.sh DIR [LARGER]}")
[ $# -ge 2 ] && dirs+=("$2")
build="${VELMORA_BUILD_DIR:-build}"
bin="$build/bench/bench_scan_library"
rounds="${VELMORA_BENCH_ROUNDS:-3}"
with_mpd="${VELMORA_BENCH_MPD:-1}"
with_formats="${VELMORA_BENCH_FORMATS:-1}"
cores="${VELMORA_BENCH_CORES:-4}"
[[ "$cores" =~ ^[1-9][0-9]*$ ]] || { echo "VELMORA_BENCH_CORES must be a positive number" >&2; exit 1; }
all_cores=$(nproc --all)
[ "$cores" -le "$all_cores" ] || cores=$all_cores
cpus="${VELMORA_BENCH_CPUS:-$((all_cores - cores))-$((all_cores - 1))}"
pin=(taskset -c "$cpus")
pinned_cores=$("${pin[@]}" nproc) || { echo "cannot pin to cores $cpus" >&2; exit 1; }
[ -x "$bin" ] || { echo "missing $bin (scripts/build bench_scan_library)" >&2; exit 1; }
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "VELMORA_BENCH_ROUNDS must be a positive number" >&2; exit 1; }
if [ "$with_mpd" != 0 ]; then
  for tool in mpd mpc /usr/bin/time; do
    command -v "$tool" > /dev/null || { echo "missing $tool (scripts/deps; or VELMORA_BENCH_MPD=0)" >&2; exit 1; }
  done
fi
log="$(mktemp /tmp/velmora-scan-library-log.XXXXXX)"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for k in "${!dirs[@]}"; do
  dirs[k]="$(cd "${dirs[k]}" && pwd -P)"
  # Every side reads from the page cache.
  find "${dirs[k]}" -type f -print0 | xargs -0 cat > /dev/null
done

# Retags 100 audio files of a library and puts them back: retag.py STATE DIR
# retag|restore. STATE (with copies of the files beside it) holds what they
# were from before the first change to the last restore.
retag_dir="$(mktemp -d /tmp/velmora-bench-retag.XXXXXX)"
cat > "$retag_dir/retag.py" <<'PY'
import json, os, shutil, sys
import mutagen

state, root, word = sys.argv[1:]


# Back as they were to the byte: mutagen may lay out a tag it rewrites
# otherwise than the generator did.
def restore():
    if not os.path.exists(state):
        return
    entries = json.load(open(state))
    for i, e in enumerate(entries):
        with open(e["path"], "r+b") as f:
            f.write(open("%s.%d" % (state, i), "rb").read())
            f.truncate()
        os.utime(e["path"], ns=(e["atime_ns"], e["mtime_ns"]))
    os.remove(state)
    for i in range(len(entries)):
        os.remove("%s.%d" % (state, i))


restore()
if word == "retag":
    files = []
    for top, dirs, names in os.walk(root):
        dirs.sort()
        files += [os.path.join(top, n) for n in sorted(names)
                  if n.rsplit(".", 1)[-1].lower() in ("flac", "mp3", "m4a", "ogg", "opus")]
    # Every Nth file, then the others in turn: a file mutagen cannot read
    # (empty, truncated, not what its name says) gives way to the next.
    step = max(1, len(files) // 100)
    tags = []
    for p in files[::step] + [p for i, p in enumerate(files) if i % step]:
        if len(tags) == 100:
            break
        try:
            f = mutagen.File(p, easy=True)
        except Exception:
            continue
        if f is not None:
            tags.append((p, f))
    entries = []
    for i, (p, f) in enumerate(tags):
        st = os.stat(p)
        entries.append({"path": p, "title": list(f.get("title", [])), "atime_ns": st.st_atime_ns,
                        "mtime_ns": st.st_mtime_ns})
        shutil.copyfile(p, "%s.%d" % (state, i))
    with open(state + ".new", "w") as out:
        json.dump(entries, out)
    os.replace(state + ".new", state)
    for (p, f), e in zip(tags, entries):
        f["title"] = [t + " (retagged)" for t in e["title"]] or ["retagged"]
        f.save()
    print(len(tags))
else:
    print("restored")
PY
retag_cmd() { printf '/usr/bin/python3 %q %q %q' "$retag_dir/retag.py" "$retag_dir/state-$1" "${dirs[$1]}"; }
restore_retagged() {
  local k ok=1
  for k in "${!dirs[@]}"; do
    [ -e "$retag_dir/state-$k" ] || continue
    eval "$(retag_cmd "$k") restore" > /dev/null || ok=0
  done
  if [ "$ok" = 1 ]; then rm -rf -- "$retag_dir"; else echo "retagged files not restored: see $retag_dir" >&2; fi
}
trap restore_retagged EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A value, a median or a ratio that a round did not give (it failed, or a
# divisor was 0) reads "n/a" wherever it is printed.
is_num() { [[ "$1" =~ ^-?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?$ ]]; }
field() {
  local v
  v=$(sed -n "s/.*\b$2=\([^ ]*\).*/\1/p" <<< "$1" | head -1)
  echo "${v:-n/a}"
}
# The line of a run's output that starts with $1 (none: nothing).
line() { grep "^$1" <<< "$2" || true; }
# The field $2 of the line $1 of a run's output $3.
line_field() { field "$(line "$1" "$3")" "$2"; }
# The middle of the arguments that are numbers (the lower middle for an
# even count).
median() {
  local v=() x
  for x in "$@"; do is_num "$x" && v+=("$x"); done
  [ "${#v[@]}" -gt 0 ] || { echo n/a; return; }
  printf '%s\n' "${v[@]}" | sort -g | sed -n "$(( (${#v[@]} + 1) / 2 ))p"
}
ratio() {
  local q=
  [[ "$1 $2" == *n/a* ]] || q=$(echo "($1) / ($2)" | bc -l 2>/dev/null)
  echo "${q:-n/a}"
}
# Word $1 of an MPD build's "seconds cpu_seconds peak_rss_mb songs" $2.
mpd_field() {
  local v
  v=$(cut -d' ' -f"$1" <<< "$2")
  echo "${v:-n/a}"
}
# $2 printed in the printf format $1 when it is a number, else n/a.
num() { if is_num "$2"; then printf "$1" "$2"; else printf 'n/a'; fi; }

# Runs one side of a round (named $1 in its failure): its output in
# side_out, its errors into the log. A run that fails is named, with its exit
# code and the last line it wrote that is not a log line, and the bench goes
# on: the report prints what the other rounds and sides gave.
failed_runs=0
run_side() {
  local what=$1 err rc=0
  shift
  err="$(mktemp /tmp/velmora-bench-err.XXXXXX)"
  side_out="$("$@" 2>"$err")" || rc=$?
  cat "$err" >> "$log"
  if [ "$rc" != 0 ]; then
    failed_runs=$((failed_runs + 1))
    printf '%s failed (exit %s): %s\n' "$what" "$rc" "$(grep -v '^\[' "$err" | tail -n 1)"
  fi
  rm -f -- "$err"
}

# One database build of $dir by MPD in a throwaway folder: "seconds cpu_seconds
# peak_rss_mb songs".
mpd_build() {
  local tmp sock t0 t1 pid songs ok=1
  tmp="$(mktemp -d /tmp/velmora-bench-mpd.XXXXXX)"
  sock="$tmp/socket"
  cat > "$tmp/mpd.conf" <<EOF2
music_directory "$dir"
db_file "$tmp/db"
log_file "$tmp/log"
pid_file "$tmp/pid"
bind_to_address "$sock"
audio_output {
  type "null"
  name "null"
}
EOF2
  t0=$(date +%s.%N)
  # Without a database file MPD starts a full update at once; the update
  # asked for here waits behind it.
  /usr/bin/time -f '%U %S %M' -o "$tmp/time" "${pin[@]}" mpd --no-daemon "$tmp/mpd.conf" 2>>"$log" &
  pid=$!
  for _ in $(seq 600); do
    mpc -q --host="$sock" status > /dev/null 2>&1 && break
    sleep 0.05
  done
  mpc -q --host="$sock" update --wait >>"$log" 2>&1 || { echo "mpc update --wait failed" >&2; ok=0; }
  t1=$(date +%s.%N)
  songs=$(mpc --host="$sock" stats 2>>"$log" | sed -n 's/^Songs: *//p')
  # MPD itself is told to end (not the timing process), so its times are written.
  kill "$(cat "$tmp/pid" 2>/dev/null || echo "$pid")" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # The last line: a signalled end puts a line of its own before it.
  read -r user sys rss_kb < <(tail -n 1 "$tmp/time")
  rm -rf -- "$tmp"
  [ "$ok" = 1 ] || return 1
  echo "$(echo "$t1 - $t0" | bc -l) $(echo "${user:-0} + ${sys:-0}" | bc -l) $(echo "${rss_kb:-0} / 1024" | bc -l) ${songs:-0}"
}

# Round i of library k is entry k * rounds + i.
all_taglibs=() all_scans=() all_mpd=() round_loads=()
for ((i = 0; i < rounds; i++)); do
  round_loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  for k in "${!dirs[@]}"; do
    dir="${dirs[k]}"
    j=$((k * rounds + i))
    run_side "round $((i + 1)) of $dir: the TagLib loop" "${pin[@]}" "$bin" taglib "$dir"
    all_taglibs[j]="$side_out"
    run_side "round $((i + 1)) of $dir: the scan" \
      env VELMORA_BENCH_RETAG="$(retag_cmd "$k")" "${pin[@]}" "$bin" scan "$dir"
    all_scans[j]="$side_out"
    if [ "$with_mpd" != 0 ]; then
      run_side "round $((i + 1)) of $dir: MPD's database build" mpd_build
      all_mpd[j]="$side_out"
    fi
  done
done

# The report of library k; sets sc_secs, sc_cpu and files.
report() {
  local k=$1 i
  dir="${dirs[k]}"
  taglibs=() scans=() tl_times=() sc_times=() mpd_runs=() mpd_times=()
  for ((i = 0; i < rounds; i++)); do
    taglibs+=("${all_taglibs[k * rounds + i]}")
    scans+=("${all_scans[k * rounds + i]}")
    tl_times+=("$(field "${taglibs[i]}" seconds)")
    sc_times+=("$(line_field scan: seconds "${scans[i]}")")
    if [ "$with_mpd" != 0 ]; then
      mpd_runs+=("${all_mpd[k * rounds + i]}")
      mpd_times+=("$(mpd_field 1 "${mpd_runs[i]}")")
    fi
  done
  tl_secs=$(median "${tl_times[@]}")
  sc_secs=$(median "${sc_times[@]}")
  # The runs whose times are the medians speak for their side.
  taglib="" scan=""
  for ((i = 0; i < rounds; i++)); do [ "${tl_times[i]}" = "$tl_secs" ] && { taglib="${taglibs[i]}"; break; }; done
  for ((i = 0; i < rounds; i++)); do [ "${sc_times[i]}" = "$sc_secs" ] && { scan="${scans[i]}"; break; }; done
  # The other scans' catalogs go.
  for s in "${scans[@]}"; do
    [ "$s" = "$scan" ] && continue
    support=$(sed -n 's|^catalog: \(/tmp/velmora-bench-support-[^/]*\)/.*|\1|p' <<< "$s" | tail -1)
    [ -n "$support" ] && rm -rf -- "$support"
  done
  rss_all=() sc_cpus=() tl_cpus=() forced=() added=() nochange=() nochange_cpu=() forced_cpu=() added_cpu=()
  second=() second_cpu=() retag=() retag_cpu=() added_forced=() added_forced_cpu=()
  for ((i = 0; i < rounds; i++)); do
    s="${scans[i]}"
    rss_all+=("$(line_field peak_rss_mb peak_rss_mb "$s")")
    sc_cpus+=("$(line_field scan: cpu_seconds "$s")")
    tl_cpus+=("$(field "${taglibs[i]}" cpu_seconds)")
    nochange+=("$(line_field rescan: percent_of_full "$s")")
    forced+=("$(line_field forced_rescan: ratio_to_full "$s")")
    added+=("$(line_field new_folder_rescan: ratio_to_full "$s")")
    nochange_cpu+=("$(line_field rescan: cpu_percent_of_full "$s")")
    forced_cpu+=("$(line_field forced_rescan: cpu_ratio_to_full "$s")")
    added_cpu+=("$(line_field new_folder_rescan: cpu_ratio_to_full "$s")")
    second+=("$(line_field second_rescan: percent_of_full "$s")")
    second_cpu+=("$(line_field second_rescan: cpu_percent_of_full "$s")")
    retag+=("$(line_field retag_rescan: percent_of_full "$s")")
    retag_cpu+=("$(line_field retag_rescan: cpu_percent_of_full "$s")")
    added_forced+=("$(num %.3f "$(ratio "$(line_field new_folder_rescan: seconds "$s")" \
      "$(line_field forced_rescan: seconds "$s")")")")
    added_forced_cpu+=("$(num %.3f "$(ratio "$(line_field new_folder_rescan: cpu_seconds "$s")" \
      "$(line_field forced_rescan: cpu_seconds "$s")")")")
  done
  sc_rss=$(printf '%s\n' "${rss_all[@]}" | grep -v '^n/a$' | sort -g | tail -1 || true)

  tl_fps=$(field "$taglib" files_per_second); tl_rss=$(field "$taglib" peak_rss_mb)
  scan_line=$(line scan: "$scan"); rescan_line=$(line rescan: "$scan")
  sc_fps=$(field "$scan_line" files_per_second)
  files=$(field "$scan_line" files)
  sc_cpu=$(median "${sc_cpus[@]}")
  tl_cpu=$(median "${tl_cpus[@]}")
  printf 'library: %s\n' "$dir"
  printf 'files: %s (log: %s)\n' "$files" "$log"
  printf 'load average before: %s; 1-minute load at the start of each round: %s\n' "$load_before" "${round_loads[*]}"
  printf 'cores: every side pinned to %s core(s) (taskset -c %s) of %s\n' "$pinned_cores" "$cpus" "$all_cores"
  printf 'rounds: %s; TagLib loop seconds: %s (CPU %s); full scan seconds: %s (CPU %s)\n' "$rounds" "${tl_times[*]}" \
    "${tl_cpus[*]}" "${sc_times[*]}" "${sc_cpus[*]}"
  printf '%-34s %10s %10s %12s %12s\n' "" "seconds" "CPU s" "files/s" "peak RSS MB"
  printf '%-34s %10s %10s %12s %12s\n' "TagLib read loop (1 thread)" "$(num %.2f "$tl_secs")" \
    "$(num %.2f "$tl_cpu")" "$(num %.0f "$tl_fps")" "$(num %.1f "$tl_rss")"
  printf '%-34s %10s %10s %12s %12s\n' "full scan (every pass)" "$(num %.2f "$sc_secs")" "$(num %.2f "$sc_cpu")" \
    "$(num %.0f "$sc_fps")" "$(num %.1f "${sc_rss:-n/a}")"
  if [ "$with_mpd" != 0 ]; then
    mpd_secs=$(median "${mpd_times[@]}")
    mpd_run=""
    for r in "${mpd_runs[@]}"; do [ "$(mpd_field 1 "$r")" = "$mpd_secs" ] && { mpd_run="$r"; break; }; done
    mpd_cpu=$(mpd_field 2 "$mpd_run") mpd_rss=$(mpd_field 3 "$mpd_run") mpd_songs=$(mpd_field 4 "$mpd_run")
    printf '%-34s %10s %10s %12s %12s\n' "MPD database build (mpd + mpc)" "$(num %.2f "$mpd_secs")" \
      "$(num %.2f "$mpd_cpu")" "$(num %.0f "$(ratio "$mpd_songs" "$mpd_secs")")" "$(num %.1f "$mpd_rss")"
    mpd_cpus=()
    for r in "${mpd_runs[@]}"; do mpd_cpus+=("$(mpd_field 2 "$r")"); done
    printf 'MPD build seconds: %s; CPU seconds: %s; songs in its database: %s\n' "${mpd_times[*]}" "${mpd_cpus[*]}" \
      "$mpd_songs"
    printf 'full scan / MPD database build time (medians): %s (target <= 0.80)\n' \
      "$(num %.2f "$(ratio "$sc_secs" "$mpd_secs")")"
    printf 'full scan / MPD database build CPU (medians): %s (target <= 1.50)\n' \
      "$(num %.2f "$(ratio "$sc_cpu" "$(median "${mpd_cpus[@]}")")")"
  fi
  thumbs_done=()
  for ((i = 0; i < rounds; i++)); do thumbs_done+=("$(line_field scan: thumbnails_done_s "${scans[i]}")"); done
  printf 'album thumbnails all made %s s after the full scan started (median; rounds %s; %s encoded; the full scan CPU includes them)\n' \
    "$(num %.2f "$(median "${thumbs_done[@]}")")" "${thumbs_done[*]}" "$(field "$scan_line" thumbnails_encoded)"
  thumbs_cpu=()
  for ((i = 0; i < rounds; i++)); do thumbs_cpu+=("$(line_field scan: thumbnails_cpu_seconds "${scans[i]}")"); done
  thumb_cpu=$(median "${thumbs_cpu[@]}")
  printf 'thumbnail encoding CPU seconds: %s (median; rounds %s), %s%% of the full scan CPU\n' \
    "$(num %.2f "$thumb_cpu")" "${thumbs_cpu[*]}" "$(num %.1f "$(ratio "100 * $thumb_cpu" "$sc_cpu")")"
  if [ "$with_mpd" != 0 ]; then
    printf 'full scan CPU without the thumbnails / MPD database build CPU (medians): %s (target <= 1.50)\n' \
      "$(num %.2f "$(ratio "$sc_cpu - $thumb_cpu" "$(median "${mpd_cpus[@]}")")")"
  fi
  helds=()
  for ((i = 0; i < rounds; i++)); do helds+=("$(line_field scan: write_held_s "${scans[i]}")"); done
  held=$(median "${helds[@]}")
  # Every catalog write of the scan goes through one connection, one writer
  # at a time: no number of cores brings the full scan below this.
  printf "write connection held by the scan's writers: %s s (median; rounds %s), %s%% of the full scan's time\n" \
    "$(num %.2f "$held")" "${helds[*]}" "$(num %.0f "$(ratio "100 * $held" "$sc_secs")")"
  tails=()
  for ((i = 0; i < rounds; i++)); do tails+=("$(line_field tail: post_walk_percent "${scans[i]}")"); done
  # After the walk: the last tag reads, the materialization, the repairs,
  # the snapshot and the passes the scan leaves running.
  printf 'post-walk tail: %s%% of the full scan time (median; rounds %s; target <= 5%%); median round: %s\n' \
    "$(median "${tails[@]}")" "${tails[*]}" "$(line tail: "$scan" | sed 's/^tail: //')"
  frames_all=()
  for ((i = 0; i < rounds; i++)); do frames_all+=("$(line_field commits: frames_per_track "${scans[i]}")"); done
  printf 'log frames per track: %s (median; rounds %s; target <= 2.5)\n' "$(median "${frames_all[@]}")" "${frames_all[*]}"
  printf 'commits by writer thread (commits/log frames), median round: %s\n' \
    "$(line commits: "$scan" | sed 's/^commits: //')"
  printf 'peak RSS MB of the scan side by round (the table shows the highest): %s\n' "${rss_all[*]}"
  printf 'full scan / TagLib loop time (medians): %s (target <= 3.00)\n' "$(num %.2f "$(ratio "$sc_secs" "$tl_secs")")"
  printf 'full scan / TagLib loop CPU (medians): %s\n' "$(num %.2f "$(ratio "$sc_cpu" "$tl_cpu")")"
  printf 'no-change rescan: %s%% of the full scan time (median; rounds %s; target <= 5%%), %s%% of its CPU (rounds %s), %s\n' \
    "$(median "${nochange[@]}")" "${nochange[*]}" "$(median "${nochange_cpu[@]}")" "${nochange_cpu[*]}" \
    "$(field "$rescan_line" walk_outcome)"
  printf 'second no-change rescan: %s%% of the full scan time (median; rounds %s), %s%% of its CPU (rounds %s); first / second: %s time, %s CPU (target <= 1.00)\n' \
    "$(median "${second[@]}")" "${second[*]}" "$(median "${second_cpu[@]}")" "${second_cpu[*]}" \
    "$(num %.2f "$(ratio "$(median "${nochange[@]}")" "$(median "${second[@]}")")")" \
    "$(num %.2f "$(ratio "$(median "${nochange_cpu[@]}")" "$(median "${second_cpu[@]}")")")"
  printf 'forced rescan / fresh full scan of the same round: %s time, %s CPU (medians; rounds %s / %s; target <= 1.20)\n' \
    "$(num %.2f "$(median "${forced[@]}")")" "$(num %.2f "$(median "${forced_cpu[@]}")")" "${forced[*]}" "${forced_cpu[*]}"
  printf 'rescan after a new root folder / fresh full scan: %s time, %s CPU (medians; rounds %s / %s; target <= 1.20)\n' \
    "$(num %.2f "$(median "${added[@]}")")" "$(num %.2f "$(median "${added_cpu[@]}")")" "${added[*]}" "${added_cpu[*]}"
  printf 'rescan after a new root folder / forced rescan of the same round: %s time, %s CPU (medians; rounds %s / %s; target <= 0.50)\n' \
    "$(num %.2f "$(median "${added_forced[@]}")")" "$(num %.2f "$(median "${added_forced_cpu[@]}")")" \
    "${added_forced[*]}" "${added_forced_cpu[*]}"
  line '\(forced_rescan\|new_folder_rescan\):' "$scan" | sed 's/^/median round: /'
  retag_line=$(line retag_rescan: "$scan")
  printf 'rescan after %s files retagged: %s%% of the full scan time (median; rounds %s; target <= 5%%), %s%% of its CPU (rounds %s); files_new_or_changed=%s (median round)\n' \
    "$(field "$retag_line" files_retagged)" "$(median "${retag[@]}")" "${retag[*]}" "$(median "${retag_cpu[@]}")" \
    "${retag_cpu[*]}" "$(field "$retag_line" files_new_or_changed)"
  [ -z "$retag_line" ] || sed 's/^/median round: /' <<< "$retag_line"
  if [ -n "${VELMORA_SCAN_PARALLEL:-}" ]; then workers="$VELMORA_SCAN_PARALLEL (VELMORA_SCAN_PARALLEL)"; else workers=default; fi
  printf 'scan workers: %s\n' "$workers"
  line 'phases: ' "$scan" | sed 's/^phases: /full scan phases: /'
  line 'rescan_phases: ' "$scan" | sed 's/^rescan_phases: /no-change rescan phases: /'
  line 'forced_rescan_phases: ' "$scan" | sed 's/^forced_rescan_phases: /forced rescan phases: /'
  line 'new_folder_rescan_phases: ' "$scan" | sed 's/^new_folder_rescan_phases: /new-folder rescan phases: /'
  line 'retag_rescan_phases: ' "$scan" | sed 's/^retag_rescan_phases: /retag rescan phases: /'
  forced_walk=$(line_field 'forced_rescan_phases: ' walk_ms "$scan")
  added_walk=$(line_field 'new_folder_rescan_phases: ' walk_ms "$scan")
  if is_num "$forced_walk" && [ "$forced_walk" -gt 0 ]; then
    printf 'rescan after a new root folder: walk %s ms / forced rescan walk %s ms: %s (median round)\n' \
      "$added_walk" "$forced_walk" "$(num %.2f "$(ratio "$added_walk" "$forced_walk")")"
  fi
  printf 'load average after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
  line 'catalog: ' "$scan" | tail -1
}

# The cost per file of each format in library k, one run of each side on a
# tree of hard links to that format's files (their folders as they are).
format_costs() {
  local k=$1 ext sub n secs cpu support
  dir="${dirs[k]}"
  for ext in flac mp3 m4a ogg opus; do
    n=$(find "$dir" -type f -name "*.$ext" | wc -l)
    [ "$n" -gt 0 ] || continue
    sub="$(mktemp -d "$(dirname "$dir")/velmora-bench-$ext.XXXXXX")"
    /usr/bin/python3 - "$dir" "$sub" ".$ext" <<'PY'
import os, sys
src, dst, ext = sys.argv[1:]
for top, _, names in os.walk(src):
    for name in names:
        if name.endswith(ext):
            to = os.path.join(dst, os.path.relpath(top, src))
            os.makedirs(to, exist_ok=True)
            os.link(os.path.join(top, name), os.path.join(to, name))
PY
    run_side "the $ext files' scan of ${dirs[k]}" "${pin[@]}" "$bin" full "$sub"
    secs=$(line_field scan: seconds "$side_out")
    cpu=$(line_field scan: cpu_seconds "$side_out")
    support=$(sed -n 's|^catalog: \(/tmp/velmora-bench-support-[^/]*\)/.*|\1|p' <<< "$side_out" | tail -1)
    [ -n "$support" ] && rm -rf -- "$support"
    printf 'per-format cost per file, %-4s (%s files, one run each): scan %s ms (CPU %s ms)' "$ext" "$n" \
      "$(num %.3f "$(ratio "1000 * $secs" "$n")")" "$(num %.3f "$(ratio "1000 * $cpu" "$n")")"
    if [ "$with_mpd" != 0 ]; then
      dir="$sub"
      run_side "MPD's database build of the $ext files of ${dirs[k]}" mpd_build
      dir="${dirs[k]}"
      printf '; MPD %s ms (CPU %s ms)' "$(num %.3f "$(ratio "1000 * $(mpd_field 1 "$side_out")" "$n")")" \
        "$(num %.3f "$(ratio "1000 * $(mpd_field 2 "$side_out")" "$n")")"
    fi
    printf '\n'
    rm -rf -- "$sub"
  done
}

report 0
[ "$with_formats" != 0 ] && format_costs 0
if [ "${#dirs[@]}" -gt 1 ]; then
  small_secs=$sc_secs small_cpu=$sc_cpu small_files=$files
  echo
  report 1
  [ "$with_formats" != 0 ] && format_costs 1
  echo
  printf 'full scan cost per file, %s files against %s (medians): %s in seconds, %s in CPU seconds (target <= 1.10)\n' \
    "$files" "$small_files" "$(num %.2f "$(ratio "$sc_secs * $small_files" "$files * $small_secs")")" \
    "$(num %.2f "$(ratio "$sc_cpu * $small_files" "$files * $small_cpu")")"
fi
if [ "$failed_runs" != 0 ]; then
  echo "$failed_runs run(s) failed (named above; their errors are in $log)" >&2
  exit 1
fi

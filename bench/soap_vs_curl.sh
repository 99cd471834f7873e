#!/usr/bin/env bash
# One SOAP round trip against gmediarender: bench_soap versus curl posting the
# same envelope, in one run. Needs root (network namespace) and gmediarender.
# Prints both mean times and the ratio (target: at most 1.2).
#
#   bench/soap_vs_curl.sh [build-dir]   (default: build)
set -euo pipefail
build=${1:-build}
bin="$build/bench/bench_soap"
[ -x "$bin" ] || { echo "no $bin; build the bench_soap target first" >&2; exit 1; }
command -v gmediarender >/dev/null || { echo "gmediarender is not installed" >&2; exit 1; }

ns=vmbench$$
host_if=vmb${$}h
ns_if=vmb${$}n
host_ip=203.0.113.249
ns_ip=203.0.113.250
port=49494
work=$(mktemp -d)
cleanup() {
  [ -n "${gmr_pid:-}" ] && kill "$gmr_pid" 2>/dev/null || true
  ip link del "$host_if" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip link add "$host_if" type veth peer name "$ns_if"
ip link set "$ns_if" netns "$ns"
ip addr add "$host_ip/30" dev "$host_if"
ip link set "$host_if" up
ip -n "$ns" addr add "$ns_ip/30" dev "$ns_if"
ip -n "$ns" link set "$ns_if" up
ip -n "$ns" link set lo up
ip -n "$ns" route add 239.0.0.0/8 dev "$ns_if"

ip netns exec "$ns" gmediarender -I "$ns_if" --gstout-audiosink=fakesink -f "Velmora Bench" \
  -u 6f1c2a9e-0b7d-4c55-9e2a-000000b3c401 --port "$port" --logfile "$work/gmr.log" &
gmr_pid=$!

desc="http://$ns_ip:$port/description.xml"
for _ in $(seq 1 100); do
  curl -s -o "$work/desc.xml" "$desc" && break
  sleep 0.2
done
ctl=$(tr -d '\n' <"$work/desc.xml" | grep -o '<service>[^!]*</service>' | sed 's#</service>#&\n#g' |
      grep 'AVTransport' | grep -o '<controlURL>[^<]*' | head -n1 | sed 's#<controlURL>##')
[ -n "$ctl" ] || { echo "no AVTransport control URL in $desc" >&2; exit 1; }
case "$ctl" in /*) url="http://$ns_ip:$port$ctl" ;; *) url="http://$ns_ip:$port/$ctl" ;; esac

# The envelope exactly as the program sends it.
printf '%s\n' '<?xml version="1.0"?>' \
  '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"' \
  '            s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">' \
  '  <s:Body>' \
  '    <u:GetTransportInfo xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">' \
  '      <InstanceID>0</InstanceID>' \
  '    </u:GetTransportInfo>' \
  '  </s:Body>' >"$work/env.xml"
printf '%s' '</s:Envelope>' >>"$work/env.xml"

ours_us=$(VELMORA_SOAP_URL="$url" "$bin" --benchmark_format=json 2>/dev/null |
          python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"])')

runs=300
curl_us=$(for _ in $(seq 1 $runs); do
  curl -s -o /dev/null -w '%{time_total}\n' -X POST \
    -H 'Content-Type: text/xml; charset="utf-8"' \
    -H 'SOAPAction: "urn:schemas-upnp-org:service:AVTransport:1#GetTransportInfo"' \
    --data-binary @"$work/env.xml" "$url"
done | awk '{ s += $1 } END { printf "%.1f", s / NR * 1e6 }')

python3 - "$ours_us" "$curl_us" <<'PY'
import sys
ours, curl = float(sys.argv[1]), float(sys.argv[2])
print(f"SOAP GetTransportInfo round trip: velmora {ours:.1f} us, curl {curl:.1f} us, ratio {ours / curl:.2f} (target <= 1.2)")
PY

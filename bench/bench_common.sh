# Helpers the comparison scripts share (sourced).

# A loopback port free at the time of asking.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# The median of the numbers on stdin, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# a / b with two decimals (0 when b is 0).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
# wait_for_line <file> <prefix> <tenths of a second>: until a line of the file starts with the prefix.
wait_for_line() {
    for _ in $(seq "$3"); do grep -q "^$2 " "$1" 2>/dev/null && return 0; sleep 0.1; done
    return 1
}
# The 1-, 5- and 15-minute load averages.
load() { cut -d' ' -f1-3 /proc/loadavg; }
# field <file> <name>: the rest of the line "<name> <rest>".
field() { sed -n "s/^$2 //p" "$1"; }

# Helpers the comparison scripts share (sourced).

# The peers (nginx, ip) live in /usr/sbin, which an ordinary account's PATH lacks.
case ":$PATH:" in *:/usr/sbin:*) ;; *) PATH="$PATH:/usr/sbin:/sbin" ;; esac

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
# empty_netns <name> <host link> <namespace link> <a.b.c>: a network namespace
# whose only link leads to an otherwise empty a.b.c.0/24 and whose default
# route points at an address nobody holds, so nothing leaves it. The web
# application's name and the name server are addresses of that /24 nobody
# holds: their packets are dropped as on a network with no way out.
# Needs root. empty_netns_remove <name> <host link> ends what runs inside and
# removes it.
empty_netns() {
    local ns=$1 host_if=$2 ns_if=$3 subnet=$4
    ip netns add "$ns"
    ip link add "$host_if" type veth peer name "$ns_if" netns "$ns"
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "$ns_if" addrgenmode none
    ip -n "$ns" addr add "$subnet.2/24" dev "$ns_if"
    ip -n "$ns" link set "$ns_if" up
    ip -n "$ns" route add default via "$subnet.254" dev "$ns_if"
    ip link set "$host_if" up
    mkdir -p "/etc/netns/$ns"
    printf '127.0.0.1 localhost\n::1 localhost\n%s.250 app.velmora.example\n' "$subnet" >"/etc/netns/$ns/hosts"
    echo "nameserver $subnet.253" >"/etc/netns/$ns/resolv.conf"
}
empty_netns_remove() {
    local pid
    for pid in $(ip netns pids "$1" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip link del "$2" 2>/dev/null || true
    ip netns del "$1" 2>/dev/null || true
    rm -rf "/etc/netns/$1"
}

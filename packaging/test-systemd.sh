#!/usr/bin/env bash
# The installed package under a real systemd: a Debian 12 root made by
# debootstrap (kept under the build tree between runs), booted with
# systemd-nspawn --boot on an overlay of it, the .deb installed there and the
# two units checked as an operator meets them.
#
# Usage: packaging/test-systemd.sh BUILD_DIR [--prepare]
#   BUILD_DIR holds the package (quarld_*.deb) and the cached root
#   (BUILD_DIR/systemd-test/); --prepare only makes the root.
#
# Needs root, debootstrap and systemd-nspawn; skips (exit 0, with a message)
# without them, or when the container cannot boot for a reason outside the
# package (no mirror, a kernel or host that refuses the container). The
# mirror is the one this machine's own apt sources name. Every wait is
# bounded; the container and the mounts are taken down by their pid and
# path whatever happens.
set -euo pipefail

build=${1:?usage: packaging/test-systemd.sh BUILD_DIR [--prepare]}
build=$(cd "$build" && pwd)
mode=${2:-test}
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "test-systemd: skipped: $*"; exit 0; }
fail() { echo "test-systemd: FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v debootstrap >/dev/null || skip "no debootstrap (scripts/install-deps.sh installs it)"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (package systemd-container)"

# The Debian mirror of this machine's apt configuration (deb822 .sources or
# one-line sources.list), for bookworm itself rather than its security suite.
mirror() {
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk 'BEGIN { RS = ""; FS = "\n" }
             { uri = ""; ok = 0
               for (i = 1; i <= NF; i++) {
                   if ($i ~ /^URIs:/) { split($i, w, " "); uri = w[2] }
                   if ($i ~ /^Suites:/ && $i ~ /(^|[ \t])bookworm([ \t]|$)/) ok = 1 }
               if (ok && uri != "") { print uri; exit } }' "$file"
    done
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/) { if ($(i + 1) == "bookworm") print $i; break } }' "$file"
    done
}

# The root holds what the package depends on, as the container has no
# network: systemd to boot, and the libraries the programs link. The
# package's own Depends are checked against it after the build.
include="systemd,systemd-sysv,dbus,adduser,init-system-helpers,libbpf1,libcurl4,libssl3,zlib1g,libstdc++6,libgcc-s1,libelf1"
cache="$build/systemd-test"
root="$cache/debian12"
mkdir -p "$cache"
if [ ! -f "$root/.quarld-include" ] || [ "$(cat "$root/.quarld-include")" != "$include" ]; then
    url=$(mirror | head -n 1)
    [ -n "$url" ] || skip "no Debian 12 mirror in this machine's apt sources"
    rm -rf "$root" "$root.new"
    echo "test-systemd: debootstrap of Debian 12 into $root"
    if ! timeout 1200 debootstrap --variant=minbase --include="$include" bookworm "$root.new" "$url" \
            >"$cache/debootstrap.log" 2>&1; then
        tail -n 5 "$cache/debootstrap.log"
        rm -rf "$root.new"
        skip "debootstrap failed (see $cache/debootstrap.log)"
    fi
    rm -f "$root.new"/var/cache/apt/archives/*.deb
    echo "$include" >"$root.new/.quarld-include"
    mv "$root.new" "$root"
fi
[ "$mode" = --prepare ] && { echo "test-systemd: root ready in $root"; exit 0; }

echo "test-systemd: building the package"
rm -f "$build"/quarld_*.deb "$build"/quarld-dbgsym_*.ddeb
cmake --build "$build" --target package >"$cache/package.log" 2>&1 || { tail -n 20 "$cache/package.log"; fail "the package build"; }
deb=$(ls -t "$build"/quarld_*.deb | head -n 1)
ddeb=$(ls -t "$build"/quarld-dbgsym_*.ddeb | head -n 1)
# lintian, hardening and the debug symbols, before anything is installed.
bash "$here/check-deb.sh" "$deb" "$ddeb" >"$cache/check-deb.log" 2>&1 || { cat "$cache/check-deb.log"; fail "check-deb.sh"; }
echo "test-systemd: $(tail -n 1 "$cache/check-deb.log")"
for p in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[(|].*//; s/ //g'); do
    dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        fail "the package depends on $p, which the cached root lacks: add it to include= in $0"
done

# ---------------------------------------------------------------------------
# The container: an overlay of the cached root, so that every run starts from
# the same system.
run=$(mktemp -d "$cache/run.XXXXXX")
nspawn=""
mounted=""
failures=0
teardown() {
    if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
        kill -TERM "$nspawn" 2>/dev/null || true  # nspawn shuts the container down
        for _ in $(seq 1 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
        kill -KILL "$nspawn" 2>/dev/null || true
        wait "$nspawn" 2>/dev/null || true
    fi
    if [ -n "$mounted" ]; then
        umount "$mounted" 2>/dev/null || umount -l "$mounted" 2>/dev/null || true
    fi
    rm -rf "$run"
}
trap teardown EXIT
trap 'exit 130' INT TERM

mkdir -p "$run/upper" "$run/work" "$run/merged"
mount -t overlay overlay -o "lowerdir=$root,upperdir=$run/upper,workdir=$run/work" "$run/merged" 2>/dev/null ||
    skip "this machine refuses an overlay mount for the container's root"
mounted="$run/merged"
sys="$run/merged"
machine=quarldtest
printf '127.0.0.1 localhost\n::1 localhost\n' >"$sys/etc/hosts"
echo "$machine" >"$sys/etc/hostname"
cp "$deb" "$sys/root/quarld.deb"

# Test certificates: a CA and the collector's certificate for localhost, a
# CA for the machines and the container's client certificate.
certs="$run/certs"
mkdir -p "$certs"
(
    cd "$certs"
    ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    ca=(-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign)
    openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=Test CA" "${ca[@]}"
    openssl req "${ec[@]}" -keyout server.key -out server.csr -subj "/CN=localhost"
    printf 'subjectAltName=DNS:localhost\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out server.pem -extfile server.ext
    openssl req -x509 "${ec[@]}" -keyout machines.key -out machines.pem -days 2 -subj "/CN=Test machines CA" "${ca[@]}"
    openssl req "${ec[@]}" -keyout client.key -out client.csr -subj "/CN=$machine"
    printf 'subjectAltName=DNS:%s\nextendedKeyUsage=clientAuth\n' "$machine" >client.ext
    openssl x509 -req -in client.csr -CA machines.pem -CAkey machines.key -CAcreateserial -days 2 -out client.pem \
        -extfile client.ext
) >"$run/openssl.log" 2>&1 || { cat "$run/openssl.log"; fail "making the test certificates"; }
mkdir -p "$sys/root/certs"
cp "$certs"/{ca.pem,server.pem,server.key,machines.pem,client.pem,client.key} "$sys/root/certs/"

# Booted as an operator's container would be, with what this host needs:
# no machined or system bus here (--register=no --keep-unit), and nspawn's
# own system-call filter and capability set let the BPF programs load.
echo "test-systemd: booting the container"
systemd-nspawn --quiet --boot --directory="$sys" --machine="$machine" --register=no --keep-unit \
    --private-network --console=passive --system-call-filter='bpf perf_event_open' \
    --capability=CAP_BPF,CAP_PERFMON </dev/null >"$run/console.log" 2>&1 &
nspawn=$!

not_booted() {
    tail -n 20 "$run/console.log"
    skip "the container did not boot: $*"
}
# The container's init: nspawn's child whose number in its own PID namespace is 1.
leader=""
for _ in $(seq 1 150); do
    kill -0 "$nspawn" 2>/dev/null || break
    for pid in $(pgrep -P "$nspawn" || true); do
        if awk '/^NSpid:/ { exit !(NF > 2 && $NF == 1) }' "/proc/$pid/status" 2>/dev/null; then
            leader=$pid
            break
        fi
    done
    [ -n "$leader" ] && break
    sleep 0.2
done
[ -n "$leader" ] || not_booted "no init in the container after 30 s"

# A command in the container, as root, with a plain environment.
inside() {
    nsenter --target "$leader" --all -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        /bin/sh -c "$*" | tr -d '\r'
}
for _ in $(seq 1 150); do
    inside test -S /run/systemd/private 2>/dev/null && break
    kill -0 "$nspawn" 2>/dev/null || not_booted "systemd-nspawn ended"
    sleep 0.2
done
state=$(inside timeout 120 systemctl is-system-running --wait 2>/dev/null || true)
case "$state" in
    running | degraded) ;;
    *) not_booted "systemd says \"$state\"" ;;
esac
echo "test-systemd: booted ($state)"

check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAIL: $what"
        failures=$((failures + 1))
    fi
}
check_equal() {
    if [ "$3" = "$2" ]; then
        echo "ok: $1"
    else
        echo "FAIL: $1: \"$3\", not \"$2\""
        failures=$((failures + 1))
    fi
}
# Polls the command in the container every 0.5 s until it holds or SECONDS pass.
wait_inside() {
    local n=$(($1 * 2))
    shift
    while [ "$n" -gt 0 ]; do
        inside "$@" >/dev/null 2>&1 && return 0
        sleep 0.5
        n=$((n - 1))
    done
    return 1
}

ROOT=/opt/quarlane/monivue
today=$(inside date +%Y%m%d)
yesterday=$(inside date -d yesterday +%Y%m%d)
dayfile="$ROOT/logs/daemon.log.$today.qlf"
setoptions() { inside "sed -i 's|^QUARLD_OPTIONS=.*|QUARLD_OPTIONS=\"$1\"|' /etc/default/quarld"; }

# ---------------------------------------------------------------------------
inside "DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/quarld.deb" >"$run/install.log" 2>&1 ||
    { cat "$run/install.log"; fail "installing the package"; }
echo "test-systemd: installed $(basename "$deb")"
check "logs/ made by the package, quarld's, 0750" \
    test "$(inside stat -c "'%a %U:%G'" $ROOT/logs)" = "750 quarld:quarld"
check "logs/ is not a file of the package" sh -c "! grep -qx '$ROOT/logs' '$sys/var/lib/dpkg/info/quarld.list'"
# Nor is the root that will hold the logs kept at purge (preinst makes it),
# so that dpkg has no directory of its own left there that is not empty.
check "the package does not own the root" sh -c "grep -q . '$sys/var/lib/dpkg/info/quarld.list' && ! grep -qx '$ROOT' '$sys/var/lib/dpkg/info/quarld.list'"

# The collector, with the test certificates, on loopback.
inside "install -m 0640 -g quarl-collector /root/certs/server.pem /root/certs/server.key /etc/quarl-collector/ &&
    install -m 0644 /root/certs/machines.pem /etc/quarl-collector/client-ca.pem &&
    sed -i 's/^QUARL_COLLECTOR_LISTEN=.*/QUARL_COLLECTOR_LISTEN=127.0.0.1/' /etc/default/quarl-collector &&
    systemctl enable --now quarl-collector.service" >>"$run/install.log" 2>&1 || fail "starting quarl-collector"
# quarld's certificates, an earlier day left open for the catch-up to close
# and send, a notification command that writes what it runs with, and
# options that notify at the first pass.
"$build/bin/qlf-generate" --date "$yesterday" --machine "$machine" --records 3 --unclosed \
    "$sys$ROOT/logs/daemon.log.$yesterday.qlf" >/dev/null
inside "install -m 0644 /root/certs/ca.pem $ROOT/config/quarl-collector-ca.pem &&
    install -m 0644 /root/certs/client.pem $ROOT/config/quarl-client-cert.pem &&
    install -m 0600 -o quarld -g quarld /root/certs/client.key $ROOT/config/quarl-client-key.pem &&
    chown quarld:quarld $ROOT/logs/daemon.log.$yesterday.qlf"
# A set-user-id-root program and a set-group-id one (group mail, as a mail
# submission program is), both copies of cat, that the command runs on
# their own status.
inside "install -m 4755 -o root -g root /bin/cat /usr/local/bin/suid-cat &&
    install -m 2755 -o root -g mail /bin/cat /usr/local/bin/sgid-cat"
cat >"$sys$ROOT/config/notification_command" <<EOF
[ -e $ROOT/logs/notified ] && exit 0
{ id -u; grep '^Cap' /proc/self/status; ls -l /proc/self/fd/
  /usr/local/bin/suid-cat /proc/self/status | grep -E '^(Uid|Cap(Inh|Prm|Eff|Amb)):' | sed 's/^/suid /'
  /usr/local/bin/sgid-cat /proc/self/status | grep '^Gid:' | sed 's/^/sgid /'
} >$ROOT/logs/notified.new && mv $ROOT/logs/notified.new $ROOT/logs/notified
EOF
setoptions "-v -n -pc 1 -pr 1 -pd 1 -pn 1 -tcu 0.0001 -tcs 0.0001 -tcw 1 -sh localhost -sp 8443"
inside "systemctl restart quarld.service"

check "quarld.service is active" wait_inside 20 "systemctl is-active --quiet quarld.service"
check "quarld says the BPF source" wait_inside 20 \
    "journalctl -u quarld.service -o cat | grep -qx 'Page faults kept in the kernel by BPF programs'"
pid=$(inside systemctl show -p MainPID --value quarld.service)
quarld_uid=$(inside id -u quarld)
status_of() { inside "awk '/^$2:/ { print \$2 }' /proc/$1/status"; }
check_equal "quarld runs as the user quarld" "$quarld_uid" "$(status_of "$pid" Uid)"
for set in CapInh CapPrm CapEff CapAmb; do
    check_equal "quarld's $set is 0 after start-up" 0000000000000000 "$(status_of "$pid" $set)"
done
check_equal "quarld's bounding set is empty after start-up" 0000000000000000 "$(status_of "$pid" CapBnd)"
check_equal "quarld may run set-group-id programs (NoNewPrivileges= unset)" 0 "$(status_of "$pid" NoNewPrivs)"
# Not dumpable: its /proc files are root's, so that no process of its user
# may attach to it or take its descriptors.
check_equal "quarld is not dumpable (its /proc files are root's)" 0 "$(inside stat -c %u /proc/$pid/status)"
# The fault events, one an online CPU, rather than the switch hook: opened at
# start-up under the unit's system-call filter.
check_equal "quarld holds a fault event for each CPU" "$(inside getconf _NPROCESSORS_ONLN)" \
    "$(inside "ls -l /proc/$pid/fd/" | grep -c 'anon_inode:\[perf_event\]' || true)"
check "the day's file is written, as quarld" wait_inside 20 "test \"\$(stat -c %U $dayfile)\" = quarld"
check "the notification command ran" wait_inside 20 "test -s $ROOT/logs/notified"
notified=$(inside cat $ROOT/logs/notified 2>/dev/null || true)
check "the notification command runs as quarld" test "$(echo "$notified" | head -n 1)" = "$quarld_uid"
for set in CapInh CapPrm CapEff CapAmb; do
    check "the notification command's $set is 0" grep -qx "$set:[[:space:]]*0000000000000000" <<<"$notified"
done
check_equal "the notification command's bounding set is empty" 0000000000000000 \
    "$(sed -n 's/^CapBnd:[[:space:]]*//p' <<<"$notified")"
check_equal "a set-user-id-root program it runs takes root's effective id" "$quarld_uid 0 0 0" \
    "$(sed -n 's/^suid Uid:[[:space:]]*//p' <<<"$notified" | tr '\t' ' ')"
for set in CapInh CapPrm CapEff CapAmb; do
    check "... and its $set is 0" grep -qx "suid $set:[[:space:]]*0000000000000000" <<<"$notified"
done
mail_gid=$(inside getent group mail | cut -d: -f3)
quarld_gid=$(inside id -g quarld)
check_equal "a set-group-id program it runs takes its group (a mail submission program works)" \
    "$quarld_gid $mail_gid $mail_gid $mail_gid" "$(sed -n 's/^sgid Gid:[[:space:]]*//p' <<<"$notified" | tr '\t' ' ')"
check "the notification command has no BPF descriptor" sh -c "! grep -q bpf" <<<"$notified"
check "the notification command has no fault event" sh -c "! grep -q perf_event" <<<"$notified"
upload="/var/lib/quarl-collector/$machine/${yesterday:0:4}/daemon.log.$yesterday.qlf.gz"
check "quarl-collector took the earlier day's upload" wait_inside 30 "test -s $upload"
check "quarld recorded the collector's acknowledgement" wait_inside 10 "ls $ROOT/logs/daemon.log.$yesterday.qlf*ack"
check "quarl-collector is still active (no SIGSYS)" inside "systemctl is-active --quiet quarl-collector.service"
collector_pid=$(inside systemctl show -p MainPID --value quarl-collector.service)
# The unit's 65536, or less where the container's own hard limit is lower
# (systemd cannot raise it above that).
container_nofile=$(awk '/^Max open files/ { print $5 }' "/proc/$leader/limits")
[[ "$container_nofile" =~ ^[0-9]+$ ]] || container_nofile=65536
unit_nofile=$((container_nofile < 65536 ? container_nofile : 65536))
check_equal "quarl-collector's descriptor limit is the unit's 65536 (at most the container's)" \
    "$unit_nofile $unit_nofile" "$(inside "awk '/^Max open files/ { print \$4, \$5 }' /proc/$collector_pid/limits")"
# Under a limit too low for its options it says so and does not start.
inside "mkdir -p /etc/systemd/system/quarl-collector.service.d &&
    printf '[Service]\nLimitNOFILE=1024\nRestart=no\n' >/etc/systemd/system/quarl-collector.service.d/limit.conf &&
    sed -i 's/^QUARL_COLLECTOR_OPTIONS=.*/QUARL_COLLECTOR_OPTIONS=\"--max-clients 1000\"/' /etc/default/quarl-collector &&
    systemctl daemon-reload && systemctl restart quarl-collector.service" || true
check "under LimitNOFILE=1024, --max-clients 1000 ends the collector's start" wait_inside 20 \
    "test \"\$(systemctl show -p ActiveState --value quarl-collector.service)\" = failed"
check "... with the line that says why" inside "journalctl -u quarl-collector.service -o cat |
    grep -qx 'quarl-collector: the descriptor limit (RLIMIT_NOFILE) is 1024, and --max-clients 1000 with --max-handshakes 64 need up to 5128: raise it (LimitNOFILE= of the unit, ulimit -n) or lower the options'"
inside "rm /etc/systemd/system/quarl-collector.service.d/limit.conf && systemctl daemon-reload &&
    systemctl reset-failed quarl-collector.service && systemctl start quarl-collector.service"
check "with the unit's limit, --max-clients 1000 serves" wait_inside 20 "systemctl is-active --quiet quarl-collector.service"

# kill -9: restarted after RestartSec=, the day's file continued.
size=$(inside stat -c %s "$dayfile")
inside "kill -KILL $pid"
check "quarld is restarted after kill -9" wait_inside 45 \
    "p=\$(systemctl show -p MainPID --value quarld.service); test \"\$p\" -gt 0 && test \"\$p\" != $pid"
check "the restarted quarld continues the day's file" wait_inside 20 "test \$(stat -c %s $dayfile) -gt $size"

# Exposure, as systemd-analyze rates the installed units.
exposure() { inside "systemd-analyze security $1" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'; }
quarld_exposure=$(exposure quarld.service)
collector_exposure=$(exposure quarl-collector.service)
echo "test-systemd: exposure: quarld.service $quarld_exposure, quarl-collector.service $collector_exposure"
check "quarld.service's exposure is at most 2.5" awk -v e="$quarld_exposure" 'BEGIN { exit !(e != "" && e <= 2.5) }'
check "quarl-collector.service's exposure is at most 1.5" \
    awk -v e="$collector_exposure" 'BEGIN { exit !(e != "" && e <= 1.5) }'

# RocketRAID monitoring as quarld(8) says: root, within the drop-in's bounding set.
inside "mkdir -p /etc/systemd/system/quarld.service.d && cat >/etc/systemd/system/quarld.service.d/rocketraid.conf" <<'EOF'
[Service]
User=root
Group=root
Environment=QUARLD_USER=root
PrivateDevices=no
ProtectKernelTunables=no
CapabilityBoundingSet=
CapabilityBoundingSet=CAP_SYS_ADMIN CAP_SYS_RAWIO CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_BPF CAP_PERFMON
EOF
setoptions "-v -rr -pc 1 -pr 1 -pd 1 -pn 1"
inside "systemctl daemon-reload && systemctl restart quarld.service"
check "with the -rr drop-in quarld.service is active" wait_inside 20 "systemctl is-active --quiet quarld.service"
pid=$(inside systemctl show -p MainPID --value quarld.service)
check "... and says the BPF source" wait_inside 20 \
    "journalctl _PID=$pid -o cat | grep -qx 'Page faults kept in the kernel by BPF programs'"
check_equal "... runs as root" 0 "$(status_of "$pid" Uid)"
# Of the drop-in's set, what the container has (nspawn withholds CAP_SYS_RAWIO).
container_set=$(awk '/^CapBnd:/ { print $2 }' "/proc/$leader/status")
rr_set=$(printf '%016x' $((0x000000c000220006 & 0x$container_set)))
check_equal "... within the drop-in's bounding set" "$rr_set" "$(status_of "$pid" CapBnd)"
check_equal "... and holds it" "$rr_set" "$(status_of "$pid" CapEff)"
inside "rm /etc/systemd/system/quarld.service.d/rocketraid.conf && systemctl daemon-reload"

# A permanent start-up error ends in the failed state (the start limit).
# An unknown option is said in one line at each start, not with quarld's
# usage text.
setoptions "-pc 1 -x"
inside "systemctl restart quarld.service" || true
check "a bad option ends in the failed state" wait_inside 240 \
    "test \"\$(systemctl show -p ActiveState --value quarld.service)\" = failed"
check "... by the start limit" inside "journalctl -u quarld.service -o cat | grep -q 'Start request repeated too quickly'"
check_equal "... each start saying the option in one line" 5 "$(inside "journalctl -u quarld.service -o cat |
    grep -cx \"quarld: unrecognized option '-x' in QUARLD_OPTIONS (/etc/default/quarld); the options are in quarld(8)\"")"
check_equal "... without the usage text" 0 "$(inside "journalctl -u quarld.service -o cat | grep -c '^usage: quarld'" || true)"

# Remove: the unit stopped, the day's file closed as one JSON document.
setoptions "-pc 1 -pr 1 -pd 1 -pn 1"
inside "systemctl reset-failed quarld.service && systemctl start quarld.service"
check "quarld.service is active again" wait_inside 20 "systemctl is-active --quiet quarld.service"
sleep 2
inside "DEBIAN_FRONTEND=noninteractive apt-get remove -y -q quarld" >"$run/remove.log" 2>&1 ||
    { cat "$run/remove.log"; fail "removing the package"; }
check "remove stopped quarld.service" sh -c "! nsenter --target $leader --all -- /bin/systemctl is-active --quiet quarld.service"
check "remove says it closed the day's file" grep -q "^quarld: closed the day's file" "$run/remove.log"
check "after remove the day's file is one JSON document" \
    python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$sys$dayfile"

# Purge: the package's own lines, no warning of dpkg's.
inside "DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quarld" >"$run/purge.log" 2>&1 ||
    { cat "$run/purge.log"; fail "purging the package"; }
check_equal "purge prints no dpkg warning" "" "$(grep -i warning "$run/purge.log" || true)"
check "purge kept the logs and says so" \
    grep -qx "quarld: kept the logs in $ROOT/logs; remove them by hand when they are no longer needed" "$run/purge.log"

if [ "$failures" -ne 0 ]; then
    mkdir -p "$cache/failed"
    cp "$run"/*.log "$cache/failed/"
    for log in install remove purge; do echo "--- $log"; cat "$run/$log.log"; done
    echo "--- journal"
    inside "journalctl -u quarld.service -u quarl-collector.service --no-pager -o short-monotonic" | tail -n 60
    fail "$failures check(s) failed"
fi
echo "test-systemd: all checks passed"

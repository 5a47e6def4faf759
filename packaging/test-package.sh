#!/usr/bin/env bash
# The package on this machine: builds the .deb from BUILD_DIR, installs an
# older version of it and upgrades to it, runs the installed quarld and
# quarl-collector (as their service users), sends one file from one to the
# other over loopback, checks both units with systemd-analyze verify and the
# retention rule with systemd-tmpfiles, then removes and purges the package
# and checks what is left. Needs root (it installs into /opt, /etc, /lib and
# /usr); skips otherwise, and when the package or its root is there already.
# Everything it made is taken away again at the end, whatever happened.
#
#   packaging/test-package.sh BUILD_DIR
set -euo pipefail
skip() { echo "package test skipped: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
cd "$(dirname "$0")/.."
build=$(cd "${1:?usage: packaging/test-package.sh BUILD_DIR}" && pwd)
ROOT=/opt/quarlane/monivue
STORAGE=/var/lib/quarl-collector
for tool in dpkg-deb apt-get cpack runuser setpriv openssl systemd-tmpfiles; do
  command -v "$tool" >/dev/null || skip "$tool missing"
done
if dpkg-query -W -f='${Status}' quarld 2>/dev/null | grep -qv "not-installed"; then
  skip "a package quarld is on this machine already"
fi
[ ! -e "$ROOT" ] || skip "$ROOT exists and does not come from the package"
[ ! -e /opt/quarlane ] || skip "/opt/quarlane exists"
[ ! -e "$STORAGE" ] || skip "$STORAGE exists"
[ ! -e /etc/quarl-collector ] || skip "/etc/quarl-collector exists"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

users_before=()
for u in quarld quarl-collector; do getent passwd "$u" >/dev/null && users_before+=("$u"); done
tmp=$(mktemp -d /tmp/quarl-package-XXXXXX)
chmod 0755 "$tmp"
collector_pid=
apt_options=(-y -q -o DPkg::Lock::Timeout=900)

cleanup() {
  set +e
  if [ -n "$collector_pid" ]; then kill "$collector_pid" 2>/dev/null; wait "$collector_pid" 2>/dev/null; fi
  if dpkg-query -W -f='${Status}' quarld 2>/dev/null | grep -qv "not-installed"; then
    DEBIAN_FRONTEND=noninteractive apt-get purge "${apt_options[@]}" quarld </dev/null >/dev/null 2>&1
  fi
  rm -rf /opt/quarlane "$STORAGE" /etc/quarl-collector
  for u in quarld quarl-collector; do
    if getent passwd "$u" >/dev/null && [[ " ${users_before[*]} " != *" $u "* ]]; then
      userdel "$u"
      getent group "$u" >/dev/null && groupdel "$u"
    fi
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

apt_install() { DEBIAN_FRONTEND=noninteractive apt-get install "${apt_options[@]}" "$@" </dev/null; }
state() { dpkg-query -W -f='${Status} ${Version}' quarld 2>/dev/null || echo "unknown"; }
mode_owner() { stat -c '%a %U:%G' "$1"; }

# The package, and an older version of it to upgrade from.
(cd "$build" && rm -f quarld_*.deb quarld-dbgsym_*.ddeb && cpack -G DEB >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log"; exit 1; }
deb=$(ls "$build"/quarld_*_*.deb)
ddeb=$(ls "$build"/quarld-dbgsym_*_*.ddeb)
cp "$deb" "$tmp/new.deb"
version=$(dpkg-deb -f "$tmp/new.deb" Version)
# lintian, hardening, stripped programs and their debug symbols.
bash packaging/check-deb.sh "$deb" "$ddeb" || fail "the package's checks (check-deb.sh)"
# The same archive with another version in its control file, laid out as
# the packages up to 0.19 were: the retention rule and the notification
# command shipped as conffiles (/etc/tmpfiles.d/, config/), so that the
# upgrade from them is tried too. (dpkg-deb -b would put the installation
# root's directories back in, which the package does not own.)
mkdir "$tmp/old"
(cd "$tmp/old" && ar x ../new.deb && mkdir control data && tar -xzf control.tar.gz -C control &&
    tar -xzpf data.tar.gz -C data &&
    sed -i "s/^Version: .*/Version: 0.1~old/" control/control &&
    mkdir -p data/etc/tmpfiles.d data/opt/quarlane/monivue/config &&
    cp data/usr/lib/tmpfiles.d/quarld-retention.conf data/etc/tmpfiles.d/ &&
    cp data/usr/share/quarld/notification_command data/opt/quarlane/monivue/config/ &&
    rm data/usr/lib/tmpfiles.d/quarld-retention.conf &&
    printf '%s\n' /etc/tmpfiles.d/quarld-retention.conf $ROOT/config/notification_command >>control/conffiles &&
    (cd data && tar -tzf ../data.tar.gz | grep -v -e '^\./usr/lib/tmpfiles.d/quarld-retention.conf$' &&
        echo ./etc/tmpfiles.d/ && echo ./etc/tmpfiles.d/quarld-retention.conf &&
        echo ./opt/quarlane/monivue/config/ && echo ./opt/quarlane/monivue/config/notification_command) >members &&
    (cd data && tar --no-recursion --owner=root:0 --group=root:0 --format=gnu -czf ../data.tar.gz -T ../members) &&
    tar --owner=root:0 --group=root:0 -czf control.tar.gz -C control . &&
    ar rc ../old.deb debian-binary control.tar.gz data.tar.gz)
rm -rf "$tmp/old"
chmod 0644 "$tmp"/*.deb

contents=$(dpkg-deb -c "$tmp/new.deb" | awk '{print $1, $2, $6, $7, $8}' | sed 's/ *$//')
check "config/ is not in the package (postinst makes it)" \
  bash -c '! grep -q " ./opt/quarlane/monivue/config/" <<<"$1"' bash "$contents"
check "the notification command template is root's, 0644, in /usr/share/quarld" \
  grep -qx -- "-rw-r--r-- root/root ./usr/share/quarld/notification_command" <<<"$contents"
check "the check of QUARLD_OPTIONS is in /usr/libexec/quarld" \
  grep -qx -- "-rwxr-xr-x root/root ./usr/libexec/quarld/check-options" <<<"$contents"
check "the retention rule is in /usr/lib/tmpfiles.d" \
  grep -qx -- "-rw-r--r-- root/root ./usr/lib/tmpfiles.d/quarld-retention.conf" <<<"$contents"
for f in ./usr/share/doc/quarld/copyright ./usr/share/doc/quarld/changelog.Debian.gz; do
  check "$f in the package" grep -q " $f\$" <<<"$contents"
done
check "the changelog's entry is this version" \
  test "$(dpkg-deb --fsys-tarfile "$tmp/new.deb" | tar -xOf - ./usr/share/doc/quarld/changelog.Debian.gz | gzip -dc |
          head -n 1)" = "quarld ($version) unstable; urgency=medium"
check "/usr/sbin/quarld links the installed program" \
  grep -qx "lrwxrwxrwx root/root ./usr/sbin/quarld -> /opt/quarlane/monivue/bin/quarld" <<<"$contents"
check "/usr/sbin/quarl-collector links the installed program" \
  grep -qx "lrwxrwxrwx root/root ./usr/sbin/quarl-collector -> /opt/quarlane/monivue/bin/quarl-collector" <<<"$contents"
for f in ./lib/systemd/system/quarld.service ./lib/systemd/system/quarl-collector.service \
         ./usr/share/man/man8/quarld.8.gz ./usr/share/man/man8/quarl-collector.8.gz; do
  check "$f in the package" grep -q " $f\$" <<<"$contents"
done
if [ -x "$build/bin/quarl-report" ]; then
  check "/usr/bin/quarl-report links the installed program" \
    grep -qx "lrwxrwxrwx root/root ./usr/bin/quarl-report -> /opt/quarlane/monivue/bin/quarl-report" <<<"$contents"
  check "quarl-report(1) in the package" grep -q " ./usr/share/man/man1/quarl-report.1.gz\$" <<<"$contents"
fi
depends=$(dpkg-deb -f "$tmp/new.deb" Depends)
for lib in libc6 libssl3 zlib1g libstdc++6; do
  check "Depends names $lib" grep -q "$lib" <<<"$depends"
done
check "the conffiles are the two files in /etc/default" \
  test "$(dpkg-deb --ctrl-tarfile "$tmp/new.deb" | tar -xOf - ./conffiles)" = "$(printf '%s\n' \
    /etc/default/quarld /etc/default/quarl-collector)"

# First installation (of the older version).
apt_install "$tmp/old.deb" >"$tmp/apt-old.log" 2>&1 || { cat "$tmp/apt-old.log"; fail "installing the older package"; exit 1; }
check "the older version is installed" test "$(state)" = "install ok installed 0.1~old"
check "user quarld is a system user without login" \
  test "$(getent passwd quarld | cut -d: -f7)" = /usr/sbin/nologin -a "$(id -u quarld)" -lt 1000
check "user quarl-collector is a system user without login" \
  test "$(getent passwd quarl-collector | cut -d: -f7)" = /usr/sbin/nologin -a "$(id -u quarl-collector)" -lt 1000
check "logs/ belongs to quarld, 0750" test "$(mode_owner $ROOT/logs)" = "750 quarld:quarld"
check "config/ stays root's, 0755" test "$(mode_owner $ROOT/config)" = "755 root:root"
check "the notification command is the template, root's, 0644" \
  sh -c "cmp -s $ROOT/config/notification_command /usr/share/quarld/notification_command &&
         test \"\$(stat -c '%a %U:%G' $ROOT/config/notification_command)\" = '644 root:root'"
check "/etc/quarl-collector is root's, group quarl-collector, 0750" \
  test "$(mode_owner /etc/quarl-collector)" = "750 root:quarl-collector"
check "quarld.service is enabled" test -L /etc/systemd/system/multi-user.target.wants/quarld.service
check "quarl-collector.service is not enabled" test ! -e /etc/systemd/system/multi-user.target.wants/quarl-collector.service
template_output=$(cd /tmp && MACHINEID=m DATE=20240305 TIMESTAMP=t RESOURCETYPE=CPU NOTIFICATIONMESSAGE=x \
  runuser -u quarld -- /bin/sh -c "$(cat $ROOT/config/notification_command)" 2>&1) && template_status=0 || template_status=$?
check "the notification command template does nothing" test -z "$template_output" -a "$template_status" -eq 0

# The operator's edits and a file in logs/, which the upgrade must keep (not
# named like a day's file, which quarld could pick up for sending).
echo 'QUARLD_OPTIONS="-pc 30"' >>/etc/default/quarld
echo 'logger -t quarld "$NOTIFICATIONMESSAGE"' >>$ROOT/config/notification_command
echo kept >$ROOT/logs/upgrade-marker
chown quarld:quarld $ROOT/logs/upgrade-marker
cp /etc/default/quarld "$tmp/default.edited"
cp $ROOT/config/notification_command "$tmp/command.edited"

apt_install "$tmp/new.deb" >"$tmp/apt-new.log" 2>&1 || { cat "$tmp/apt-new.log"; fail "upgrading the package"; exit 1; }
check "the upgrade installed version $version" test "$(state)" = "install ok installed $version"
# From the packages whose retention rule and command were conffiles: the
# rule as shipped in /etc is gone (the package's in /usr/lib applies), the
# operator's command stays where it was.
check "the upgrade removed the unedited retention rule of /etc/tmpfiles.d" test ! -e /etc/tmpfiles.d/quarld-retention.conf
# dpkg says once that it keeps config/, which the older packages owned and
# which holds the operator's files (docs/operating.md, Upgrades); nothing else.
warnings=$(tr -d '\r' <"$tmp/apt-new.log" | grep -i warning |
           grep -vx "dpkg: warning: unable to delete old directory '$ROOT/config': Directory not empty" || true)
check "the upgrade prints no other dpkg warning: ${warnings:-none}" test -z "$warnings"
check "the upgrade kept the edited /etc/default/quarld" cmp -s /etc/default/quarld "$tmp/default.edited"
check "the upgrade kept the edited notification command" cmp -s $ROOT/config/notification_command "$tmp/command.edited"
check "the upgrade kept the logs" test -f $ROOT/logs/upgrade-marker
check "the upgrade kept logs/ quarld's" test "$(mode_owner $ROOT/logs)" = "750 quarld:quarld"
check "quarld.service is still enabled" test -L /etc/systemd/system/multi-user.target.wants/quarld.service

# The check quarld.service runs before quarld: the options of quarld's own
# usage text pass, an unknown one or one that ends quarld is one line.
check_options() { runuser -u quarld -- /usr/libexec/quarld/check-options "$@" 2>&1; }
out=$(check_options -v -n -pc 30 -tcu 90 -sh collector.example.com -sp 8443 --ship-every 5) && status=0 || status=$?
check "check-options passes quarld's options (status $status${out:+, $out})" test "$status" -eq 0 -a -z "$out"
out=$(check_options -pc 30 -x) && status=0 || status=$?
check "check-options refuses an unknown option in one line (status $status)" test "$status" -eq 1 -a \
  "$out" = "quarld: unrecognized option '-x' in QUARLD_OPTIONS (/etc/default/quarld); the options are in quarld(8)"
out=$(check_options -v -h) && status=0 || status=$?
check "check-options refuses -h (status $status)" test "$status" -eq 1 -a \
  "$out" = "quarld: '-h' in QUARLD_OPTIONS (/etc/default/quarld) ends quarld at once: leave it out"

# The units. systemd-analyze verify loads them as the manager would (it needs
# no running systemd); each must pass without a word.
if command -v systemd-analyze >/dev/null; then
  for unit in quarld.service quarl-collector.service; do
    verify=$(systemd-analyze verify /lib/systemd/system/$unit 2>&1) && status=0 || status=$?
    check "systemd-analyze verify $unit" test "$status" -eq 0 -a -z "$verify"
    [ -z "$verify" ] || echo "$verify"
  done
else
  fail "systemd-analyze missing"
fi
if [ -d /run/systemd/system ]; then
  # The package started quarld.service; it must still be running.
  sleep 3
  check "quarld.service runs" systemctl is-active --quiet quarld.service
else
  echo "note: systemd is not the running init here: the units are verified, not started"
fi

# The installed daemon, as the unit runs it: user quarld, in config/.
day_file() { echo "$ROOT/logs/$1.$(date +%Y%m%d).qlf"; }
run_quarld() {  # run_quarld PROGRAM ARGS...: as quarld, in config/, for at most 60 s
  (cd $ROOT/config && timeout 60 runuser -u quarld -- "$@")
}
# Names of its own (-f), apart from the day's file of a running service.
before=$(day_file installed)
run_quarld $ROOT/bin/quarld -i 2 -pc 1 -pr 1 -pd 1 -pn 1 -f installed >"$tmp/run1.out" 2>&1 && status=0 || status=$?
check "the installed quarld ran a limited run (status $status)" test "$status" -eq 0
[ "$status" -eq 0 ] || cat "$tmp/run1.out"
file=$(day_file installed)
[ -f "$file" ] || file=$before
check "the day's file appears under $ROOT/logs/" test -f "$file"
check "the day's file begins like a QLF log" test "$(head -c 9 "$file" 2>/dev/null)" = '{"log":['
check "the day's file belongs to quarld" test "$(stat -c %U "$file" 2>/dev/null)" = quarld
if command -v python3 >/dev/null; then
  check "the closed day's file is one JSON document" python3 -m json.tool "$file" /dev/null
fi

before=$(day_file vialink)
run_quarld /usr/sbin/quarld -i 2 -pc 1 -pr 1 -pd 1 -pn 1 -f vialink >"$tmp/run2.out" 2>&1 && status=0 || status=$?
check "quarld through /usr/sbin/quarld ran a limited run (status $status)" test "$status" -eq 0
[ "$status" -eq 0 ] || cat "$tmp/run2.out"
file=$(day_file vialink)
[ -f "$file" ] || file=$before
check "through the link, the day's file appears under $ROOT/logs/" test -f "$file"

# The installed collector, as its unit runs it (user quarl-collector), on a
# loopback port with a test authority, and one upload from quarld.
certs="$tmp/certs"
mkdir -m 0755 "$certs"
(
  cd "$certs"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
    -days 2 -subj "/CN=quarl package test CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
    -subj "/CN=127.0.0.1"
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out server.pem \
    -extfile <(printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n')
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout client.key -out client.csr \
    -subj "/CN=$(hostname)"
  openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem \
    -extfile <(printf 'subjectAltName=DNS:%s\nextendedKeyUsage=clientAuth\n' "$(hostname)")
) >"$tmp/openssl.log" 2>&1 || { cat "$tmp/openssl.log"; fail "making the test certificates"; exit 1; }
chgrp quarl-collector "$certs/server.key"
chmod 0640 "$certs/server.key"
mkdir -m 0750 "$tmp/storage"
chown quarl-collector:quarl-collector "$tmp/storage"

help=$(/usr/sbin/quarl-collector --help)
auth=()
if grep -q -- --client-ca <<<"$help"; then
  auth=(--client-ca "$certs/ca.pem")
  install -o quarld -g quarld -m 0644 "$certs/client.pem" $ROOT/config/quarl-client-cert.pem
  install -o quarld -g quarld -m 0600 "$certs/client.key" $ROOT/config/quarl-client-key.pem
  echo "note: the collector authenticates clients: quarld presents a client certificate"
elif grep -q -- --no-client-auth <<<"$help"; then
  auth=(--no-client-auth)
fi
install -m 0644 "$certs/ca.pem" $ROOT/config/quarl-collector-ca.pem

# setpriv execs the collector itself, so that $! is its process.
setpriv --reuid=quarl-collector --regid=quarl-collector --init-groups -- /usr/sbin/quarl-collector --cert "$certs/server.pem" --key "$certs/server.key" \
  "${auth[@]}" --listen 127.0.0.1 --port 0 --storage "$tmp/storage" >"$tmp/collector.out" 2>&1 &
collector_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^Listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/collector.out")
  [ -n "$port" ] && break
  kill -0 "$collector_pid" 2>/dev/null || break
  sleep 0.1
done
check "the installed collector listens on a loopback port" test -n "$port"
if [ -n "$port" ]; then
  run_quarld $ROOT/bin/quarld -i -1 -f upload -sh 127.0.0.1 -sp "$port" >"$tmp/send.out" 2>&1 && status=0 || status=$?
  check "quarld sent its day's file (status $status)" test "$status" -eq 0
  [ "$status" -eq 0 ] || cat "$tmp/send.out" "$tmp/collector.out"
  # The upload is named MACHINE/YEAR/FILE.gz, YEAR from the file's date.
  sent=$(ls $ROOT/logs/upload.*.qlf.gz 2>/dev/null | head -1)
  name=$(basename "${sent:-upload.00000000.qlf.gz}")
  year=${name:7:4}
  check "the collector stored the upload byte for byte" cmp -s "$sent" "$tmp/storage/$(hostname)/$year/$name"
fi
kill "$collector_pid" 2>/dev/null || true
wait "$collector_pid" 2>/dev/null || true
collector_pid=

# The retention rule, on copies of the two trees: off as shipped, and once
# its lines are turned on it deletes what is older than N days and nothing
# else.
rule=/usr/lib/tmpfiles.d/quarld-retention.conf
make_trees() {
  rm -rf "$tmp/ret"
  mkdir -p "$tmp/ret/logs" "$tmp/ret/storage/m1/2020" "$tmp/ret/storage/m2/2026"
  for f in logs/daemon.log.20200101.qlf logs/daemon.log.20200101.qlf.gz logs/daemon.log.20200101.qlf.ack \
           logs/daemon.error.log storage/m1/2020/daemon.log.20200101.qlf.gz; do
    echo old >"$tmp/ret/$f"
    touch -d '100 days ago' "$tmp/ret/$f"
  done
  echo new >"$tmp/ret/logs/daemon.log.20261201.qlf"
  echo new >"$tmp/ret/storage/m2/2026/daemon.log.20261201.qlf.gz"
  touch -d '100 days ago' "$tmp/ret/storage/m1/2020" "$tmp/ret/storage/m1"
  # A read does not keep a file.
  touch -a "$tmp/ret/logs/daemon.log.20200101.qlf"
}
remaining() { (cd "$tmp/ret" && find . -mindepth 1 | sort | tr '\n' ' '); }
relocate() { sed -e "s|$ROOT/logs|$tmp/ret/logs|g" -e "s|$STORAGE|$tmp/ret/storage|g" "$rule"; }
make_trees
relocate >"$tmp/retention-off.conf"
systemd-tmpfiles --clean "$tmp/retention-off.conf"
all="./logs ./logs/daemon.error.log ./logs/daemon.log.20200101.qlf ./logs/daemon.log.20200101.qlf.ack ./logs/daemon.log.20200101.qlf.gz ./logs/daemon.log.20261201.qlf ./storage ./storage/m1 ./storage/m1/2020 ./storage/m1/2020/daemon.log.20200101.qlf.gz ./storage/m2 ./storage/m2/2026 ./storage/m2/2026/daemon.log.20261201.qlf.gz "
check "the retention rule as shipped deletes nothing" test "$(remaining)" = "$all"
relocate | sed -e 's/^#\([ex] \)/\1/' -e 's/mM:90d/mM:30d/' >"$tmp/retention-on.conf"
check "the retention rule has three lines to turn on" test "$(grep -c '^[ex] ' "$tmp/retention-on.conf")" -eq 3
systemd-tmpfiles --clean "$tmp/retention-on.conf"
kept="./logs ./logs/daemon.error.log ./logs/daemon.log.20261201.qlf ./storage ./storage/m2 ./storage/m2/2026 ./storage/m2/2026/daemon.log.20261201.qlf.gz "
check "the retention rule turned on keeps 30 days and the error log" test "$(remaining)" = "$kept"
[ "$(remaining)" = "$kept" ] || echo "left: $(remaining)"

# Removal: the units are stopped and disabled, the programs go, the logs and
# the configuration stay.
mkdir -p "$STORAGE/$(hostname)/2026"
echo stored >"$STORAGE/$(hostname)/2026/daemon.log.20261201.qlf.gz"
DEBIAN_FRONTEND=noninteractive apt-get remove "${apt_options[@]}" quarld </dev/null >"$tmp/remove.log" 2>&1 \
  || { cat "$tmp/remove.log"; fail "removing the package"; exit 1; }
check "removed, its configuration kept" test "$(state)" = "deinstall ok config-files $version"
for f in $ROOT/bin /usr/sbin/quarld /usr/sbin/quarl-collector /lib/systemd/system/quarld.service \
         /lib/systemd/system/quarl-collector.service /usr/share/man/man8/quarld.8.gz; do
  check "remove took $f away" test ! -e "$f" -a ! -L "$f"
done
if [ -d /run/systemd/system ]; then
  check "remove stopped quarld.service" test "$(systemctl is-active quarld.service)" != active
fi
check "remove disabled quarld.service" test ! -e /etc/systemd/system/multi-user.target.wants/quarld.service \
  -a ! -L /etc/systemd/system/multi-user.target.wants/quarld.service
check "remove kept the edited /etc/default/quarld" cmp -s /etc/default/quarld "$tmp/default.edited"
check "remove kept the notification command" cmp -s $ROOT/config/notification_command "$tmp/command.edited"
check "remove kept the logs" test -f $ROOT/logs/upgrade-marker -a -n "$(ls $ROOT/logs/installed.*.qlf 2>/dev/null)"

# Installed again after a removal, quarld.service is enabled as at a first
# installation, and the kept configuration is used.
apt_install "$tmp/new.deb" >"$tmp/apt-again.log" 2>&1 || { cat "$tmp/apt-again.log"; fail "installing again"; exit 1; }
check "installed again, quarld.service is enabled" test -L /etc/systemd/system/multi-user.target.wants/quarld.service
check "installed again, the edited /etc/default/quarld is kept" cmp -s /etc/default/quarld "$tmp/default.edited"
DEBIAN_FRONTEND=noninteractive apt-get remove "${apt_options[@]}" quarld </dev/null >"$tmp/remove.log" 2>&1 \
  || { cat "$tmp/remove.log"; fail "removing the package again"; exit 1; }

# Purge: the configuration goes; the logs and the collected uploads stay, and it says so.
DEBIAN_FRONTEND=noninteractive apt-get purge "${apt_options[@]}" quarld </dev/null >"$tmp/purge.log" 2>&1 \
  || { cat "$tmp/purge.log"; fail "purging the package"; exit 1; }
tr -d '\r' <"$tmp/purge.log" >"$tmp/purge.txt"  # apt ends the scripts' lines with CR LF
check "purged" test "$(state)" != "deinstall ok config-files $version"
warnings=$(grep -i warning "$tmp/purge.txt" || true)
check "purge prints no dpkg warning (the root is not the package's): ${warnings:-none}" test -z "$warnings"
check "purge says that it kept $ROOT/logs" grep -qx \
  "quarld: kept the logs in $ROOT/logs; remove them by hand when they are no longer needed" "$tmp/purge.txt"
check "purge says that it kept $STORAGE" grep -qx \
  "quarld: kept the logs in $STORAGE; remove them by hand when they are no longer needed" "$tmp/purge.txt"
for f in /etc/default/quarld /etc/default/quarl-collector /usr/lib/tmpfiles.d/quarld-retention.conf $ROOT/config \
         /etc/quarl-collector /var/lib/systemd/deb-systemd-helper-enabled/quarld.service.dsh-also \
         /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/quarld.service; do
  check "purge took $f away" test ! -e "$f"
done
check "nothing of the units is left in /etc/systemd" test -z "$(find /etc/systemd -name 'quarl*' 2>/dev/null)"
check "purge kept the logs" test -f $ROOT/logs/upgrade-marker -a -n "$(ls $ROOT/logs/installed.*.qlf 2>/dev/null)"
check "purge kept the collected uploads" test -f "$STORAGE/$(hostname)/2026/daemon.log.20261201.qlf.gz"
check "what is left of $ROOT is logs/" test "$(ls -A $ROOT)" = logs

if [ "$failures" -gt 0 ]; then
  echo "package test: $failures failures"
  exit 1
fi
echo "package test: all checks passed"

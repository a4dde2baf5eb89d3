#!/usr/bin/env bash
# Installs the .deb with dpkg into a copy-on-write overlay of this machine's
# root, so its maintainer scripts run for real (adduser, dpkg-statoverride,
# sqlite3) while the machine itself stays untouched, then runs the installed
# gateway as the user smsdp, the way the unit does, and removes and purges
# the package again.
#
#   unshare -m --propagation private install_in_overlay.sh DEB MODEMSIM SCRATCH
# Run as root in a private mount namespace: every mount here ends with it.
# Prints "ok:"/"FAIL:" lines; exits 1 on a failed check, 77 when the overlay
# cannot be made.
set -u

deb=$1
modemsim=$2
scratch=$3

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

ovl=$scratch/overlay
mkdir -p "$ovl"
mount -t tmpfs tmpfs "$ovl" || exit 77
mkdir -p "$ovl/upper" "$ovl/work" "$ovl/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$ovl/upper,workdir=$ovl/work" "$ovl/root" 2>/dev/null || {
  echo "overlay of / not possible here"
  exit 77
}
root=$ovl/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
in_root() { chroot "$root" "$@"; }
# As the user smsdp with its groups, the way the unit runs it; setpriv execs,
# so a process started in the background is the program itself.
as_smsdp=(setpriv --reuid=smsdp --regid=smsdp --init-groups --)
sim_pid=
gw_pid=
trap '[ -n "$gw_pid" ] && kill -KILL "$gw_pid" 2>/dev/null; [ -n "$sim_pid" ] && kill -KILL "$sim_pid" 2>/dev/null' EXIT

work=/tmp/smsdp-test
mkdir -p "$root$work"
cp "$deb" "$root$work/smsdp.deb"
cp "$modemsim" "$root$work/modemsim"

echo "== dpkg -i"
if in_root getent passwd smsdp >/dev/null; then
  echo "this machine has a user smsdp already: the package's own making of it is not shown"
fi
in_root env DEBIAN_FRONTEND=noninteractive dpkg -i "$work/smsdp.deb" 2>&1 | sed 's/^/  | /'
check "dpkg -i installed it" eval '[ "$(in_root dpkg-query -W -f="\${Status}" smsdp)" = "install ok installed" ]'
check "user smsdp is a system user" eval '[ "$(in_root id -u smsdp)" -lt 1000 ]'
check "smsdp is in dialout" eval 'in_root id -nG smsdp | tr " " "\n" | grep -qx dialout'
check "/var/lib/smsdp is smsdp:smsdp 770" eval '[ "$(in_root stat -c "%U:%G %a" /var/lib/smsdp)" = "smsdp:smsdp 770" ]'
check "/etc/smsdp/sys.ini is root:smsdp 640 (statoverride)" eval \
  '[ "$(in_root stat -c "%U:%G %a" /etc/smsdp/sys.ini)" = "root:smsdp 640" ]'
check "the SQLite queue was made from the schema, smsdp:smsdp 660" eval \
  '[ "$(in_root stat -c "%U:%G %a" /var/lib/smsdp/sms.db)" = "smsdp:smsdp 660" ] &&
   [ "$(in_root sqlite3 /var/lib/smsdp/sms.db "select count(*) from OutBox")" = 0 ]'

echo "== the installed gateway as smsdp"
# A modem on a pty that, like a serial port, belongs to the group dialout.
chroot "$root" "$work/modemsim" --link "$work/modem" >"$root$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -e "$root$work/modem" ] && break; sleep 0.1; done
pts=$(readlink "$root$work/modem")
chgrp dialout "$pts" && chmod 660 "$pts"
cfg=/etc/smsdp/sys.ini
sed -i -e 's|^interval=.*|interval=200|' "$root$cfg"
echo "1=$work/modem" >>"$root$cfg"
id=$(chroot "$root" "${as_smsdp[@]}" smsdp-send --config "$cfg" --user overlay +8613800138000 'installed')
check "smsdp-send as smsdp queued row $id" [ "$id" = 1 ]
chroot "$root" "${as_smsdp[@]}" smsdp --headless --config "$cfg" 2>"$root$work/gw.err" &
gw_pid=$!
sent=
for _ in $(seq 300); do
  if [ "$(in_root sqlite3 /var/lib/smsdp/sms.db "select V1 from OutBox where ID = 1")" = 已发 ]; then
    sent=yes
    break
  fi
  kill -0 "$gw_pid" 2>/dev/null || break
  sleep 0.1
done
check "the installed gateway sent it" [ -n "$sent" ]
kill -TERM "$gw_pid" 2>/dev/null
status=timeout
for _ in $(seq 200); do
  if ! kill -0 "$gw_pid" 2>/dev/null; then
    wait "$gw_pid"
    status=$?
    break
  fi
  sleep 0.1
done
[ "$status" = timeout ] || gw_pid=
kill -TERM "$sim_pid" 2>/dev/null
wait "$sim_pid" 2>/dev/null
sim_pid=
echo "gateway's standard error:"
sed 's/^/  | /' "$root$work/gw.err"
check "SIGTERM ends it with exit status 0 (got $status)" [ "$status" = 0 ]
check "the simulator received it" grep -q 'received to +8613800138000 (1 part): installed' "$root$work/sim.out"
# /etc is not the service's to write: the write-back of "sendcom" fails, is
# said once, and the gateway goes on.
check "the unwritable settings file is reported once" eval \
  '[ "$(grep -ci "write.*/etc/smsdp/sys.ini" "$root$work/gw.err")" = 1 ]'

echo "== root's write-back of sendcom keeps the settings the service's"
# An administrator runs the gateway (or its console) as root on the packaged
# settings: the port that answered is written back, and the file stays
# root:smsdp 640, so the service and smsdp-send can still read it.
chroot "$root" "$work/modemsim" --link "$work/modem2" >"$root$work/sim2.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -e "$root$work/modem2" ] && break; sleep 0.1; done
sed -i -e 's|^sendcom=.*|sendcom=7|' -e "s|^1=$work/modem\$|1=$work/modem2|" "$root$cfg"
chroot "$root" smsdp --headless --config "$cfg" 2>"$root$work/root.err" &
gw_pid=$!
for _ in $(seq 100); do grep -q '^sendcom=1$' "$root$cfg" && break; sleep 0.1; done
kill -TERM "$gw_pid" 2>/dev/null
wait "$gw_pid" 2>/dev/null
gw_pid=
sed 's/^/  | /' "$root$work/root.err"
check "root's gateway wrote back sendcom=1" grep -qx 'sendcom=1' "$root$cfg"
check "/etc/smsdp/sys.ini is still root:smsdp 640" eval \
  '[ "$(in_root stat -c "%U:%G %a" /etc/smsdp/sys.ini)" = "root:smsdp 640" ]'
chroot "$root" "${as_smsdp[@]}" smsdp-send --config "$cfg" --status >/dev/null 2>"$root$work/status.err"
status=$?
check "smsdp-send as smsdp still reads the settings (exit $status: $(cat "$root$work/status.err"))" \
  [ "$status" != 3 ]
kill -TERM "$sim_pid" 2>/dev/null
wait "$sim_pid" 2>/dev/null
sim_pid=

echo "== dpkg -r, dpkg --purge"
# Enabled by the administrator as usual; systemd does not run here (as in a
# chroot or a container), and removing the package still disables it.
wants=/etc/systemd/system/multi-user.target.wants/smsdp.service
systemctl --root="$root" enable smsdp.service >/dev/null 2>&1 ||
  ln -s /usr/lib/systemd/system/smsdp.service "$root$wants"
check "enabled: $wants" test -L "$root$wants"
in_root dpkg -r smsdp 2>&1 | sed 's/^/  | /'
check "removed: the programs are gone, the settings stay" eval \
  '[ ! -e "$root/usr/bin/smsdp" ] && [ -e "$root/etc/smsdp/sys.ini" ]'
check "removed: the gateway is disabled ($wants is gone)" eval '[ ! -L "$root$wants" ]'
in_root dpkg --purge smsdp 2>&1 | sed 's/^/  | /'
check "purged: the settings and their statoverride are gone" eval \
  '[ ! -e "$root/etc/smsdp/sys.ini" ] && ! in_root dpkg-statoverride --list /etc/smsdp/sys.ini >/dev/null'
check "purged: the message database stays" test -e "$root/var/lib/smsdp/sms.db"

[ "$failures" -eq 0 ] || exit 1
exit 0

#!/usr/bin/env bash
# Builds the .deb from the build tree, unpacks it into a scratch root, checks
# its layout, control fields, maintainer scripts and systemd unit, its manual
# pages, copyright and changelog, and what lintian says of it (an error
# fails), then runs the unpacked gateway headless against the modem simulator
# until a message queued with the unpacked smsdp-send is received, stops it
# with SIGTERM and wants exit status 0.
#
#   package_test.sh BUILD_DIR CPACK MODEMSIM LIBDIR CMAKE
# LIBDIR is the install library directory relative to /usr (lib/x86_64-linux-gnu);
# CMAKE stages the tree with "cmake --install" too, whose settings file must
# be as private as the package's.
# Exit 77 (skipped) when a tool it needs is missing or the tree cannot make a .deb.
# No pipefail: "grep -q" ends a pipe early and its writer would count as failed.
set -u

build=$1
cpack=$2
modemsim=$3
libdir=$4
cmake=$5

skip() {
  echo "SKIPPED: $*"
  exit 77
}
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

for tool in dpkg-deb dpkg-shlibdeps dpkg-parsechangelog file sqlite3 readelf man lintian; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup installs it)"
done
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ "$prefix" = /usr ] || skip "the build tree installs under $prefix; the .deb needs -DCMAKE_INSTALL_PREFIX=/usr"

scratch=$(mktemp -d /tmp/smsdp-package.XXXXXX)
sim_pid=
gw_pid=
cleanup() {
  [ -n "$gw_pid" ] && kill -KILL "$gw_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null
  [ -n "$sim_pid" ] && wait "$sim_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# --- build ------------------------------------------------------------------
echo "== cpack -G DEB"
if ! timeout 240 "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack could not build the package (are smsdp, smsdp-send and libsms built?)"
  exit 1
fi
deb=$(ls "$scratch"/pkg/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { cat "$scratch/cpack.log"; echo "FAIL: no .deb made"; exit 1; }
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# --- control fields and maintainer scripts -----------------------------------
echo "== control"
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends | sed 's/^/  /'
field() { dpkg-deb -f "$deb" "$1"; }
has() { grep -Eq -- "$2" <<<"$1"; }
depends=$(field Depends)
recommends=$(field Recommends)
check "Package is smsdp" [ "$(field Package)" = smsdp ]
check "Architecture is the build's ($(dpkg --print-architecture))" [ "$(field Architecture)" = "$(dpkg --print-architecture)" ]
for lib in libc6 libqt6core6 "libqt6sql6 " libqt6widgets6 "libstdc\\+\\+6"; do
  check "Depends has ${lib//\\/} (dpkg-shlibdeps)" has "$depends" "(^|, )${lib}"
done
check "Depends has adduser and the SQLite driver" has "$depends" "adduser.*libqt6sql6-sqlite|libqt6sql6-sqlite.*adduser"
check "Depends does not name our own libsms" eval '! has "$depends" "libsms"'
for rec in libqt6sql6-psql libqt6sql6-odbc sqlite3; do
  check "Recommends has $rec" has "$recommends" "(^|, )$rec"
done
dpkg-deb -e "$deb" "$scratch/control"
ctl=$scratch/control
check "conffiles holds /etc/smsdp/sys.ini" grep -qx /etc/smsdp/sys.ini "$ctl/conffiles"
for s in postinst prerm postrm; do
  check "$s is an executable shell script" test -x "$ctl/$s"
  check "$s parses (sh -n)" sh -n "$ctl/$s"
done
check "postinst makes the system user smsdp" grep -q 'adduser --quiet --system --group' "$ctl/postinst"
check "postinst puts smsdp in dialout" grep -q 'adduser --quiet smsdp dialout' "$ctl/postinst"
check "postinst makes /var/lib/smsdp" grep -q 'install -d -o smsdp -g smsdp -m 0770 "$state"' "$ctl/postinst"

# --- layout -----------------------------------------------------------------
echo "== layout"
root=$scratch/root
dpkg-deb -x "$deb" "$root"
(cd "$root" && find . -type f -o -type l | sort | sed 's/^\./  /')
for f in usr/bin/smsdp usr/bin/smsdp-send usr/bin/smsdp-api "usr/$libdir/libsms.so" usr/share/smsdp/sqlite.sql \
  usr/share/smsdp/postgresql.sql etc/smsdp/sys.ini usr/share/icons/hicolor/64x64/apps/smsdp.png \
  usr/share/applications/smsdp.desktop usr/lib/systemd/system/smsdp.service \
  usr/lib/systemd/system/smsdp-api.service usr/share/doc/smsdp/README.md; do
  check "/$f" test -f "$root/$f"
done
check "no file outside /usr and /etc" eval '[ -z "$(cd "$root" && ls -A | grep -Ev "^(usr|etc)$")" ]'
check "smsdp needs libsms.so" eval 'readelf -d "$root/usr/bin/smsdp" | grep -q "NEEDED.*\[libsms.so\]"'
runpath=$(readelf -d "$root/usr/bin/smsdp" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
check "smsdp's run path holds no build directory ($runpath)" eval '! grep -q "$build" <<<"$runpath"'
check "/usr/$libdir is on the loader's path (ld.so.conf)" eval \
  'cat /etc/ld.so.conf /etc/ld.so.conf.d/*.conf 2>/dev/null | grep -qx "/usr/$libdir"'
check "the unpacked smsdp finds the unpacked libsms.so" eval \
  'LD_LIBRARY_PATH="$root/usr/$libdir" ldd "$root/usr/bin/smsdp" | grep -q "libsms.so => $root/usr/$libdir/libsms.so"'
check "... also by its run path alone" eval \
  'env -u LD_LIBRARY_PATH ldd "$root/usr/bin/smsdp" | grep -q "libsms.so => $root/usr/bin/../$libdir/libsms.so"'
check "files are stripped" eval 'file "$root/usr/bin/smsdp" | grep -q ", stripped"'
# "con" may hold a password: the settings are not for every local user,
# neither in the package nor from "cmake --install".
check "the package's /etc/smsdp/sys.ini is rw-r----- root/root" eval \
  'dpkg-deb -c "$deb" | grep -E "^-rw-r----- root/root .* \./etc/smsdp/sys\.ini$" >/dev/null'
staged=$scratch/staged
if DESTDIR=$staged "$cmake" --install "$build" >"$scratch/install.log" 2>&1; then
  check "cmake --install makes /etc/smsdp/sys.ini mode 640 (got $(stat -c %a "$staged/etc/smsdp/sys.ini"))" \
    [ "$(stat -c %a "$staged/etc/smsdp/sys.ini")" = 640 ]
else
  cat "$scratch/install.log"
  fail "cmake --install into a staging directory"
fi
check "the settings example names the packaged database" grep -qx 'con=sqlite:/var/lib/smsdp/sms.db' "$root/etc/smsdp/sys.ini"
check "the icon is a PNG" eval 'file "$root/usr/share/icons/hicolor/64x64/apps/smsdp.png" | grep -q "PNG image"'

echo "== manual pages, copyright, changelog"
# As lintian reads a page: every warning of man and groff counts.
man_warnings() { LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$1" 2>&1 >/dev/null; }
# The options a page describes: the tags of its OPTIONS section.
page_options() {
  zcat "$1" | sed -n '/^\.SH OPTIONS/,/^\.SH /p' | grep -o '^\\fB--[a-z][a-z-]*' | sed 's/^\\fB//' | sort -u
}
# The options a program's --help lists: its lines that begin with one.
help_options() { "$@" --help | grep -E '^  --' | grep -o -- '--[a-z][a-z-]*' | sort -u; }
for page in man8/smsdp.8 man1/smsdp-send.1 man1/smsdp-api.1 man5/smsdp.ini.5; do
  f=$root/usr/share/man/$page.gz
  if ! test -f "$f"; then
    fail "/usr/share/man/$page.gz"
    continue
  fi
  check "/usr/share/man/$page.gz is gzip at its best compression" eval 'file "$f" | grep -q "max compression"'
  warnings=$(man_warnings "$f")
  check "man -l $page: no warning${warnings:+ ($warnings)}" [ -z "$warnings" ]
done
export LD_LIBRARY_PATH="$root/usr/$libdir"
for program in smsdp:man8/smsdp.8 smsdp-send:man1/smsdp-send.1 smsdp-api:man1/smsdp-api.1; do
  f=$root/usr/share/man/${program#*:}.gz
  [ -f "$f" ] || continue
  page=$(page_options "$f" | tr '\n' ' ')
  help=$(help_options "$root/usr/bin/${program%%:*}" | tr '\n' ' ')
  check "${program#*:} describes the options ${program%%:*} --help lists (page: $page; --help: $help)" \
    [ "$page" = "$help" ]
done
unset LD_LIBRARY_PATH
ini_page=$root/usr/share/man/man5/smsdp.ini.5.gz
for key in $(sed -n 's/^\([A-Za-z]*\)=.*/\1/p' "$root/etc/smsdp/sys.ini"); do
  check "smsdp.ini(5) describes $key, which the packaged settings set" eval 'zcat "$ini_page" | grep -q "^\\\\fB$key\\\\fR="'
done
copyright=$root/usr/share/doc/smsdp/copyright
check "/usr/share/doc/smsdp/copyright is machine-readable" \
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright"
changelog=$root/usr/share/doc/smsdp/changelog.gz
logged=$(zcat "$changelog" 2>/dev/null | dpkg-parsechangelog -l - -S Version 2>&1)
check "the changelog's newest entry is version $(field Version) (got $logged)" [ "$logged" = "$(field Version)" ]

echo "== lintian"
# An error fails; warnings and notes are shown.
lintian_out=$(lintian --fail-on error "$deb" 2>&1)
lintian_status=$?
grep -v 'running with root privileges' <<<"$lintian_out" | sed 's/^/  | /'
check "lintian reports no error (exit $lintian_status)" [ "$lintian_status" = 0 ]

echo "== systemd unit"
unit=$root/usr/lib/systemd/system/smsdp.service
grep -v '^#' "$unit" | grep . | sed 's/^/  /'
for line in 'ExecStart=/usr/bin/smsdp --headless --config /etc/smsdp/sys.ini' User=smsdp \
  SupplementaryGroups=dialout Restart=on-failure NoNewPrivileges=yes ProtectSystem=strict \
  StateDirectory=smsdp ProtectHome=yes PrivateTmp=yes WantedBy=multi-user.target; do
  check "unit: $line" grep -qx -- "$line" "$unit"
done
check "unit leaves /etc read-only (no ReadWritePaths)" eval '! grep -q "^ReadWritePaths" "$unit"'
api_unit=$root/usr/lib/systemd/system/smsdp-api.service
for line in 'ExecStart=/usr/bin/smsdp-api --config /etc/smsdp/sys.ini' Type=notify User=smsdp \
  NoNewPrivileges=yes ProtectSystem=strict PrivateDevices=yes CapabilityBoundingSet= LimitCORE=0 \
  StateDirectory=smsdp WantedBy=multi-user.target; do
  check "smsdp-api unit: $line" grep -qx -- "$line" "$api_unit"
done
check "template unit runs /etc/smsdp/NAME.ini" grep -qx 'ExecStart=/usr/bin/smsdp --headless --config /etc/smsdp/%i.ini' \
  "$root/usr/lib/systemd/system/smsdp@.service"
if command -v systemd-analyze >/dev/null; then
  # verify wants the program it names to exist: point a copy at the unpacked one.
  for u in smsdp.service smsdp@.service smsdp-api.service; do
    sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$root/usr/lib/systemd/system/$u" >"$scratch/$u"
    [ "$u" = smsdp@.service ] && cp "$scratch/$u" "$scratch/smsdp@test.service" && u=smsdp@test.service
    out=$(systemd-analyze verify "$scratch/$u" 2>&1)
    check "systemd-analyze verify $u: no complaint${out:+ ($out)}" [ -z "$out" ]
  done
fi
desktop=$root/usr/share/applications/smsdp.desktop
check "desktop entry runs the console on the service's settings" grep -qx 'Exec=/usr/bin/smsdp --config /etc/smsdp/sys.ini' "$desktop"
check "desktop entry names the icon" grep -qx 'Icon=smsdp' "$desktop"
if command -v desktop-file-validate >/dev/null; then
  check "desktop-file-validate" desktop-file-validate "$desktop"
fi

# --- the unpacked gateway sends one message ---------------------------------
echo "== run"
run=$scratch/run
mkdir -p "$run"
sqlite3 "$run/sms.db" <"$root/usr/share/smsdp/sqlite.sql"
"$modemsim" --link "$run/modem" >"$run/sim.out" 2>"$run/sim.err" &
sim_pid=$!
for _ in $(seq 100); do [ -e "$run/modem" ] && break; sleep 0.1; done
check "modemsim is up" test -e "$run/modem"
# The packaged settings, pointed at the scratch database and the simulator.
cfg=$run/sys.ini
sed -e "s|^con=.*|con=sqlite:$run/sms.db|" -e 's|^interval=.*|interval=200|' "$root/etc/smsdp/sys.ini" >"$cfg"
echo "1=$run/modem" >>"$cfg"

export LD_LIBRARY_PATH="$root/usr/$libdir"
id=$("$root/usr/bin/smsdp-send" --config "$cfg" --user package-test '+86 138 0013 8000' '包裹 test ✓')
check "smsdp-send queued row 1 (printed '$id')" [ "$id" = 1 ]

"$root/usr/bin/smsdp" --headless --config "$cfg" 2>"$run/gw.err" &
gw_pid=$!
sent=
for _ in $(seq 300); do
  if grep -q 'received to +8613800138000 (1 part): 包裹 test ✓' "$run/sim.out" &&
    [ "$(sqlite3 "$run/sms.db" "select V1 from OutBox where ID = 1")" = 已发 ]; then
    sent=yes
    break
  fi
  kill -0 "$gw_pid" 2>/dev/null || break
  sleep 0.1
done
check "the simulator received the message and its row is 已发" [ -n "$sent" ]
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
echo "gateway's standard error:"
sed 's/^/  | /' "$run/gw.err"
echo "simulator's record:"
sed 's/^/  | /' "$run/sim.out"
check "SIGTERM ends the gateway with exit status 0 (got $status)" [ "$status" = 0 ]
check "one archive copy in SendedOutBox" [ "$(sqlite3 "$run/sms.db" "select count(*) from SendedOutBox where Msg = '包裹 test ✓'")" = 1 ]
check "no row left claimed" [ "$(sqlite3 "$run/sms.db" "select count(*) from OutBox where V2 is not null and V1 is null")" = 0 ]
check "the password-free journal names no secret" eval '! grep -qi "password" "$run/gw.err"'
echo "smsdp-send --status:"
"$root/usr/bin/smsdp-send" --status --config "$cfg" | sed 's/^/  | /'
check "the status check passes" "$root/usr/bin/smsdp-send" --status --config "$cfg" --max-age 60 >/dev/null

# --- installed for real, in an overlay of this machine ------------------------
echo "== dpkg -i into a copy-on-write overlay of this machine"
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  echo "skipped: needs root and unshare; the unpacked run above stands"
else
  unset LD_LIBRARY_PATH
  timeout 120 unshare -m --propagation private bash "$here/install_in_overlay.sh" "$deb" "$modemsim" "$scratch"
  case $? in
    0) echo "ok: installed, run as smsdp, removed and purged" ;;
    77) echo "skipped: no overlay of / here; the unpacked run above stands" ;;
    *) fail "dpkg -i into an overlay of this machine" ;;
  esac
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package checks passed"

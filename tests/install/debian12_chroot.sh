#!/usr/bin/env bash
# The install tooling on a clean Debian 12, run by hand (as root; it takes a while):
#   tests/install/debian12_chroot.sh [install] [deb] [node18] [ci]
# A minimal bookworm made once with debootstrap from Debian's package sources is kept in
# $VELMOD_CHROOT/bookworm-base (default /work/chroot); every run works on a fresh copy of
# it, with the working tree copied in, as the user "tester" (sudo without a password).
#   install  scripts/install: velmod on PATH, the menu entries valid, the user service
#            verified and enabled, `velmod menu --remove` and the uninstaller removing
#            exactly what was installed
#   deb      scripts/install --deb: lintian without errors, dpkg -i and dpkg -r clean
#   node18   Debian's Node.js 18, npm and Chromium: the browser tests' locked driver
#            installed with Debian's npm starts Chromium headless and loads a page, and a
#            browser test file runs against the built program
#   ci       CI's own run (.ci/run) in a clone of the last commit, the root having only git
#            beside minbase, in an environment of only HOME, PATH and CI (no LANG): its
#            setup installs every package the build and tests need (not in the default
#            list: it takes most of an hour)
# The daemon, when started, listens on loopback only, with multicast DNS off.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
cache=${VELMOD_CHROOT:-/work/chroot}
base=$cache/bookworm-base
root=$cache/run
mirror=http://deb.debian.org/debian
phases=("$@")
[ ${#phases[@]} -gt 0 ] || phases=(install deb node18)

[ "$(id -u)" -eq 0 ] || { echo "debian12_chroot: run as root" >&2; exit 1; }

pass() { printf 'PASS %s\n' "$*"; }
fail() { printf 'FAIL %s\n' "$*"; exit 1; }
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
# A login shell of the user: PATH as a sign-in gives it (~/.profile adds ~/.local/bin once it exists).
# The root is entered with pivot_root in a mount namespace of its own, not with chroot: the
# kernel lets no chrooted process make a user namespace, which the tests' own network
# namespaces need (as an unprivileged user, as on a real machine).
as_user() {
  unshare --mount --propagation private /bin/bash -c '
    set -e
    mount --rbind "$1" "$1"
    cd "$1"
    pivot_root . .pivot
    umount -l /.pivot
    exec /usr/bin/env -i TERM=dumb /bin/su - tester -c "$2"' as_user "$root" "$1"
}

mounts_under() { findmnt -rn -o TARGET | grep -E "^$root(/|$)" | sort -r || true; }
unmount_all() {
  local m
  for m in $(mounts_under); do umount -l "$m"; done
}
# What this script started inside the copy (a daemon left by a failed check) ends with it:
# every process whose root is the copy's, entered by chroot or by pivot_root.
end_leftovers() {
  local p inside
  inside=$(stat -c %d:%i "$root")
  for p in /proc/[0-9]*; do
    [ "$(stat -L -c %d:%i "$p/root" 2>/dev/null)" = "$inside" ] && kill "${p#/proc/}" 2>/dev/null
  done
  return 0
}
trap 'end_leftovers; unmount_all' EXIT

# ---- the cached base, made once ----
if [ ! -x "$base/bin/bash" ]; then
  command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap >/dev/null
  rm -rf --one-file-system "$base.tmp"
  debootstrap --variant=minbase bookworm "$base.tmp" "$mirror"
  mv "$base.tmp" "$base"
fi

# ---- a fresh copy (VELMOD_CHROOT_REUSE=1 goes on in the last run's copy, its packages
# and build kept: for working on this script, not for its verdict) ----
unmount_all
[ -z "$(mounts_under)" ] || fail "something is still mounted under $root"
fresh=true
[ "${VELMOD_CHROOT_REUSE:-}" = 1 ] && [ -d "$root/home/tester" ] && fresh=false
if $fresh; then
  rm -rf --one-file-system "$root"
  cp -a "$base" "$root"
fi
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
mkdir -p "$root/.pivot"
if $fresh; then
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The chroot has the host's name (sudo looks it up).
  printf '127.0.0.1 localhost %s\n::1 localhost\n' "$(hostname)" >"$root/etc/hosts"
  printf 'deb %s bookworm main\ndeb %s bookworm-updates main\ndeb %s bookworm-security main\n' \
    "$mirror" "$mirror" "$mirror-security" >"$root/etc/apt/sources.list"
  in_root apt-get update -qq
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends sudo ca-certificates >/dev/null
  in_root useradd -m -s /bin/bash tester
  echo 'tester ALL=(ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/tester"
fi
# Certificate authorities this machine adds locally (a proxy's), so that https (npm)
# works inside as it does outside.
if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  in_root update-ca-certificates >/dev/null 2>&1
fi
# The working tree as it is (tracked and new files), without builds or installed packages.
mkdir -p "$root/home/tester/velmod"
git -C "$repo" ls-files -co --exclude-standard -z | tar -C "$repo" --null -T - -cf - | tar -C "$root/home/tester/velmod" -xf -
in_root chown -R tester:tester /home/tester/velmod
user_home=$root/home/tester
data_in=/home/tester/.local/share/VelmoMessaging/Desktop
data=$root$data_in
installed=(
  .local/bin/velmod .local/bin/velmodw
  .local/share/applications/velmomessaging.desktop .local/share/applications/velmomessaging-setup.desktop
  .local/share/icons/hicolor/scalable/apps/velmomessaging.svg
  .local/share/systemd/user/velmod.service .config/systemd/user/default.target.wants/velmod.service
  .local/share/VelmoMessaging/Desktop/install.sh
  .local/share/man/man1/velmod.1.gz .local/share/man/man1/velmodw.1.gz
)
# Installed again (the build is kept), with the test configuration in the data folder.
reinstall() {
  as_user 'cd ~/velmod && VELMOD_JOBS=4 scripts/install' >/dev/null 2>&1 || fail "scripts/install again"
  cp "$user_home/velmod.config" "$data/config"
  in_root chown tester:tester "/home/tester/.local/share/VelmoMessaging/Desktop/config"
  for f in "${installed[@]}"; do present "$user_home/$f" || fail "not installed again: ~/$f"; done
}
# Seen from outside the chroot, where the enable link's target does not resolve.
present() { [ -e "$1" ] || [ -L "$1" ]; }
absent() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The setup page's Remove with purge, through the running daemon's API.
page_remove() {
  local web=$1
  as_user "curl -fsS -X POST -H \"X-Token: \$(cat $data_in/web.token)\" -H 'X-Velmod: 1' -H 'Content-Type: application/json' \
    -d '{\"purge\":true}' http://127.0.0.1:$web/api/setup/uninstall" || fail "POST /api/setup/uninstall"
  echo
  for _ in $(seq 120); do absent "$data" && break; sleep 0.5; done
  for f in "${installed[@]}"; do absent "$user_home/$f" || fail "the page's Remove left ~/$f"; done
  absent "$data" || fail "the page's Remove (purge) left the data folder"
  as_user "curl -s -o /dev/null http://127.0.0.1:$web/" && fail "a daemon still answers"
  pass "POST /api/setup/uninstall {purge}: the daemon stopped, everything installed and the data folder gone"
}

phase_install() {
  echo "== scripts/install as tester"
  as_user 'cd ~/velmod && VELMOD_JOBS=4 scripts/install'
  for f in "${installed[@]}"; do present "$user_home/$f" || fail "not installed: ~/$f"; done
  pass "installed: ${installed[*]}"
  [ "$(as_user 'command -v velmod')" = /home/tester/.local/bin/velmod ] || fail "velmod is not on PATH"
  as_user 'velmod version'
  pass "velmod on PATH of a login shell: $(as_user 'command -v velmod')"
  [ "$(readlink "$user_home/.config/systemd/user/default.target.wants/velmod.service")" = \
    /home/tester/.local/share/systemd/user/velmod.service ] || fail "velmod.service is not enabled"
  pass "velmod.service enabled at sign-in (default.target.wants)"
  [ ! -e "$root/usr/bin/node" ] || fail "the install brought Node.js"
  [ ! -d "$user_home/velmod/tests/browser/node_modules" ] || fail "the install ran npm"
  pass "no test tooling installed (no node, no npm packages)"

  # The installed program runs (start, status, stop on loopback ports), and the setup
  # page's Remove runs the uninstaller (through sh, systemd-run not being installed yet):
  # everything goes, the data folder too.
  local port web
  port=$(free_port) web=$(free_port)
  mkdir -p "$data"
  printf 'port=%s\nweb_port=%s\nbind=127.0.0.1\nadvertise=127.0.0.1\nmdns=off\nupdate_check=off\n' "$port" "$web" \
    >"$user_home/velmod.config"
  cp "$user_home/velmod.config" "$data/config"
  in_root chown -R tester:tester /home/tester/.local
  as_user 'velmod start && velmod status && velmod stop && velmod start' || fail "velmod start/status/stop"
  pass "the installed velmod starts, answers and stops"
  if [ -e "$root/usr/bin/systemd-run" ]; then
    echo "SKIP the page's Remove: systemd-run is installed here without a user manager (a reused copy)"
    as_user 'velmod stop'
  else
    page_remove "$web"
  fi
  reinstall

  # The checking tools come after the install, so they cannot stand in for what it needs.
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    desktop-file-utils systemd python3 >/dev/null
  as_user 'desktop-file-validate ~/.local/share/applications/velmomessaging.desktop ~/.local/share/applications/velmomessaging-setup.desktop' \
    || fail "desktop-file-validate"
  pass "desktop-file-validate: both entries valid"
  cat "$user_home/.local/share/applications/velmomessaging.desktop"
  # The user manager's checks want a runtime folder, which a chroot's session lacks.
  as_user 'XDG_RUNTIME_DIR=$(mktemp -d) systemd-analyze --user verify ~/.local/share/systemd/user/velmod.service' \
    || fail "systemd-analyze verify"
  pass "systemd-analyze --user verify velmod.service"
  cat "$user_home/.local/share/systemd/user/velmod.service"

  # velmod menu --remove takes exactly the menu entries and the icon.
  as_user 'velmod menu --remove'
  for f in "${installed[@]:2:3}"; do absent "$user_home/$f" || fail "menu --remove left ~/$f"; done
  for f in "${installed[@]:0:2}" "${installed[@]:5}"; do present "$user_home/$f" || fail "menu --remove took ~/$f"; done
  pass "velmod menu --remove: the two entries and the icon gone, nothing else"

  # Installed again (the build is kept), then the data folder's uninstaller removes it all.
  reinstall
  echo kept >"$data/replica-marker"
  # A login page left by `velmod open` goes with the program.
  login_page=$data/open-0123456789abcdef0123456789abcdef.html
  echo page >"$login_page"
  in_root chown tester:tester "${login_page#"$root"}"
  as_user '"$HOME"/.local/share/VelmoMessaging/Desktop/install.sh --uninstall' || fail "install.sh --uninstall"
  for f in "${installed[@]}"; do absent "$user_home/$f" || fail "uninstall left ~/$f"; done
  absent "$login_page" || fail "uninstall left the login page ${login_page##*/}"
  [ -e "$data/replica-marker" ] || fail "uninstall without --purge removed the data folder"
  pass "install.sh --uninstall: everything installed gone with the login pages, the data folder kept"
  reinstall
  as_user '"$HOME"/.local/share/VelmoMessaging/Desktop/install.sh --uninstall --purge --yes' || fail "--purge --yes"
  [ ! -e "$data" ] || fail "--purge left the data folder"
  for f in "${installed[@]}"; do absent "$user_home/$f" || fail "purge left ~/$f"; done
  pass "install.sh --uninstall --purge --yes: everything gone, the data folder too"
}

phase_deb() {
  echo "== scripts/install --deb as tester"
  local deb
  deb=$(as_user 'cd ~/velmod && VELMOD_JOBS=4 scripts/install --deb' | tail -n 1)
  [ -f "$root$deb" ] || fail "no package: $deb"
  pass "package built: $deb"
  in_root dpkg-deb -I "$deb"
  in_root dpkg-deb -c "$deb"
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    lintian desktop-file-utils systemd >/dev/null
  # Checked as a user would, with the lintian of Debian 12.
  as_user "lintian --fail-on error $deb" || fail "lintian reports errors"
  pass "lintian: no errors"
  in_root dpkg -i "$deb" || fail "dpkg -i"
  for f in /usr/bin/velmod /usr/bin/velmodw /usr/share/applications/velmomessaging.desktop \
      /usr/share/applications/velmomessaging-setup.desktop /usr/share/icons/hicolor/scalable/apps/velmomessaging.svg \
      /usr/lib/systemd/user/velmod.service /usr/share/man/man1/velmod.1.gz /usr/share/man/man1/velmodw.1.gz; do
    [ -e "$root$f" ] || fail "dpkg -i did not install $f"
  done
  [ "$(readlink "$root/etc/systemd/user/default.target.wants/velmod.service")" = /usr/lib/systemd/user/velmod.service ] \
    || fail "velmod.service not enabled for every user"
  in_root desktop-file-validate /usr/share/applications/velmomessaging.desktop /usr/share/applications/velmomessaging-setup.desktop \
    || fail "desktop-file-validate of the package's entries"
  in_root systemd-analyze verify /usr/lib/systemd/user/velmod.service || fail "systemd-analyze verify"
  as_user 'velmod version' || fail "velmod from /usr/bin"
  pass "dpkg -i: programs, entries, icon and unit in place, enabled at sign-in, entries and unit valid"
  in_root dpkg -r velmod || fail "dpkg -r"
  local left
  left=$(cd "$root" && find usr etc var/lib/systemd -name '*velmod*' -o -name '*velmomessaging*' 2>/dev/null || true)
  [ -z "$left" ] || fail "dpkg -r left: $left"
  [ "$(in_root dpkg-query -W -f='${Status}' velmod 2>/dev/null)" != "install ok installed" ] || fail "still installed"
  pass "dpkg -r: nothing of the package left"
}

phase_node18() {
  echo "== Debian's Node.js, npm and Chromium"
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    nodejs npm chromium fonts-dejavu-core >/dev/null
  as_user 'node --version; npm --version; chromium --version 2>/dev/null'
  as_user 'node --version' | grep -q '^v18\.' || fail "Debian 12's Node.js is not 18"
  as_user 'cd ~/velmod/tests/browser && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error' || fail "npm ci"
  pass "npm ci with Debian's npm"
  cat >"$user_home/driver_start.js" <<'EOF'
// The browser tests' driver start under this Node.js: Chromium headless, one page.
const { chromium } = require('/home/tester/velmod/tests/browser/node_modules/playwright-core');
(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
                                          args: ['--no-sandbox', '--disable-gpu'] });
  const page = await browser.newPage();
  await page.goto('data:text/html,<title>velmod</title><p id="x">ready</p>');
  console.log('node', process.version, 'playwright-core', require('/home/tester/velmod/tests/browser/node_modules/playwright-core/package.json').version,
              'chromium', browser.version(), 'title', await page.title(), 'text', await page.textContent('#x'));
  await browser.close();
})().catch((e) => { console.error(e); process.exit(1); });
EOF
  as_user 'node ~/driver_start.js' || fail "playwright-core cannot drive Chromium under Node 18"
  pass "Node 18 + playwright-core: Chromium headless launched and a page loaded"

  # A whole browser test file against the program built by the install phase.
  if [ -x "$user_home/velmod/build/run/desktop/velmod" ]; then
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      python3 python3-dissononce python3-cryptography >/dev/null
    as_user 'cd ~/velmod/tests/browser && VELMOD_BIN=~/velmod/build/run/desktop/velmod VELMOD_SHOTS=/tmp/shots node --test way_in.test.js' \
      || fail "way_in.test.js under Node 18"
    pass "way_in.test.js passes under Node 18 with Debian's Chromium"
  fi
}

phase_ci() {
  echo "== .ci/run in a clone of the last commit"
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends git >/dev/null
  git -C "$repo" bundle create "$user_home/velmod.bundle" HEAD 2>/dev/null
  in_root chown tester:tester /home/tester/velmod.bundle
  as_user 'rm -rf ~/ci && git clone -q ~/velmod.bundle ~/ci && git -C ~/ci log --oneline -1' || fail "git clone"
  local start=$SECONDS
  # With only HOME, PATH and CI, as cron, a service or a container gives: no locale at all.
  as_user 'cd ~/ci && exec env -i HOME="$HOME" PATH="$PATH" CI=true bash .ci/run' || fail ".ci/run ($(( SECONDS - start )) s)"
  pass ".ci/run in $(( SECONDS - start )) s on $(nproc) cores"
}

for p in "${phases[@]}"; do "phase_$p"; done
echo "debian12_chroot: all passed (${phases[*]})"

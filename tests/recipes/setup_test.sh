#!/bin/bash
# scripts/setup against stand-ins for dpkg-query, apt-get, sudo and id on
# PATH, which log their calls: nothing happens and nothing is printed when
# every package is there; otherwise one update and one install of exactly
# the missing packages, the extra ones given as arguments among them,
# through sudo unless the user is root. Arguments: the script, a work folder.
set -eu
SETUP=$1
WORK=$2
rm -rf "$WORK"
mkdir -p "$WORK/bin"
LOG=$WORK/calls
export LOG

# Installed: every package not named in $WORK/missing.
cat > "$WORK/bin/dpkg-query" <<STUB
#!/bin/sh
for name; do :; done
grep -qx "\$name" "$WORK/missing" && exit 1
printf installed
STUB
cat > "$WORK/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $* (DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-})" >> "$LOG"
STUB
cat > "$WORK/bin/sudo" <<'STUB'
#!/bin/sh
echo "sudo" >> "$LOG"
exec "$@"
STUB
cat > "$WORK/bin/id" <<'STUB'
#!/bin/sh
echo "${FAKE_UID:-0}"
STUB
chmod +x "$WORK/bin/"*
export PATH="$WORK/bin:$PATH"

fail() {
  echo "setup_test: $*" >&2
  exit 1
}

# All there: silent, no apt-get.
: > "$WORK/missing"
: > "$LOG"
out=$("$SETUP" 2>&1) || fail "failed with every package there: $out"
[ -z "$out" ] || fail "printed with every package there: $out"
[ ! -s "$LOG" ] || fail "called apt-get with every package there: $(cat "$LOG")"

# Two missing, one extra given and missing, as root.
printf 'libpng-dev\npython3-sklearn\nextra-package\n' > "$WORK/missing"
: > "$LOG"
out=$("$SETUP" extra-package present-extra 2>&1) || fail "failed as root: $out"
[ "$out" = "scripts/setup: installing libpng-dev python3-sklearn extra-package" ] ||
  fail "printed as root: $out"
expected="apt-get update -q (DEBIAN_FRONTEND=noninteractive)
apt-get install -y -q libpng-dev python3-sklearn extra-package (DEBIAN_FRONTEND=noninteractive)"
[ "$(cat "$LOG")" = "$expected" ] || fail "as root called: $(cat "$LOG")"

# Not root: the same through sudo.
: > "$LOG"
FAKE_UID=1000 "$SETUP" > /dev/null 2>&1 || fail "failed through sudo"
expected="sudo
apt-get update -q (DEBIAN_FRONTEND=noninteractive)
sudo
apt-get install -y -q libpng-dev python3-sklearn (DEBIAN_FRONTEND=noninteractive)"
[ "$(cat "$LOG")" = "$expected" ] || fail "through sudo called: $(cat "$LOG")"

# Not root and no sudo: an error that says so, nothing installed. The PATH
# holds the stand-ins and only the programs they and the script run, so
# that no real sudo is found.
rm "$WORK/bin/sudo"
for program in bash sh grep; do
  ln -s "$(command -v "$program")" "$WORK/bin/$program"
done
: > "$LOG"
if out=$(FAKE_UID=1000 PATH="$WORK/bin" "$SETUP" 2>&1); then
  fail "succeeded without root or sudo"
fi
case "$out" in
  *"needs root, and sudo is not here"*) ;;
  *) fail "without sudo printed: $out" ;;
esac
[ ! -s "$LOG" ] || fail "called apt-get without root or sudo"
echo "setup_test: passed"

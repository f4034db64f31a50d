#!/bin/sh
# Dayglass @VERSION@ setup: installs Dayglass for this user into ~/.local, without administrator rights.
# Run it as it is; "--help" lists its switches. The archive after this script is checked against its SHA-256
# sum before anything is unpacked, so a damaged or altered installer changes nothing.
payload_size=@PAYLOAD_SIZE@
payload_sha256=@PAYLOAD_SHA256@

self=$0
name=${self##*/}

usage() {
  cat <<EOF
Usage: sh $name [/S] [/R] [/ARGS <arguments>...]
Installs Dayglass @VERSION@ for this user into ~/.local, without administrator rights.
A running Dayglass is closed first. Dayglass is started at the end, unless /S is given without /R.
  /S     quiet: print nothing but errors (and, with /R, which Dayglass was started)
  /R     start Dayglass at the end: the new one, or the one installed before when the install fails
  /ARGS  everything after it is passed to Dayglass when it is started
EOF
}

# The switches this script looks at itself (the helper checks them all), and the arguments after /ARGS quoted
# for the shell, for a start after a failure.
quiet= restart= start_args= after=
for arg do
  if [ -n "$after" ]; then
    quoted=$(printf '%s' "$arg" | sed "s/'/'\\\\''/g"; echo x)
    start_args="$start_args '${quoted%x}'"
    continue
  fi
  case $arg in
    /ARGS) after=1 ;;
    --help | -h | '/?') usage; exit 0 ;;
    /S) quiet=1 ;;
    /R) restart=1 ;;
  esac
done

program=${HOME:-}/.local/lib/dayglass/dayglass

# With /R the Dayglass in place is started again when this script fails, or its helper stops, before anything
# has changed: an update that fails must not leave the user without the program. (Once the helper is at work,
# it starts the installation in place itself.)
start_installed() {
  eval "set -- $start_args"
  if [ -x "$program" ] && setsid -f "$program" "$@" </dev/null >/dev/null 2>&1 9>&-; then
    printf 'Dayglass setup: %s\n' "nothing was changed; the Dayglass installed before was started again." >&2
  else
    printf 'Dayglass setup: %s\n' "nothing was changed, and no installed Dayglass could be started." >&2
  fi
}

fail() {
  printf 'Dayglass setup: %s\n' "$1" >&2
  [ -z "$restart" ] || [ -z "${HOME:-}" ] || start_installed
  exit 1
}

case ${HOME:-} in
  /*) ;;
  *) HOME= ; fail "HOME is not set to an absolute path" ;;
esac
[ -f "$self" ] && [ -r "$self" ] || fail "cannot read the installer file ($self)"

# One installer or uninstall program at a time, for this user: the lock lives in the user's own folder, and
# a run that holds it for too long is reported rather than waited for without end.
lib=$HOME/.local/lib
lock_wait=120
mkdir -p "$lib" || fail "cannot create $lib"
command -v flock >/dev/null 2>&1 || fail "the flock program (util-linux) is missing"
exec 9>>"$lib/.dayglass-install.lock" || fail "cannot open $lib/.dayglass-install.lock"
if ! flock -n 9; then
  [ -n "$quiet" ] || echo "Waiting for another Dayglass installer or uninstall program to finish..."
  flock -w "$lock_wait" 9 ||
    fail "another Dayglass installer or uninstall program has been running for more than $lock_wait s; try again once it has finished"
fi

archive=$(mktemp "${TMPDIR:-/tmp}/dayglass-setup.XXXXXX") || fail "cannot create a temporary file"
unpacked=
trap 'rm -f "$archive"; [ -z "$unpacked" ] || rm -rf "$unpacked"' EXIT
trap 'exit 130' INT TERM HUP

tail -c "$payload_size" "$self" >"$archive" || fail "cannot read the installer file ($self)"
sum=$(sha256sum <"$archive") || fail "cannot check the installer (sha256sum)"
[ "${sum%% *}" = "$payload_sha256" ] ||
  fail "the installer is damaged or incomplete (its checksum does not match); nothing was changed. Download it again."

# Unpacked beside the program folder, so that the new folder takes the old one's place in one step. What an
# interrupted run left there and in the temporary folder is removed by the helper, under the lock.
unpacked=$(mktemp -d "$lib/.dayglass-setup.XXXXXX") || fail "cannot create a folder in $lib"
xz -dc "$archive" | tar -xmf - -C "$unpacked" || fail "cannot unpack the installer into $unpacked"
rm -f "$archive"

"$unpacked/dayglass-install" --unpacked "$unpacked" --installer-name "$name" "$@"
status=$?
# 2: the helper stopped before it changed or started anything.
[ "$status" -ne 2 ] || [ -z "$restart" ] || start_installed
exit "$status"

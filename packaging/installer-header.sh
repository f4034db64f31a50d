#!/bin/sh
# Dayglass @VERSION@ setup: installs Dayglass for this user into ~/.local, without administrator rights.
# Run it as it is; "--help" lists its switches. The archive after this script is checked against its SHA-256
# sum before anything is unpacked, so a damaged or altered installer changes nothing.
payload_size=@PAYLOAD_SIZE@
payload_sha256=@PAYLOAD_SHA256@

fail() {
  printf 'Dayglass setup: %s\n' "$1" >&2
  exit 1
}

self=$0
[ -f "$self" ] && [ -r "$self" ] || fail "cannot read the installer file ($self)"
name=${self##*/}
case ${HOME:-} in
  /*) ;;
  *) fail "HOME is not set to an absolute path" ;;
esac

archive=$(mktemp "${TMPDIR:-/tmp}/dayglass-setup.XXXXXX") || fail "cannot create a temporary file"
unpacked=
trap 'rm -f "$archive"; [ -z "$unpacked" ] || rm -rf "$unpacked"' EXIT
trap 'exit 130' INT TERM HUP

tail -c "$payload_size" "$self" >"$archive" || fail "cannot read the installer file ($self)"
sum=$(sha256sum <"$archive") || fail "cannot check the installer (sha256sum)"
[ "${sum%% *}" = "$payload_sha256" ] ||
  fail "the installer is damaged or incomplete (its checksum does not match); nothing was changed. Download it again."

# Unpacked beside the program folder, so that the new folder takes the old one's place in one step.
lib=$HOME/.local/lib
mkdir -p "$lib" || fail "cannot create $lib"
unpacked=$(mktemp -d "$lib/.dayglass-setup.XXXXXX") || fail "cannot create a folder in $lib"
xz -dc "$archive" | tar -xmf - -C "$unpacked" || fail "cannot unpack the installer into $unpacked"
rm -f "$archive"

"$unpacked/dayglass-install" --unpacked "$unpacked" --installer-name "$name" "$@"
exit $?

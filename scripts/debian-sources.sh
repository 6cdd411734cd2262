# Sourced by scripts/setup and scripts/build-windows: Debian source packages,
# the one way this project takes a library's source (yyjson for the engine
# and programs, Xapian, utf8proc, yyjson and libcsv for the Windows build).
#
#   debian_source_entry       adds a deb-src entry for Debian 12 and 13 with
#                             the same URIs and Signed-By line as the
#                             machine's own Debian entry; returns 0 when it
#                             wrote it (the caller then runs apt-get update),
#                             1 when it was there. Source entries select no
#                             binary package, so no pin is needed.
#   debian_unpack NAME FROM DIR
#                             the unpacked source of the source package NAME
#                             downloaded into FROM (apt-get source
#                             --download-only), in DIR, patched by
#                             dpkg-source. When the mirror no longer serves
#                             the .dsc the index names but still has the
#                             upstream tarball, the tarball is unpacked as it
#                             is (the Debian patches of yyjson only touch its
#                             packaging). Nothing when DIR exists.
#
# Both expect SUDO ("" or "sudo") and report failures as "NAME: ..." with
# the calling script's name in $0.

debian_source_entry() {
  local src=/etc/apt/sources.list.d/lumidex-src.sources
  [ -f "$src" ] && return 1
  local uris signed
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uris=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
    signed=$(awk '/^Signed-By:/ {sub(/^Signed-By:[ ]*/, ""); print; exit}' /etc/apt/sources.list.d/debian.sources)
  else
    uris=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
    signed=/usr/share/keyrings/debian-archive-keyring.gpg
  fi
  [ -n "$uris" ] || { echo "$(basename "$0"): cannot find the machine's Debian apt source" >&2; exit 1; }
  [ -n "$signed" ] || signed=/usr/share/keyrings/debian-archive-keyring.gpg
  $SUDO tee "$src" >/dev/null <<SRC
Types: deb-src
URIs: $uris
Suites: bookworm trixie
Components: main
Signed-By: $signed
SRC
  return 0
}

debian_unpack() {
  local name="$1" from="$2" dir="$3"
  [ -d "$dir" ] && return 0
  local dsc orig
  dsc=$(ls "$from/${name}"_*.dsc 2>/dev/null | head -1 || true)
  if [ -n "$dsc" ]; then
    (cd "$from" && dpkg-source --no-check -x "$dsc" "$dir" >/dev/null)
    return 0
  fi
  orig=$(ls "$from/${name}"_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1 || true)
  [ -n "$orig" ] || { echo "$(basename "$0"): apt-get source $name fetched nothing" >&2; exit 1; }
  mkdir -p "$dir"
  tar -xf "$orig" -C "$dir" --strip-components=1
}

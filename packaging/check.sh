#!/usr/bin/env bash
# Checks a built package as the distribution checks packages: lintian with no error and no
# warning (overrides carry their reasons), and the desktop entry and the metainfo inside it.
#   packaging/check.sh play-veskor-launcher_<version>_<arch>.deb
set -euo pipefail
deb=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

lintian --fail-on error,warning --display-info "$deb"
dpkg-deb -x "$deb" "$work"
desktop-file-validate "$work"/usr/share/applications/*.desktop
appstreamcli validate --no-net --explain "$work"/usr/share/metainfo/*.metainfo.xml
echo "package checks passed: $deb"

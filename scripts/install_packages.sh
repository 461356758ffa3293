#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are not
# installed yet, with apt-get: directly when run as root, through sudo
# otherwise. Does nothing (and needs no rights) when all are present.
#   bash scripts/install_packages.sh cmake g++ libgtest-dev ...
set -euo pipefail

if ! command -v dpkg-query > /dev/null; then
    echo "install_packages: no dpkg-query here, so the packages cannot be checked;" \
         "make sure these are installed: $*" >&2
    exit 0
fi

missing=()
for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo > /dev/null; then
        echo "install_packages: these packages are missing: ${missing[*]}" >&2
        echo "install_packages: run as root, or install sudo, or install them yourself:" \
             "apt-get install ${missing[*]}" >&2
        exit 1
    fi
    as_root=(sudo)
fi
echo "Installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"

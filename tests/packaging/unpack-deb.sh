#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks a Debian package into a fresh throwaway root, as dpkg would install
# it under /, without touching the system.
# Usage: unpack-deb.sh DEB ROOT
set -euo pipefail
rm -rf "$2"
mkdir -p "$2"
dpkg-deb -x "$1" "$2"

#!/bin/sh
# Installs the Debian packages of scripts/packages/*.txt that are missing
# (one or more names a line, '#' starts a comment); does nothing when all
# are there. The one package check of scripts/test.sh and bench/run.
#
#   scripts/install-packages.sh [PREFIX]     PREFIX starts its lines (default "==")
#
# Exit status 0 when every package is installed, 1 when installing failed.
# apt-get's output goes to standard error.
prefix=${1:-==}
root=$(cd "$(dirname "$0")/.." && pwd)

wanted=$(sed 's/#.*//' "$root"/scripts/packages/*.txt | tr -s ' \n' '\n' | sort -u)
# One dpkg-query for them all: one a package cost every bench run a second or two.
# shellcheck disable=SC2086
installed=" $(dpkg-query -W -f='${Package} ${Status}\n' $wanted 2>/dev/null |
  awk '$2 == "install" && $3 == "ok" && $4 == "installed" { printf "%s ", $1 }')"
missing=""
for pkg in $wanted; do
  case $installed in
    *" $pkg "*) ;;
    *) missing="$missing $pkg" ;;
  esac
done
[ -z "$missing" ] && exit 0

echo "$prefix installing:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
# shellcheck disable=SC2086
if ! { apt-get update && apt-get install -y --no-install-recommends $missing; } >&2; then
  echo "$prefix could not install:$missing" >&2
  exit 1
fi

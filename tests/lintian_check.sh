#!/usr/bin/env bash
# lintian on packages: fails on any error or warning, and on an override that
# does not say why (each override line follows a comment of its own).
# Usage: lintian_check.sh OVERRIDES_DIR PACKAGE.deb...
set -euo pipefail
overrides="$1"
shift
status=0
for file in "$overrides"/*.lintian-overrides; do
    [ -e "$file" ] || continue
    # A tag line right after a blank or another tag line has no reason.
    bare="$(awk '/^[[:space:]]*$/ { why = 0; next }
        /^#/ { why = 1; next }
        { if (!why) print FILENAME ":" FNR ": " $0; why = 0 }' "$file")"
    if [ -n "$bare" ]; then
        echo "override without a reason: $bare" >&2
        status=1
    fi
done
for deb in "$@"; do
    out="$(lintian --tag-display-limit 0 --display-info "$deb" 2>&1 | grep -v 'running with root privileges' || true)"
    errors="$(grep -c '^E: ' <<<"$out" || true)"
    warnings="$(grep -c '^W: ' <<<"$out" || true)"
    infos="$(grep -c '^I: ' <<<"$out" || true)"
    echo "lintian $(basename "$deb"): $errors errors, $warnings warnings, $infos notes"
    if [ "$errors" -ne 0 ] || [ "$warnings" -ne 0 ]; then
        grep -E '^(E|W): ' <<<"$out" >&2
        status=1
    fi
done
exit "$status"

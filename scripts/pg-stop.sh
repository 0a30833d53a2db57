#!/usr/bin/env bash
# Stops the server that scripts/pg-start.sh started and removes its folder and settings.
# Safe to run when nothing is running. Takes the same ZOT_PG_STATE / ZOT_PG_BIN / ZOT_PG_NETNS.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
state=${ZOT_PG_STATE:-$repo/build/pg}
bin=${ZOT_PG_BIN:-/usr/lib/postgresql/15/bin}
netns=${ZOT_PG_NETNS:-}
run_user=zotpg

[[ -f $state/state ]] || { rm -f "$state/env" "$state/pgpass"; exit 0; }
dir=$(sed -n 's/^dir=//p' "$state/state")

if [[ -n $dir && -d $dir/data ]]; then
    pre=()
    [[ -n $netns ]] && ip netns list | grep -qw "$netns" && pre=(ip netns exec "$netns")
    if [[ $(id -u) -eq 0 ]]; then
        "${pre[@]}" runuser -u "$run_user" -- "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 30 \
            stop >/dev/null 2>&1 || true
    else
        "${pre[@]}" "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
    fi
fi
# Only a folder that pg-start.sh made.
case $dir in
    */zotpg.*) rm -rf -- "$dir" ;;
esac
rm -f "$state/state" "$state/env" "$state/pgpass"

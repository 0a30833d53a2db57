#!/usr/bin/env bash
# A primary PostgreSQL server and a streaming standby of it, both on loopback, with synchronous
# replication: a commit returns only once the standby has it on disk. For the failover tests,
# and for trying a connection-name list by hand. The primary is made by scripts/pg-start.sh (its
# role, database and password); the standby is a base backup of it on the next free port.
#
#   scripts/pg-replica.sh                 start both (or, when they run, just print the env)
#   scripts/pg-replica.sh --kill-primary  stop the primary the way a crash does
#                                         (pg_ctl stop -m immediate)
#   scripts/pg-replica.sh --promote       promote the standby; returns once it takes writes
#   scripts/pg-replica.sh --failover      both, one after the other
#   scripts/pg-replica.sh --stop          stop both and remove their files
#
# Settings (environment): ZOT_PG_STATE (default <repo>/build/pg-replica), ZOT_PG_PORT (first
# port to try), ZOT_PG_BIN, as for pg-start.sh; always on 127.0.0.1.
#
# The env file ($ZOT_PG_STATE/env) has what pg-start.sh writes, with ZOT_PG_MQSERVER naming both
# servers ('ZOT.SVRCONN/TCP/127.0.0.1(primary),127.0.0.1(standby)'), the passfile holding both,
# and ZOT_PG_PRIMARY_PORT and ZOT_PG_STANDBY_PORT.
#
# Both run with fsync, full_page_writes and synchronous_commit on whatever pg-start.sh chose,
# since those are what the no-loss guarantee rests on. The promoted standby has no standby of
# its own: it commits alone (synchronous_standby_names is empty there) until one is attached.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
state=${ZOT_PG_STATE:-$repo/build/pg-replica}
bin=${ZOT_PG_BIN:-/usr/lib/postgresql/15/bin}
run_user=zotpg
standby_name=zotstandby
primary_state=$state/primary

die() { echo "pg-replica: $*" >&2; exit 1; }

[[ -x $bin/initdb && -x $bin/pg_ctl && -x $bin/pg_basebackup ]] ||
    die "PostgreSQL binaries not found in $bin"

as_owner() {
    if [[ $(id -u) -eq 0 ]]; then
        runuser -u "$run_user" -- "$@"
    else
        "$@"
    fi
}

# The primary's folder (pg-start.sh's) and, inside it, the standby's data.
dir_of_primary() { sed -n "s/^dir=//p" "$primary_state/state" 2>/dev/null || true; }


running() { as_owner "$bin/pg_ctl" -D "$1" status >/dev/null 2>&1; }

psql_at() {  # port sql...
    local port=$1
    shift
    as_owner "$bin/psql" -h "$(dir_of_primary)/sock" -p "$port" -U postgres -d postgres -qAtX \
        -v ON_ERROR_STOP=1 "$@"
}

case ${1:-} in
    --kill-primary | --promote | --failover)
        [[ -f $state/env ]] || die "no pair of ours is running (state in $state)"
        dir=$(dir_of_primary)
        if [[ $1 != --promote ]]; then
            as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 60 stop >/dev/null
        fi
        if [[ $1 != --kill-primary ]]; then
            # -w: returns once the standby has left recovery and takes writes.
            as_owner "$bin/pg_ctl" -D "$dir/standby" -w -t 60 promote >/dev/null
        fi
        exit 0
        ;;
    --stop)
        dir=$(dir_of_primary)
        if [[ -n $dir && -d $dir/standby ]]; then
            as_owner "$bin/pg_ctl" -D "$dir/standby" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
        fi
        ZOT_PG_STATE=$primary_state "$repo/scripts/pg-stop.sh"
        rm -f "$state/env" "$state/pgpass"
        exit 0
        ;;
    '') ;;
    *) die "usage: pg-replica.sh [--kill-primary | --promote | --failover | --stop]" ;;
esac

dir=$(dir_of_primary)
if [[ -f $state/env && -n $dir ]] && running "$dir/data" && running "$dir/standby"; then
    cat "$state/env"
    exit 0
fi
# Whatever is left of an earlier pair goes: a pair is always made afresh.
"$0" --stop >/dev/null 2>&1 || true

mkdir -p "$state"
chmod 0700 "$state"
ZOT_PG_STATE=$primary_state ZOT_PG_LISTEN=127.0.0.1 "$repo/scripts/pg-start.sh" >/dev/null
dir=$(dir_of_primary)
primary_port=$(sed -n 's/^export PGPORT=//p' "$primary_state/env")

# The primary: replication over its owner-only socket, every commit flushed to disk (on both
# servers: the standby's settings are a copy of these).
cat >>"$dir/data/postgresql.conf" <<EOF
wal_level = replica
max_wal_senders = 4
fsync = on
full_page_writes = on
synchronous_commit = on
EOF
echo "local replication all trust" >>"$dir/data/pg_hba.conf"
as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 -l "$dir/log" restart >/dev/null

as_owner "$bin/pg_basebackup" -h "$dir/sock" -p "$primary_port" -U postgres -D "$dir/standby" \
    -X stream -c fast >"$dir/basebackup.log" 2>&1 ||
    { cat "$dir/basebackup.log" >&2; die "pg_basebackup failed"; }

port_in_use() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
standby_port=$primary_port
next_standby_port() {
    standby_port=$((standby_port + 1))
    while port_in_use "$standby_port"; do
        standby_port=$((standby_port + 1))
        ((standby_port < primary_port + 200)) || die "no free port for the standby"
    done
}
next_standby_port
as_owner touch "$dir/standby/standby.signal"
cat <<EOF | as_owner tee -a "$dir/standby/postgresql.auto.conf" >/dev/null
primary_conninfo = 'host=$dir/sock port=$primary_port user=postgres application_name=$standby_name'
EOF
# Another server may take the port between the look and the start (the base backup takes a
# while): then the next free one, as pg-start.sh does.
for attempt in 1 2 3 4 5; do
    echo "port = $standby_port" | as_owner tee "$dir/standby/port.conf" >/dev/null
    as_owner "$bin/pg_ctl" -D "$dir/standby" -l "$dir/standby.log" -w -t 60 start >/dev/null && break
    if [[ $attempt -lt 5 ]] && grep -q "Address already in use" "$dir/standby.log"; then
        : | as_owner tee "$dir/standby.log" >/dev/null
        next_standby_port
        continue
    fi
    tail -n 20 "$dir/standby.log" >&2
    die "the standby did not start"
done

# Only now that the standby streams: from here on a commit waits for it.
echo "synchronous_standby_names = '$standby_name'" >>"$dir/data/postgresql.conf"
as_owner "$bin/pg_ctl" -D "$dir/data" reload >/dev/null
for _ in $(seq 1 300); do
    sync_state=$(psql_at "$primary_port" -c \
        "SELECT sync_state FROM pg_stat_replication WHERE application_name = '$standby_name'" || true)
    [[ $sync_state == sync ]] && break
    sleep 0.1
done
[[ $sync_state == sync ]] || die "the standby did not become synchronous"

umask 077
sed -n '1p' "$primary_state/pgpass" >"$state/pgpass"
sed -n '1p' "$primary_state/pgpass" | sed "s/^127.0.0.1:$primary_port:/127.0.0.1:$standby_port:/" \
    >>"$state/pgpass"
chmod 0600 "$state/pgpass"
sed -e "s|^export PGPASSFILE=.*|export PGPASSFILE=$state/pgpass|" \
    -e "s|^export ZOT_PG_MQSERVER=.*|export ZOT_PG_MQSERVER='ZOT.SVRCONN/TCP/127.0.0.1($primary_port),127.0.0.1($standby_port)'|" \
    -e "s|^export ZOT_PG_STATE=.*|export ZOT_PG_STATE=$state|" \
    "$primary_state/env" >"$state/env"
cat >>"$state/env" <<EOF
export ZOT_PG_PRIMARY_PORT=$primary_port
export ZOT_PG_STANDBY_PORT=$standby_port
EOF
chmod 0600 "$state/env"
cat "$state/env"

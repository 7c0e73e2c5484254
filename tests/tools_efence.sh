#!/bin/bash
# framora-export and framora-stats, each a whole run over one file, under
# Electric Fence: every heap allocation of the tools and of FFmpeg's
# libraries ends against a page that cannot be touched (EF_ALIGNMENT=0: no
# rounding up), so a write past one faults even in uninstrumented SIMD code.
# Each run must exit with 0 and write what the same run without it writes.
#
#   tools_efence.sh LIBEFENCE FRAMORA_EXPORT FRAMORA_STATS VIDEO
set -u
if [ $# -ne 4 ]; then
    echo "usage: tools_efence.sh LIBEFENCE FRAMORA_EXPORT FRAMORA_STATS VIDEO" >&2
    exit 2
fi
lib=$1 export_tool=$2 stats_tool=$3 video=$4
[ -r "$lib" ] || { echo "$lib missing: install the Debian package electric-fence"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

fail() {
    echo "$1"
    [ -z "${2:-}" ] || cat "$2"
    status=1
}

# run NAME DIR: the export (into DIR) or the stats run, output in NAME.out
run() {
    local name=$1 dir=$2
    shift 2
    if [ "$name" = export ]; then
        "$@" "$export_tool" --highlight "$video" "$work/$dir" >"$work/$dir.export.out" 2>"$work/$dir.export.err"
    else
        "$@" "$stats_tool" "$video" >"$work/$dir.stats.out" 2>"$work/$dir.stats.err"
    fi
}

for tool in export stats; do
    run $tool plain env || fail "$tool failed without Electric Fence:" "$work/plain.$tool.err"
    run $tool fenced env LD_PRELOAD="$lib" EF_ALIGNMENT=0
    rc=$?
    [ $rc -eq 0 ] || fail "$tool exited with $rc under Electric Fence:" "$work/fenced.$tool.err"
    cmp "$work/plain.$tool.out" "$work/fenced.$tool.out" || fail "$tool printed other output under Electric Fence"
done
[ -s "$work/plain.stats.out" ] || fail "stats printed nothing"
[ -n "$(ls "$work/plain")" ] || fail "export wrote no files"
diff -r "$work/plain" "$work/fenced" || fail "export wrote other files under Electric Fence"
[ $status -eq 0 ] && echo "export and stats: same results under Electric Fence"
exit $status

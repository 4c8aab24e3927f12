# SPDX-License-Identifier: GPL-2.0-or-later
# Times fish's completion of sigpost (complete -C, what a Tab runs) against
# the same shell doing by hand the least the completion must: reading every
# /proc/PID/comm in a loop (names), or listing the one directory level
# (cgroups). In turns, WARMUP + RUNS of each, each under fish's time, which
# writes its figures to fish's own standard error: the caller reads them
# there, the completions first. Prints "offered N", the number of words the
# last completion offered.
# Usage: fish --no-config completion-time.fish COMPLETIONS RUNS WARMUP names|cgroups DIR LINE
set -l completions $argv[1]
set -l runs $argv[2]
set -l warmup $argv[3]
set -g bench_kind $argv[4]
set -g bench_dir $argv[5]
set -l line $argv[6]
# Nothing from fish's own folders of completions.
set -g fish_complete_path
source $completions/sigpost.fish; or exit 2

function bench_reference
    if test $bench_kind = names
        for entry in (string match -r -- '^/proc/[0-9]+$' /proc/*)
            read -z name <$entry/comm
        end
    else
        set -l entries $bench_dir/*/
    end
end

for i in (seq (math $warmup + $runs))
    time complete -C $line >/dev/null
    time bench_reference
end
echo offered (count (complete -C $line))

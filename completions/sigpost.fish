# SPDX-License-Identifier: GPL-2.0-or-later
# fish completion for sigpost.
# Short options are declared old-style (-o): sigpost reads each on its own
# and takes no bundles such as -wa.

# True when --require-handler is on the line before the cursor.
function __sigpost_handler_required
    set -l words (commandline -opc)
    contains -- -H $words; or contains -- --require-handler $words
end

# Signal names; with --first, not those that no process can catch once
# --require-handler is on the line, since it refuses them as the signal sent
# first (the follow-ups of --timeout may still be any).
function __sigpost_signals
    set -l signals HUP INT QUIT ILL TRAP ABRT IOT BUS FPE KILL USR1 SEGV USR2 \
        PIPE ALRM TERM STKFLT CHLD CLD CONT STOP TSTP TTIN TTOU URG XCPU XFSZ VTALRM PROF \
        WINCH IO POLL PWR SYS
    if contains -- --first $argv; and __sigpost_handler_required
        set signals (string match -v -r -- '^(KILL|STOP)$' $signals)
    end
    printf '%s\n' $signals
end

# Process numbers and command names of the caller's processes (every user's
# with --all), each name as the word that sigpost finds it by: sigpost reads
# the name from /proc/PID/stat, where it stands between "(" and ")", and takes
# it from after any more "(" at its start up to the first ")", or to the end
# of the first line, line break included, and at most 32 characters of it
# (the kernel's own names may be longer than the 15 of a process's). One find
# and one grep read them all: fish's own test -O and read take far longer a
# process, and its read of a file that may vanish prints a warning.
# Anyone can name a process: a name is only printed, never evaluated, and one
# whose word a line of completion output cannot carry whole (a line break or a
# tab in it) is left out, as is one of which nothing is left.
function __sigpost_processes
    set -l owner
    if not commandline -opc | string match -q -r -- '^(-a|--all)$'
        # The real user, as sigpost compares it.
        set owner -uid (string match -r -g -- '^Uid:\s+([0-9]+)' </proc/self/status)
    end
    # Each comm file whole, after its path and a colon, ended by a zero byte.
    set -l texts (find /proc -mindepth 1 -maxdepth 1 -name '[0-9]*' $owner -printf '%p/comm\0' 2>/dev/null |
        LC_ALL=C xargs -0 -r grep -a -H -s -z -e '' -- | string split0)
    set -q texts[1]; or return
    string match -r -g -- '^/proc/([0-9]+)/comm:' $texts
    set -l names (string match -r -g -- '^/proc/[0-9]+/comm:\(*+([^)\n]+)(?:\)|\n\z)' $texts)
    set -q names[1]; or return
    string match -v -r -- '\t' (string sub -l 32 -- $names)
end

# True when $argv[1] begins with $argv[2], compared as text.
function __sigpost_begins_with
    test "$(string sub -l (string length -- "$argv[2]") -- "$argv[1]")" = "$argv[2]"
end

# A field of /proc/self/mountinfo with the kernel's octal escapes undone;
# the backslash comes last, so that an escaped one stays literal.
function __sigpost_unescape
    if not string match -q -r -- '\\\\' $argv[1]
        printf '%s' $argv[1]
        return
    end
    string replace -a -- '\040' ' ' $argv[1] | string replace -a -- '\011' \t |
        string replace -a -- '\012' \n | string replace -a -- '\134' '\\' | string collect
end

# The cgroups that the word is being typed in, one directory at a time: the
# entries of the directory it names so far that begin as its last name does,
# each ending in "/" so that the next Tab goes on below it, and each as
# sigpost reads a path that is not absolute: the first cgroup2 mount's root
# field joined with the path below the mount point, "/system.slice/" where
# the root is "/"; without the leading "/" when the word has none, and the
# whole absolute path when it begins with the mount point. On the mount every
# directory is a cgroup and none is a symbolic link, so one glob lists them.
# SIGPOST_CGROUP_ROOT, when set, stands for the mount point (with the root
# "/"), and SIGPOST_MOUNTINFO for /proc/self/mountinfo, so that the tests can
# offer a made-up tree; such a tree is no cgroup file system, so there an
# entry is a cgroup when it is a directory with a cgroup.procs file and no
# symbolic link. Nothing is offered behind a symbolic link or through "..",
# which sigpost does not follow out of the mount. Directory names are
# anyone's text in a delegated subtree: a path is only printed, never
# evaluated, and one that a line of completion output cannot carry whole (a
# line break or a tab in it) is left out.
function __sigpost_cgroups
    set -l mount $SIGPOST_CGROUP_ROOT
    set -l root /
    if test -z "$mount"
        set -l mountinfo /proc/self/mountinfo
        set -q SIGPOST_MOUNTINFO; and set mountinfo $SIGPOST_MOUNTINFO
        set -l fields (string match -r -- '^\S+ \S+ \S+ (\S+) (\S+) \S+(?: (?!- )\S+)* - cgroup2 ' \
            <$mountinfo 2>/dev/null)[2..3]
        test (count $fields) -eq 2; or return
        set root (__sigpost_unescape $fields[1])
        set mount (__sigpost_unescape $fields[2])
    end
    string match -q -r -- '^/.' "$mount"; or return
    set mount "$(string replace -r -- '/\z' '' $mount)"
    test "$root" = /; and set root ''
    set -l typed "$(commandline -ct | string unescape)"
    # What stands for the mount's root in the form typed, "/" included.
    set -l shown
    if __sigpost_begins_with "$typed" "$mount/"
        set shown "$mount/"
    else if test -z "$typed"; or __sigpost_begins_with "$typed" /
        set shown "$root/"
    else if test -n "$root"
        set shown "$(string replace -r -- '^/' '' $root)/"
    else
        set shown ''
    end
    set -l rest ''
    if __sigpost_begins_with "$typed" "$shown"
        set rest "$(string sub -s (math (string length -- "$shown") + 1) -- "$typed")"
    else if not __sigpost_begins_with "$shown" "$typed"
        return
    end
    # The directories on the way, each looked at without being read.
    set -l name "$(string replace -r -- '^.*/' '' "$rest")"
    set -l dir "$(string sub -l (math (string length -- "$rest") - (string length -- "$name")) -- "$rest")"
    set -l walk $mount
    for part in (string split -n -- / "$dir")
        test "$part" = .; and continue
        test "$part" = ..; and return
        set walk $walk/$part
        test -d $walk; and not test -L $walk; or return
    end
    # Every path offered begins so: it must fit on a line of its own.
    string match -q -r -- '[\n\t]' "$shown$dir"; and return
    # Only this directory is read.
    set -l entries
    if set -q SIGPOST_CGROUP_ROOT
        set entries $walk/"$name"*
        test -z "$name"; and set -a entries $walk/.*
        set -q entries[1]; or return
        set entries (path filter -v -t link -Z -- $entries | string split0)
        set -q entries[1]; or return
        set entries (path filter -f -Z -- $entries/cgroup.procs | path dirname -z -Z | string split0)/
    else
        set entries $walk/"$name"*/
        test -z "$name"; and set -a entries $walk/.*/
    end
    set -q entries[1]; or return
    # The names, each without its "/": a line break in one becomes a "/",
    # which no name can hold, so that it stays one line, and goes with the
    # names that hold a tab.
    set -l skip (math (string length -- "$walk/") + 1)
    set -l names (string sub -s $skip -e -1 -- (string replace -a -- \n / $entries))
    set names (string match -v -r -- '[/\t]' $names)
    set -q names[1]; or return
    printf '%s/\n' "$shown$dir"$names
end

# True when --cgroup is on the line before the cursor.
function __sigpost_cgroup_targets
    set -l words (commandline -opc)
    contains -- -C $words; or contains -- --cgroup $words
end

# True when --tree is on the line before the cursor.
function __sigpost_tree_targets
    set -l words (commandline -opc)
    contains -- -T $words; or contains -- --tree $words
end

# Targets: the cgroups with --cgroup, else the processes (with --tree too).
function __sigpost_targets
    if __sigpost_cgroup_targets
        __sigpost_cgroups
    else
        __sigpost_processes
    end
end

# True when the word before the cursor is the timeout of --timeout.
function __sigpost_after_timeout
    set -l words (commandline -opc)
    test (count $words) -ge 3; and test "$words[-2]" = --timeout
end

complete -c sigpost -f -n 'not __sigpost_after_timeout' -a '(__sigpost_targets)'
complete -c sigpost -n __sigpost_after_timeout -x -a '(__sigpost_signals)'
complete -c sigpost -o s -l signal -x -a '(__sigpost_signals --first)' -d 'Send this signal instead of SIGTERM'
complete -c sigpost -o q -l queue -x -d 'Queue the signal with an integer datum'
complete -c sigpost -l timeout -x -d 'Send a follow-up signal if the process outlives the timeout'
complete -c sigpost -o w -l wait -d 'Wait until the processes have ended (--wait=MS: at most so long)'
# --cgroup and --tree exclude each other.
complete -c sigpost -o C -l cgroup -n 'not __sigpost_tree_targets' -d 'Every target is a cgroup v2 path: stop the whole cgroup'
complete -c sigpost -o T -l tree -n 'not __sigpost_cgroup_targets' -d 'Signal each process and all its descendants'
complete -c sigpost -o p -l pid -d 'Print the process numbers, send nothing'
complete -c sigpost -o a -l all -d "Match command names against every user's processes"
complete -c sigpost -o H -l require-handler -d 'Send only to processes that catch the signal'
complete -c sigpost -l verbose -d 'Print a line before each send'
complete -c sigpost -o l -l list -x -a '(__sigpost_signals)' -d 'List signal names, or convert a number to a name'
complete -c sigpost -o L -l table -d 'List signal numbers and names in columns'
complete -c sigpost -o h -l help -d 'Display the help'
complete -c sigpost -o V -l version -d 'Display the version'
for signal in (__sigpost_signals)
    if contains -- $signal KILL STOP
        complete -c sigpost -o $signal -n 'not __sigpost_handler_required' -d 'Send this signal'
    else
        complete -c sigpost -o $signal -d 'Send this signal'
    end
end

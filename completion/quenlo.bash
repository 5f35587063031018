# bash completion for vorlan, vorlan-nmt, tramsel, teskel and teskel-gclog
# The options come from the program's own --help, so they follow the installed version.

# Pids of the Java processes: a JVM's main thread is named "java".
_quenlo_java_pids()
{
    local d comm
    for d in /proc/[0-9]*; do
        read -r comm 2>/dev/null <"$d/comm" || continue
        [[ $comm == java ]] && printf '%s\n' "${d#/proc/}"
    done
}

# Every option name the program's --help lists (from "  -j,--json FILE  ..." lines).
_quenlo_options()
{
    local line names name
    while read -r line; do
        [[ $line == -* ]] || continue
        IFS=, read -ra names <<<"${line%% *}"
        for name in "${names[@]}"; do
            [[ $name == -* ]] && printf '%s\n' "$name"
        done
    done < <(LC_ALL=C "$1" --help 2>/dev/null)
}

_quenlo()
{
    # shellcheck disable=SC2034 # set for and by _init_completion
    local cur prev words cword split
    _init_completion -s || return

    local cmd=${words[0]}
    case $prev in
        -p | --pid)
            mapfile -t COMPREPLY < <(compgen -W "$(_quenlo_java_pids)" -- "$cur")
            return
            ;;
        --mode)
            mapfile -t COMPREPLY < <(compgen -W 'collect gclog_only' -- "$cur")
            return
            ;;
        --jfr-upload-mode)
            mapfile -t COMPREPLY < <(compgen -W 'off oss sarnet' -- "$cur")
            return
            ;;
        --log-level)
            mapfile -t COMPREPLY < <(compgen -W 'DEBUG INFO WARNING ERROR' -- "$cur")
            return
            ;;
        --store-path | --jfr-store-path)
            _filedir -d
            return
            ;;
        --duration | --gc-log-window | --window | --pod | --access-key-id | --access-key-secret | \
            --security-token | --region | --endpoint | --bucket | --task-id | --detail-limit)
            return # a value of the user's own
            ;;
        -l)
            # vorlan's -l is a flag, vorlan-nmt's takes a number
            [[ ${cmd##*/} == vorlan-nmt ]] && return
            ;;
        -j | --json)
            # vorlan-nmt's --json is a flag
            if [[ ${cmd##*/} != vorlan-nmt ]]; then
                _filedir
                return
            fi
            ;;
    esac

    $split && return
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_quenlo_options "$cmd")" -- "$cur")
        return
    fi
    # The operands: tramsel takes any process, vorlan-nmt and teskel-gclog a file.
    case ${cmd##*/} in
        tramsel) _pids ;;
        vorlan-nmt | teskel-gclog) _filedir ;;
    esac
}
complete -F _quenlo vorlan vorlan-nmt tramsel teskel teskel-gclog

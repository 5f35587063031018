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

# The value --help names for option $2 of program $1: "FILE", "INT", "TEXT:{collect,gclog_only}";
# nothing for a flag. The names end at the first double space ("  -j,--json FILE REQUIRED  text").
_quenlo_value_type()
{
    local line head names type
    while IFS= read -r line; do
        line=${line#"${line%%[! ]*}"}
        [[ $line == -* ]] || continue
        head=${line%%  *}
        IFS=, read -ra names <<<"${head%% *}"
        [[ " ${names[*]} " == *" $2 "* ]] || continue
        type=${head#"${head%% *}"}
        type=${type# }
        type=${type%% *}
        [[ $type =~ ^[A-Z][A-Z_]*(:.*)?$ ]] && printf '%s\n' "$type"
        return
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
        --jfr-upload-mode)
            mapfile -t COMPREPLY < <(compgen -W 'off oss sarnet' -- "$cur")
            return
            ;;
        --store-path | --jfr-store-path)
            _filedir -d
            return
            ;;
        -*)
            local type
            type=$(_quenlo_value_type "$cmd" "$prev")
            case $type in
                *':{'*'}') # the values the program accepts
                    type=${type#*:\{}
                    type=${type%\}}
                    mapfile -t COMPREPLY < <(compgen -W "${type//,/ }" -- "$cur")
                    return
                    ;;
                FILE) _filedir && return ;;
                ?*) return ;; # a value of the user's own
            esac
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

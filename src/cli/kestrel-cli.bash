# bash completion for kestrel-cli: commands, each command's options and on/off words.
# Installed as share/bash-completion/completions/kestrel-cli; can also be sourced directly.

_kestrel_cli()
{
    # Words are split at blanks only: a MAC address's colons must not count as words.
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words
    read -r -a words <<< "$line"
    local cur=""
    if [[ -n $line && $line != *[[:space:]] && ${#words[@]} -gt 0 ]]; then
        cur=${words[${#words[@]}-1]}
        unset 'words[${#words[@]}-1]'
    fi

    local command="" arguments=0 expect_value=0 word
    for word in "${words[@]:1}"; do
        if (( expect_value )); then
            expect_value=0
            continue
        fi
        case $word in
            --user|--password|--mac|--start|--mask|--gateway|--seconds|--codepage) expect_value=1 ;;
            --password-file) expect_value=2 ;;
            --interface) expect_value=3 ;;
            -*) ;;
            *)
                if [[ -z $command ]]; then
                    command=$word
                else
                    arguments=$((arguments + 1))
                fi
                ;;
        esac
    done

    COMPREPLY=()
    # A value: user names, passwords, addresses and code pages are the user's own; a password
    # file is a file name, an interface one of this machine's.
    if (( expect_value == 2 )); then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
    fi
    if (( expect_value == 3 )); then
        local names
        names=$(ls /sys/class/net 2>/dev/null)
        mapfile -t COMPREPLY < <(compgen -W "$names" -- "$cur")
        return 0
    fi
    (( expect_value )) && return 0

    local login="--user --password --password-file --codepage --interface" choice="--mac --all"
    local options words_here=""
    case $command in
        "")
            if [[ $cur == -* ]]; then
                options="--help --version"
            else
                options="search refresh status set-ip sync-time disk-state alarm-out dhcp format restore talk"
            fi
            ;;
        search|refresh) options="--json --codepage --interface" ;;
        status) options="$login --json" ;;
        set-ip) options="--start --mask --gateway --yes --skip-taken $choice $login --json" ;;
        sync-time|disk-state) options="$choice $login --json" ;;
        alarm-out|dhcp) options="$choice $login --json"; words_here="on off" ;;
        format|restore) options="--yes $choice $login --json" ;;
        talk) options="--seconds $choice $login --json"; words_here="on off" ;;
        *) return 0 ;;
    esac
    if [[ -n $command ]]; then
        options="$options --help"
        if [[ -n $words_here && $arguments -eq 0 && $cur != -* ]]; then
            options=$words_here
        fi
    fi
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return 0
}

complete -F _kestrel_cli kestrel-cli

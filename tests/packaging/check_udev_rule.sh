#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the udev rules file that comes with the tool:
#   - with `udevadm verify` where this machine's udev has it (systemd 254 on);
#   - always by itself: every line is a rule of comma-separated KEY op "value"
#     fields, every key is one udev knows and takes the operator it is given
#     (a match key ==/!=, an assignment key =/+=/-=/:=);
#   - every rule matches vendor 0403 with product aaa0 or aaa1 and nothing
#     else, and the file as a whole covers both products;
#   - the file does its job: loads the FTDI serial driver and registers the IDs
#     with new_id, gives the tty to dialout with mode 0660, keeps modem
#     managers away (ID_MM_DEVICE_IGNORE) and sets latency_timer to 1.
#
# Usage: check_udev_rule.sh RULES_FILE
#        check_udev_rule.sh --self-test RULES_FILE
# The self-test breaks a copy of the file in each of the ways above and
# expects the check to refuse every copy, so a check that lets everything
# through cannot pass.
set -euo pipefail

# Keys that only match, keys that only assign, keys that do both.
match_keys=" ACTION DEVPATH KERNEL KERNELS SUBSYSTEM SUBSYSTEMS DRIVER DRIVERS ATTRS CONST TAGS TEST PROGRAM RESULT "
assign_keys=" OWNER GROUP MODE SECLABEL RUN LABEL GOTO IMPORT OPTIONS "
both_keys=" NAME SYMLINK ATTR SYSCTL ENV TAG "
# Keys that take {argument}: required for some, optional for others.
arg_required=" ATTR ATTRS SYSCTL ENV CONST SECLABEL IMPORT "
arg_optional=" TEST RUN "

has() { case "$1" in *" $2 "*) return 0 ;; *) return 1 ;; esac; }

# check FILE: prints what is wrong and returns 1, or returns 0.
check() {
    local file=$1
    local errors=0 line_no=0 rules=0 line rest key arg op value field
    local products_seen=" "
    local all_text=""
    err() {
        echo "$file:$line_no: $*" >&2
        errors=$((errors + 1))
    }
    local logical=""
    while IFS= read -r line || [ -n "$line" ]; do
        line_no=$((line_no + 1))
        # Continued lines end with a backslash.
        if [[ "$line" == *\\ ]]; then
            logical+="${line%\\}"
            continue
        fi
        line="$logical$line"
        logical=""
        [[ "$line" =~ ^[[:space:]]*(#.*)?$ ]] && continue
        rules=$((rules + 1))
        all_text+="$line"$'\n'
        rest=$line
        local vendor_ok=0 product_ok=0 vendor_count=0 product_count=0
        while :; do
            if ! [[ "$rest" =~ ^[[:space:]]*([A-Z_]+)(\{([^}]*)\})?[[:space:]]*(==|!=|\+=|-=|:=|=)[[:space:]]*\"([^\"]*)\"[[:space:]]*(,(.*))?$ ]]; then
                err "not a list of KEY op \"value\" fields near: $rest"
                break
            fi
            key=${BASH_REMATCH[1]}
            field=${BASH_REMATCH[2]}
            arg=${BASH_REMATCH[3]}
            op=${BASH_REMATCH[4]}
            value=${BASH_REMATCH[5]}
            local more=${BASH_REMATCH[6]}
            rest=${BASH_REMATCH[7]}
            if ! has "$match_keys$assign_keys$both_keys" "$key"; then
                err "unknown key $key"
            elif [[ "$op" == "==" || "$op" == "!=" ]]; then
                has "$assign_keys" "$key" && err "$key is an assignment key, not a match ($op)"
            else
                has "$match_keys" "$key" && err "$key is a match key, it cannot take $op"
            fi
            if has "$arg_required" "$key" && [ -z "$field" ]; then
                err "$key needs {argument}"
            fi
            if [ -n "$field" ] && ! has "$arg_required$arg_optional" "$key"; then
                err "$key takes no {argument}"
            fi
            case "$key$field" in
                "RUN{builtin}" | "RUN{program}" | RUN) ;;
                RUN*) err "RUN takes {builtin} or {program}, not $field" ;;
            esac
            if [[ "$key" == ATTR || "$key" == ATTRS ]] && [[ "$op" == "==" ]]; then
                case "$arg" in
                    idVendor)
                        vendor_count=$((vendor_count + 1))
                        [ "$value" = 0403 ] && vendor_ok=1 || err "vendor match is \"$value\", not \"0403\""
                        ;;
                    idProduct)
                        product_count=$((product_count + 1))
                        product_ok=1
                        local alternative
                        IFS='|' read -r -a alternatives <<<"$value"
                        for alternative in "${alternatives[@]}"; do
                            case "$alternative" in
                                aaa0 | aaa1) products_seen+="$alternative " ;;
                                *)
                                    err "product match \"$alternative\" is not aaa0 or aaa1"
                                    product_ok=0
                                    ;;
                            esac
                        done
                        ;;
                esac
            fi
            if [[ "$key" == ATTR || "$key" == ATTRS ]] && [[ "$op" == "!=" ]] &&
                [[ "$arg" == idVendor || "$arg" == idProduct ]]; then
                err "$key{$arg}!= widens the match beyond the two masters"
            fi
            [ -z "$more" ] && break
        done
        [ "$vendor_count" -eq 1 ] && [ "$vendor_ok" -eq 1 ] ||
            err "the rule does not match exactly vendor 0403"
        [ "$product_count" -eq 1 ] && [ "$product_ok" -eq 1 ] ||
            err "the rule does not match exactly the products aaa0/aaa1"
    done <"$file"
    line_no=EOF
    [ "$rules" -gt 0 ] || err "no rule in the file"
    for product in aaa0 aaa1; do
        has "$products_seen" "$product" || err "no rule matches product $product"
    done
    # What the rules must achieve.
    local -a needed=(
        'SUBSYSTEM=="usb"'
        'RUN{builtin}+="kmod load ftdi_sio"'
        '/sys/bus/usb-serial/drivers/ftdi_sio/new_id'
        'SUBSYSTEM=="tty"'
        'GROUP="dialout"'
        'MODE="0660"'
        'ENV{ID_MM_DEVICE_IGNORE}="1"'
        'ATTR{latency_timer}="1"'
    )
    local piece
    for piece in "${needed[@]}"; do
        [[ "$all_text" == *"$piece"* ]] || err "no rule has $piece"
    done
    # The group, the mode and the modem managers' flag belong to the tty.
    grep -E 'SUBSYSTEM=="tty"' <<<"$all_text" | grep -F 'GROUP="dialout"' | grep -F 'MODE="0660"' |
        grep -qF 'ENV{ID_MM_DEVICE_IGNORE}="1"' ||
        err "the tty rule does not set the group, the mode and ID_MM_DEVICE_IGNORE together"
    grep -E 'SUBSYSTEM=="usb-serial"' <<<"$all_text" | grep -qF 'ATTR{latency_timer}="1"' ||
        err "latency_timer is not set on the usb-serial port"
    [ "$errors" -eq 0 ]
}

verify_with_udevadm() {
    local file=$1
    if command -v udevadm >/dev/null 2>&1 && udevadm verify --help >/dev/null 2>&1; then
        udevadm verify --resolve-names=never "$file"
        echo "udevadm verify: $file is valid"
    else
        echo "udevadm verify is not available here (needs systemd 254 or later); own check only"
    fi
}

if [ "${1:-}" = "--self-test" ]; then
    [ $# -eq 2 ] || { echo "usage: $0 --self-test RULES_FILE" >&2; exit 2; }
    source_file=$2
    check "$source_file" || { echo "FAIL: the rules file itself does not pass" >&2; exit 1; }
    work=$(mktemp -d "${TMPDIR:-/tmp}/udev-rule-check.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    # name | sed expression that breaks the file in one way
    mutations=(
        'unknown key|s/ATTRS{idVendor}/ATTRZ{idVendor}/'
        'match key assigned|0,/SUBSYSTEM==/s/SUBSYSTEM==/SUBSYSTEM=/'
        'assignment key compared|s/GROUP="dialout"/GROUP=="dialout"/'
        'a third product|0,/aaa0|aaa1/s/aaa0|aaa1/aaa0|aaa1|6001/'
        'a product pattern|0,/aaa0|aaa1/s/aaa0|aaa1/aaa[01]/'
        'another vendor|0,/=="0403"/s/=="0403"/=="0404"/'
        'no vendor match|0,/ATTRS{idVendor}=="0403", /s/ATTRS{idVendor}=="0403", //'
        'only one product|s/aaa0|aaa1/aaa0/g'
        'a negated product|0,/ATTRS{idProduct}==/s/ATTRS{idProduct}==/ATTRS{idProduct}!=/'
        'an unquoted value|s/MODE="0660"/MODE=0660/'
        'wrong group|s/GROUP="dialout"/GROUP="users"/'
        'no modem-manager flag|s/, ENV{ID_MM_DEVICE_IGNORE}="1"//g'
        'no latency|s/ATTR{latency_timer}="1"/ATTR{latency_timer}="16"/'
        'no new_id|s|/new_id|/remove_id|'
        'RUN of an unknown kind|s/RUN{builtin}/RUN{daemon}/'
    )
    failed=0
    for entry in "${mutations[@]}"; do
        name=${entry%%|*}
        expression=${entry#*|}
        sed -e "$expression" "$source_file" >"$work/broken.rules"
        if cmp -s "$source_file" "$work/broken.rules"; then
            echo "FAIL: mutation '$name' did not change the file" >&2
            failed=1
        elif check "$work/broken.rules" 2>"$work/why"; then
            echo "FAIL: the check accepted a file with $name" >&2
            failed=1
        else
            echo "refused ($name): $(head -n 1 "$work/why")"
        fi
    done
    [ "$failed" -eq 0 ] || exit 1
    echo "PASS: every broken copy refused"
    exit 0
fi

[ $# -eq 1 ] || { echo "usage: $0 RULES_FILE" >&2; exit 2; }
check "$1" || { echo "FAIL: $1" >&2; exit 1; }
echo "own check: every key known, only 0403:aaa0 and 0403:aaa1 matched, every setting present"
verify_with_udevadm "$1"
echo "PASS"

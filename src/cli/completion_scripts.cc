// The completion scripts for bash, zsh, fish and PowerShell. Each asks the
// program for candidates (`PROG __complete WORDS… CURRENT`) and reads the
// directive on the last line.
#include <string>

#include "cli/completion.h"

namespace tw::cli {
namespace {

// A shell function name made from the program name.
std::string funcName(const std::string& name) {
  // Works byte by byte, so "my-tool" becomes "my_tool" and a multi-byte character becomes several
  // underscores. A leading digit may stay, because the scripts put at least one underscore before
  // the result.
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

// Fills the markers in a script template. Only a complete marker such as @NAME@ matches, so the
// scripts' own uses of '@', like bash's [@] or PowerShell's @before, are left alone. The text is
// taken by value, so the shared template is not changed.
std::string fill(std::string text, const std::string& name) {
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = text.find(from, p)) != std::string::npos; p += to.size()) text.replace(p, from.size(), to);
  };
  replaceAll("@FUNC@", funcName(name));
  replaceAll("@NAME@", name);
  // The plain request name goes in here even for --no-descriptions; shellCommand swaps it in the
  // finished text afterwards. That swap looks for the name followed by a space, so each template
  // must keep a space after @REQ@.
  replaceAll("@REQ@", std::string(kCompleteCmdName));
  return text;
}

// Directive bits are tested in order: 1 offers nothing, 2 drops the trailing space, 32 keeps the
// order, 8 and 16 switch to files by extension or directories, 4 bars file names. With ':' among
// the word breaks, typing "acme:ma" gives strip "acme:"; the candidate "acme/main" is rewritten to
// "acme:main" and cut to "main", because bash replaces just the part after the colon. A single
// candidate is returned bare since bash inserts it. Several are padded with descriptions, and at
// 80 columns an entry over 79 characters is cut to 75 plus "...)".
constexpr const char* kBash = R"BASH(# bash completion for @NAME@                              -*- shell-script -*-
# Load it with:  source <(@NAME@ completion bash)

# Sets cur, words and cword: the words up to the cursor, with the pieces that
# bash splits off at ':' and '=' joined back to their neighbours.
__@FUNC@_words() {
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
        return
    fi
    words=()
    local line=${COMP_LINE:0:COMP_POINT} pos=0 i w gap last
    for (( i = 0; i <= COMP_CWORD && i < ${#COMP_WORDS[@]}; i++ )); do
        w=${COMP_WORDS[i]}
        gap=${line:pos}
        gap=${gap%%[![:space:]]*}
        pos=$(( pos + ${#gap} + ${#w} ))
        last=""
        (( ${#words[@]} > 0 )) && last=${words[${#words[@]}-1]}
        if (( i > 0 && ${#gap} == 0 )) && [[ $w == [:=]* || $last == *[:=] ]]; then
            words[${#words[@]}-1]+=$w
        else
            words+=("$w")
        fi
    done
    (( COMP_CWORD >= ${#COMP_WORDS[@]} )) && words+=("")
    cword=$(( ${#words[@]} - 1 ))
    cur=${words[cword]}
}

__@FUNC@_complete() {
    local cur words cword
    COMPREPLY=()
    __@FUNC@_words
    # A word typed inside an open quote is asked for without its quote:
    # readline replaces only the text after the quote, and closes it.
    if [[ $cur == [\'\"]* ]]; then
        local rest=${cur//[^${cur:0:1}]/}
        (( ${#rest} % 2 == 1 )) && cur=${cur:1}
    fi

    local prog=${words[0]}
    [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}
    local -a lines
    mapfile -t lines < <("$prog" @REQ@ "${words[@]:1:cword-1}" "$cur" 2>/dev/null)

    local directive=0 n=${#lines[@]}
    if (( n > 0 )) && [[ ${lines[n-1]} == :* ]]; then
        directive=${lines[n-1]#:}
        unset "lines[n-1]"
    fi
    [[ $directive =~ ^[0-9]+$ ]] || directive=0
    (( directive & 1 )) && return 0

    # Bash replaces only the text after the last ':' or '=' that it breaks
    # words at; candidates are cut to match.
    local base=$cur breaks="" strip=""
    [[ $cur == -*=* ]] && base=${cur#*=}
    [[ $COMP_WORDBREAKS == *:* ]] && breaks+=":"
    [[ $COMP_WORDBREAKS == *=* ]] && breaks+="="
    [[ -n $breaks ]] && strip=${base%"${base##*[$breaks]}"}

    local -a comps=() descs=()
    local line cand desc alt tab=$'\t'
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        cand=${line%%"$tab"*}
        desc=""
        [[ $line == *"$tab"* ]] && desc=${line#*"$tab"}
        # Slice references come as account/slice; the user may have typed account:slice.
        if [[ $cand != "$base"* && $base == *:* && $cand == */* ]]; then
            alt=${cand/\//:}
            [[ $alt == "$base"* ]] && cand=$alt
        fi
        [[ $cand == "$base"* ]] || continue
        [[ -n $strip && $cand == "$strip"* ]] && cand=${cand#"$strip"}
        comps+=("$cand")
        descs+=("$desc")
    done

    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    (( directive & 32 )) && compopt -o nosort 2>/dev/null
    if (( directive & 8 )); then
        # The candidates are file extensions to keep.
        compopt -o filenames 2>/dev/null
        local ext
        for ext in "${comps[@]}"; do
            mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -X "!*.$ext" -- "$cur")
        done
        mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -d -- "$cur")
        return 0
    fi
    if (( directive & 16 )); then
        compopt -o filenames 2>/dev/null
        if (( ${#comps[@]} > 0 )); then
            mapfile -t COMPREPLY < <(cd -- "${comps[0]}" 2>/dev/null && compgen -d -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        fi
        return 0
    fi
    if (( ${#comps[@]} == 0 )); then
        # Without candidates bash falls back to file names (-o default)
        # unless the program said not to.
        (( directive & 4 )) && compopt +o default 2>/dev/null
        return 0
    fi
    (( directive & 4 )) && compopt +o default 2>/dev/null
    if (( ${#comps[@]} == 1 )); then
        COMPREPLY=("${comps[0]}")
        return 0
    fi

    # Several candidates: show each description beside its candidate.
    local i longest=0 hasdesc=0 cols=${COLUMNS:-80} entry
    for (( i = 0; i < ${#comps[@]}; i++ )); do
        (( ${#comps[i]} > longest )) && longest=${#comps[i]}
        [[ -n ${descs[i]} ]] && hasdesc=1
    done
    if (( ! hasdesc )); then
        COMPREPLY=("${comps[@]}")
        return 0
    fi
    for (( i = 0; i < ${#comps[@]}; i++ )); do
        if [[ -n ${descs[i]} ]]; then
            printf -v entry '%-*s  (%s)' "$longest" "${comps[i]}" "${descs[i]}"
            if (( ${#entry} > cols - 1 && cols > longest + 8 )); then
                entry="${entry:0:cols-5}...)"
            fi
        else
            entry=${comps[i]}
        fi
        COMPREPLY+=("$entry")
    done
}

complete -o default -F __@FUNC@_complete @NAME@
)BASH";

// Unlike the bash script, this one does no prefix filtering itself: _describe matches the
// candidates against the typed word. For "--out=re", compset moves "--out=" out of the way so that
// matching sees "re". Colons inside a candidate are escaped because _describe splits at the first
// plain one, so "acme:main" with a description becomes "acme\:main:description". Bits 8 and 16 are
// handled before the test for no candidates, since they call _files instead. The closing test runs
// the function when zsh autoloads the text under that function name, and registers it with compdef
// when the text is sourced.
constexpr const char* kZsh = R"ZSH(#compdef @NAME@
# zsh completion for @NAME@
# Load it with:  source <(@NAME@ completion zsh)   (after compinit)

_@FUNC@() {
    local -a lines comps
    local out line cand desc alt directive=0
    local cur=${words[CURRENT]} base
    out=$(${~words[1]} @REQ@ "${(@)words[2,CURRENT-1]}" "$cur" 2>/dev/null)
    lines=("${(@f)out}")
    if (( ${#lines} > 0 )) && [[ ${lines[-1]} == :* ]]; then
        directive=${lines[-1]#:}
        lines[-1]=()
    fi
    [[ $directive == <-> ]] || directive=0
    (( directive & 1 )) && return 1

    base=$cur
    if [[ $cur == -*=* ]]; then
        base=${cur#*=}
        compset -P '*='
    fi
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        cand=${line%%$'\t'*}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        # Slice references come as account/slice; the user may have typed account:slice.
        if [[ $cand != "$base"* && $base == *:* && $cand == */* ]]; then
            alt=${cand/\//:}
            [[ $alt == "$base"* ]] && cand=$alt
        fi
        cand=${cand//:/\\:}
        if [[ -n $desc ]]; then
            comps+=("$cand:$desc")
        else
            comps+=("$cand")
        fi
    done

    if (( directive & 8 )); then
        local -a globs
        for cand in "${lines[@]}"; do [[ -n $cand ]] && globs+=("*.${cand%%$'\t'*}"); done
        _files -g "(${(j:|:)globs})"
        return
    fi
    if (( directive & 16 )); then
        _files -/
        return
    fi
    if (( ${#comps} == 0 )); then
        (( directive & 4 )) && return 1
        _files
        return
    fi
    if (( directive & 2 )); then
        _describe -t completions 'completions' comps -S ''
    else
        _describe -t completions 'completions' comps
    fi
}

if [[ "${funcstack[1]}" == "_@FUNC@" ]]; then
    _@FUNC@ "$@"
else
    compdef _@FUNC@ @NAME@
fi
)ZSH";

// The prepare function is the rule's condition, so it runs before fish expands the results
// variable and must refill that global each time. Status 1, given when there are no results and
// bit 4 is clear, disables the rule along with its -f, which lets fish complete file names. Bit 1
// returns 0 with an empty list, so nothing is offered. Fish replaces the whole token: for
// "--out=re" the prefix "--out=" is put back, and "report" is offered as "--out=report". Bits 2,
// 8, 16 and 32 are not read here. Erasing earlier rules first avoids duplicates on reloading.
constexpr const char* kFish = R"FISH(# fish completion for @NAME@
# Load it with:  @NAME@ completion fish | source

# Fills $__@FUNC@_results; fails when fish should complete file names instead.
function __@FUNC@_prepare
    set -g __@FUNC@_results
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
    set -l out ($tokens[1] @REQ@ $tokens[2..-1] "$cur" 2>/dev/null)
    set -l directive 0
    if test (count $out) -gt 0; and string match -qr '^:[0-9]+$' -- $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (math "bitand($directive, 1)") -ne 0
        return 0
    end
    set -l prefix ''
    set -l base $cur
    if string match -qr -- '^-[^=]*=' $cur
        set prefix (string replace -r -- '=.*' '=' $cur)
        set base (string replace -r -- '^[^=]*=' '' $cur)
    end
    for line in $out
        test -z "$line"; and continue
        set -l parts (string split -m 1 \t -- $line)
        set -l cand $parts[1]
        if not string match -q -- "$base*" $cand; and string match -q -- '*:*' $base
            set -l alt (string replace -- / : $cand)
            string match -q -- "$base*" $alt; and set cand $alt
        end
        if test (count $parts) -gt 1
            set -a __@FUNC@_results "$prefix$cand"\t"$parts[2]"
        else
            set -a __@FUNC@_results "$prefix$cand"
        end
    end
    if test (count $__@FUNC@_results) -eq 0; and test (math "bitand($directive, 4)") -eq 0
        return 1
    end
    return 0
end

complete -c @NAME@ -e
complete -c @NAME@ -n '__@FUNC@_prepare' -f -a '$__@FUNC@_results'
)FISH";

// An element counts as an earlier word if it ends before the cursor, or right at it when the
// current word is empty; the first is the program to run. Since the completer inserts text exactly
// as given, the script adds the trailing space itself unless bit 2 is set, and quotes candidates
// holding blanks: my file becomes 'my file'. For "acme:ma", "acme/main" is offered whole as
// "acme:main". A line without a tab uses the candidate as its tooltip, because CompletionResult
// rejects empty text; the blank result for bit 4 uses spaces for the same reason. Bits 8, 16 and
// 32 are not read.
constexpr const char* kPowerShell = R"PS(# PowerShell completion for @NAME@
# Load it with:  @NAME@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '@NAME@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the one being completed.
    $before = [System.Collections.Generic.List[string]]::new()
    foreach ($e in $CommandAst.CommandElements) {
        $end = $e.Extent.EndOffset
        if ($end -lt $CursorPosition -or ($end -eq $CursorPosition -and $WordToComplete -eq '')) {
            $before.Add($e.Extent.Text)
        }
    }
    if ($before.Count -eq 0) { return }
    $program = $before[0]
    $before.RemoveAt(0)

    # Older PowerShell drops empty arguments to native programs.
    $current = $WordToComplete
    if ($current -eq '' -and ($PSVersionTable.PSVersion -lt [version]'7.3' -or $PSNativeCommandArgumentPassing -eq 'Legacy')) {
        $current = '""'
    }
    $out = @(& $program @REQ@ @before $current 2>$null)
    $directive = 0
    if ($out.Count -gt 0 -and $out[-1] -match '^:(\d+)$') {
        $directive = [int]$Matches[1]
        $out = @($out | Select-Object -SkipLast 1)
    }
    if (($directive -band 1) -ne 0) { return }

    $results = foreach ($line in $out) {
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $cand = $parts[0]
        $desc = if ($parts.Count -gt 1) { $parts[1] } else { $cand }
        if (-not $cand.StartsWith($WordToComplete) -and $WordToComplete.Contains(':') -and $cand.Contains('/')) {
            $i = $cand.IndexOf('/')
            $alt = $cand.Substring(0, $i) + ':' + $cand.Substring($i + 1)
            if ($alt.StartsWith($WordToComplete)) { $cand = $alt }
        }
        if (-not $cand.StartsWith($WordToComplete)) { continue }
        $text = $cand
        if ($text -match '\s') { $text = "'" + $text.Replace("'", "''") + "'" }
        if (($directive -band 2) -eq 0) { $text += ' ' }
        [System.Management.Automation.CompletionResult]::new($text, $cand, 'ParameterValue', $desc)
    }
    if ($results) { return $results }
    if (($directive -band 4) -ne 0) {
        # Offer nothing rather than file names.
        return [System.Management.Automation.CompletionResult]::new(' ', ' ', 'ParameterValue', ' ')
    }
}
)PS";

}  // namespace

// These four share the signature that shellInfo's script pointer expects, so
// InitDefaultCompletionCmd can list them in its table; changing one means changing them all. They
// do no input or output: the shell's subcommand prints the returned text.
std::string BashCompletionScript(const std::string& name) { return fill(kBash, name); }
std::string ZshCompletionScript(const std::string& name) { return fill(kZsh, name); }
std::string FishCompletionScript(const std::string& name) { return fill(kFish, name); }
std::string PowerShellCompletionScript(const std::string& name) { return fill(kPowerShell, name); }

}  // namespace tw::cli

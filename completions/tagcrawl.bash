# bash completion for tagcrawl.
#
# The options take one or two dashes, and a text option's value comes either as the next word
# or after "=" in the same word. The value of -site is konachan or danbooru, that of -dir a
# directory; -safe never takes the next word (only "=" with a truth word). The options end at
# the first word that is not one, at a lone "-" or after "--": nothing is offered past that.

# Sets _tagcrawl_words to the words up to the cursor as the program will see them: bash splits
# "-site=ko" and "16:9" at "=" and ":" (COMP_WORDBREAKS), so words that no blank separates on
# the line are joined again. Sets _tagcrawl_typed to the part of the last word that bash
# replaces with a completion: its own last word, or nothing when that is a word break ("=").
_tagcrawl_words() {
  local line=${COMP_LINE:0:COMP_POINT} word rest i
  _tagcrawl_words=()
  for ((i = 0; i <= COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    rest=${line#"${line%%[![:blank:]]*}"}
    ((i == COMP_CWORD)) && word=${rest:0:${#word}}
    if ((i == 0)) || [[ ${#rest} -ne ${#line} ]]; then
      _tagcrawl_words+=("$word")
    else
      _tagcrawl_words[-1]+=$word
    fi
    line=${rest:${#word}}
  done
  _tagcrawl_typed=$word
  [[ ${#word} -eq 1 && $COMP_WORDBREAKS == *"$word"* ]] && _tagcrawl_typed=""
}

_tagcrawl() {
  local -a _tagcrawl_words
  local _tagcrawl_typed
  _tagcrawl_words
  COMPREPLY=()
  local cur=${_tagcrawl_words[-1]} n=${#_tagcrawl_words[@]} i word name value option=""
  # Walk the words before the cursor as the program's parser does.
  for ((i = 1; i < n - 1; i++)); do
    word=${_tagcrawl_words[i]}
    [[ $word == --* && ${#word} -eq 2 ]] && return
    [[ $word == -?* ]] || return
    name=${word#-}
    name=${name#-}
    case $name in
      aspect | dir | site | tags)
        if ((i == n - 2)); then
          option=$name
        else
          ((i++))
        fi
        ;;
    esac
  done

  # The candidates are whole words; what bash replaces is only their last part.
  local -a candidates=()
  local prefix=""
  if [[ -n $option ]]; then
    value=$cur
  elif [[ $cur == -?*=* ]]; then
    prefix=${cur%%=*}=
    option=${prefix#-}
    option=${option#-}
    option=${option%=}
    value=${cur#*=}
  elif [[ $cur == -* || -z $cur ]]; then
    local dashes=-
    [[ $cur == --* ]] && dashes=--
    for name in aspect dir h help safe site tags; do
      [[ $dashes$name == "$cur"* ]] && candidates+=("$dashes$name")
    done
  fi
  case $option in
    site)
      for name in konachan danbooru; do
        [[ $name == "$value"* ]] && candidates+=("$prefix$name")
      done
      ;;
    safe)
      [[ -n $prefix ]] && for name in true false; do
        [[ $name == "$value"* ]] && candidates+=("$prefix$name")
      done
      ;;
    dir)
      compopt -o filenames 2>/dev/null
      value=${value//\\/}
      value=${value#[\"\']}
      while IFS= read -r name; do
        candidates+=("$prefix$name")
      done < <(compgen -d -- "$value")
      ;;
  esac
  local keep=$((${#cur} - ${#_tagcrawl_typed}))
  for word in "${candidates[@]}"; do
    COMPREPLY+=("${word:keep}")
  done
}

complete -F _tagcrawl tagcrawl

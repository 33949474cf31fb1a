# fish completion for tagcrawl.
#
# The options take one or two dashes, and a text option's value comes either as the next word
# or after "=" in the same word. The value of -site is konachan or danbooru, that of -dir a
# directory; -safe never takes the next word. The options end at the first word that is not
# one, at a lone "-" or after "--": nothing is offered past that.

# True while the words before the cursor are all options and their values.
function __tagcrawl_in_options
    set -l words (commandline -opc)
    set -e words[1]
    while set -q words[1]
        switch $words[1]
            case '--' '-'
                return 1
            case -aspect --aspect -dir --dir -site --site -tags --tags
                set -e words[1]
            case '-*'
            case '*'
                return 1
        end
        set -e words[1]
    end
    return 0
end

complete -c tagcrawl -f
complete -c tagcrawl -n __tagcrawl_in_options -o aspect -l aspect -x \
    -d 'Only pictures of this width to height ratio (W:H)'
complete -c tagcrawl -n __tagcrawl_in_options -o dir -l dir -x \
    -a '(__fish_complete_directories)' -d 'Download directory'
complete -c tagcrawl -n __tagcrawl_in_options -o safe -l safe \
    -d "Add the sites' safe rating to the query"
complete -c tagcrawl -n __tagcrawl_in_options -o site -l site -x -a 'konachan danbooru' \
    -d 'Site to crawl'
complete -c tagcrawl -n __tagcrawl_in_options -o tags -l tags -x -d 'Tag query'
complete -c tagcrawl -n __tagcrawl_in_options -o h -o help -l h -l help \
    -d 'Print the usage listing'

# Completes a command line in an interactive zsh on a pseudo-terminal, the way a
# user's Tab key does, and writes each candidate that completion offers to a file.
#
#   zsh complete.zsh FUNCTION_FOLDER OUT_FILE LINE
#
# FUNCTION_FOLDER holds the completion function (_kelp); zsh starts without the
# user's startup files.
zmodload zsh/zpty
zpty completing zsh -f -i
zpty -w completing "fpath=(${(q)1} \$fpath); autoload -U compinit; compinit -u -D"
# Candidates are recorded as completion functions add them; calls that only
# collect matches for the function itself (-O, -A, -D) are passed on unrecorded.
zpty -w completing "compadd() { local -a hits; if (( \${@[(I)-[OAD]*]} )); then builtin compadd \"\$@\"; return; fi; builtin compadd -O hits \"\$@\"; (( \$#hits )) && print -rl -- \$hits >> ${(q)2}; builtin compadd \"\$@\" }"
# zle drops what was typed ahead of its prompt: the line waits for the shell.
zpty -w completing "print -n > ${(q)2}.ready"
for i in {1..200}; do
  [[ -e $2.ready ]] && break
  sleep 0.05
done
sleep 0.2
rm -f $2.ready
# Keys are read in order: the Tab completes, Ctrl-U clears the line, and the
# command after it shows that completion has finished.
zpty -w -n completing "$3"$'\t\x15'"print -n > ${(q)2}.done"$'\n'
for i in {1..200}; do
  [[ -e $2.done ]] && break
  sleep 0.05
done
zpty -d completing
[[ -e $2.done ]] || { print -u2 "complete.zsh: completion did not finish"; exit 1 }
rm -f $2.done

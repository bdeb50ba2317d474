#!/bin/sh
# ruzo-input-tool speaks: -d -n -i --hand-on-lent
# (the line above has the bridge give this stand-in its own options, as it
# gives the program's own tool; a tool without it gets the words alone)
#
# Stand-in for the input tool: records each run's options and words in
# $FAKE_CLICLICK_LOG (each ended by US, 0x1f; each run by RS, 0x1e) and
# answers like the tool would. A shell script, so a run costs milliseconds
# even on a busy machine. Options such as "-w 1" and the run's deadline
# "-d MS" are recorded like any argument and change nothing. Given -i, as
# the bridge gives it, it takes its words from standard input, framed as
# the tool takes them (src/automation/input_tool/own_options_mark.h): the
# record then holds the options without -i, followed by those words, as
# the run's command line would have held them; what the command line held
# is recorded in $FAKE_CLICLICK_COMMAND_LINES, in the same form.
#
#   FAKE_CLICLICK_POSITION  what a run with the single word `p` prints ("12,34")
#   FAKE_CLICLICK_EXIT      exit status of every run (default 0)
#   FAKE_CLICLICK_STDERR    text written to standard error
#   FAKE_CLICLICK_STDOUT    text written to standard output
#   FAKE_CLICLICK_HANG      "1": never exit (until killed)
#   FAKE_CLICLICK_GATE      a path: each run waits until it exists (a slow
#                           tool whose pace the test sets)
#   FAKE_CLICLICK_TURN_MARK a path created when a run that sends keys takes
#                           the typing turn
#   FAKE_CLICLICK_NOTICE    a notice line written at the end of a run with -n
#   FAKE_CLICLICK_KEYS_MARK a path created once a run has sent its keys
#   FAKE_CLICLICK_RECEIVER  the receiver window the turn notice names
#                           (default 0x1a00007; empty: a bare "turn")
#   FAKE_CLICLICK_ANSWERS   a path each run's answer to its turn notice is
#                           added to, one line each
#   FAKE_CLICLICK_HAND_ON_MARK a path a line is added to by each run with the
#                           single word --hand-on-lent, which is not recorded
#                           in the log and ends at once, as the tool's does
#
# With -n and a word that sends keys, a run says "turn" and its receiver on
# standard output and waits for a line on standard input before going on;
# "stop" ends it with an error, as the tool does.
if [ "$#" = 1 ] && [ "$1" = --hand-on-lent ]; then
  if [ -n "$FAKE_CLICLICK_HAND_ON_MARK" ]; then echo hand-on >>"$FAKE_CLICLICK_HAND_ON_MARK"; fi
  exit 0
fi
if [ -n "$FAKE_CLICLICK_COMMAND_LINES" ]; then
  {
    for argument in "$@"; do printf '%s\037' "$argument"; done
    printf '\036'
  } >>"$FAKE_CLICLICK_COMMAND_LINES"
fi
stdin_words=0
for argument in "$@"; do
  if [ "$argument" = -i ]; then stdin_words=1; fi
done
if [ "$stdin_words" = 1 ]; then
  # The options stay, -i aside; the words follow them. A word's bytes are
  # read by count (a word may end with a newline, which a command
  # substitution would drop: the x keeps it).
  for argument in "$@"; do
    shift
    if [ "$argument" != -i ]; then set -- "$@" "$argument"; fi
  done
  read -r count || count=0
  while [ "$count" -gt 0 ]; do
    read -r length || length=0
    word=$(head -c "$length"; printf x)
    set -- "$@" "${word%x}"
    count=$((count - 1))
  done
fi
if [ -n "$FAKE_CLICLICK_LOG" ]; then
  {
    for argument in "$@"; do printf '%s\037' "$argument"; done
    printf '\036'
  } >>"$FAKE_CLICLICK_LOG"
fi
if [ "$FAKE_CLICLICK_HANG" = 1 ]; then exec sleep 1000; fi
if [ -n "$FAKE_CLICLICK_GATE" ]; then
  while [ ! -e "$FAKE_CLICLICK_GATE" ]; do sleep 0.02; done
fi
notices=0
keys=0
for argument in "$@"; do
  case "$argument" in
    -n) notices=1 ;;
    t:*|kp:*|kd:*|ku:*) keys=1 ;;
  esac
done
if [ "$keys" = 1 ] && [ -n "$FAKE_CLICLICK_TURN_MARK" ]; then : >"$FAKE_CLICLICK_TURN_MARK"; fi
if [ "$notices" = 1 ] && [ "$keys" = 1 ]; then
  receiver=${FAKE_CLICLICK_RECEIVER-0x1a00007}
  if [ -n "$receiver" ]; then echo "turn $receiver"; else echo turn; fi
  read -r answer || answer=
  if [ -n "$FAKE_CLICLICK_ANSWERS" ]; then printf '%s\n' "$answer" >>"$FAKE_CLICLICK_ANSWERS"; fi
  if [ "$answer" = stop ]; then
    echo "the caller stopped the run before its first key" >&2
    exit 1
  fi
fi
if [ "$keys" = 1 ] && [ -n "$FAKE_CLICLICK_KEYS_MARK" ]; then : >"$FAKE_CLICLICK_KEYS_MARK"; fi
if [ "$notices" = 1 ] && [ -n "$FAKE_CLICLICK_NOTICE" ]; then echo "$FAKE_CLICLICK_NOTICE"; fi
if [ "$#" = 1 ] && [ "$1" = p ]; then printf '%s\n' "${FAKE_CLICLICK_POSITION:-12,34}"; fi
printf '%s' "$FAKE_CLICLICK_STDOUT"
printf '%s' "$FAKE_CLICLICK_STDERR" >&2
exit "${FAKE_CLICLICK_EXIT:-0}"
